// The boot environment: the redundant EnvStore on flash, its variables, the PartitionRecords
// kept in it, the boot information display and the bank switch.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// One copy on flash: CRC-32 (4 bytes, little-endian), flag byte, data area; the board's
// env_size bytes (the reference camera's below), laid in the erase blocks from its offset, bad
// ones passed over, within its range.
constexpr uint32_t env_copy_size = 0x40000;
constexpr uint32_t env_data_size = env_copy_size - 5;
// The data area's bytes on this build's board.
uint32_t env_data_bytes();

// What a save reached. A save never erases the last valid copy: when the other copy's write
// fails once its erase began, the copy in use is left as it was.
enum : int {
    ENV_SAVED = 0,         // both copies hold the environment
    ENV_SAVED_IN_USE = 1,  // the copy in use holds it, the other copy could not be written
    ENV_NOT_SAVED = -1,    // the copy in use does not hold it
    ENV_NOT_DEFINED = -3,  // a definition could not be made (no room, a damaged list): nothing changed
};

// Opens the store (both copies read and checked, the copy in use kept). 0, or -1.
int env_store_open();
// Writes the kept copy to both copies on flash, the other copy first: ENV_SAVED,
// ENV_SAVED_IN_USE (after a line naming the copy that failed) or ENV_NOT_SAVED.
int env_store_save();
// Makes sure that every copy the boot loader could take holds the environment in use, saving
// it when one does not: 0, or -1 after a message naming a copy that may still hold another.
int env_store_sync();
int env_store_release();

// The value of a variable, or nullptr. Valid until the next env_store_set.
const char* env_store_get(const char* name);
// Defines a variable and writes the environment to flash: what the save reached, or -1 when
// the variable could not be defined (the environment then is as it was).
int env_store_set(const char* name, const char* value);

// One change of a variable: a value defines it, ENV_DELETE removes it, nullptr leaves it as it is.
struct EnvDefinition {
    const char* name;
    const char* value;
};
extern const char ENV_DELETE[];
// Makes every change of the list and writes the environment to flash once, all or nothing:
// what that save reached (ENV_SAVED without a write when the environment already holds them),
// or ENV_NOT_DEFINED when they cannot be made (nothing changed). Values may not point into the
// environment itself: a definition moves its entries.
int env_store_apply(std::span<const EnvDefinition> defs);
int hs_printenv();
// Where the value begins when `entry` (name=value) defines `name`, else nullptr.
const char* env_entry_match(const char* name, const char* entry);

constexpr int PARTITION_COUNT = 11;
constexpr std::array<std::string_view, PARTITION_COUNT> partition_names{
    "uboot", "env1", "env2", "ker1", "ker2", "fs1", "fs2", "cfg", "oem", "rsd", "lorawanns"};

struct PartitionRecord {
    char name[32];
    uint32_t size;
    uint32_t ver;
    uint32_t date;
};

struct PartitionTable {
    PartitionRecord records[PARTITION_COUNT];
    char bootargs[512];
    char bootcmd[512];
};

// The text a PartitionRecord is stored as; at most 127 characters. Returns its length.
int partition_record_format(const PartitionRecord* record, char* out, size_t out_size);
// Reads a record text field by field into a cleared record; fields after the first piece that
// does not match stay 0.
void partition_record_parse(const char* text, PartitionRecord* record);

// 0, or -1 when the environment cannot be read or a boot text does not fit its copy (the
// copies are then left empty, so nothing shortened can be stored back).
int flprog_get_part_table(PartitionTable* table);
int set_firmware_info(const PartitionRecord* record);
// Defines the table's non-empty boot texts and writes the environment to flash once: what that
// save reached, ENV_NOT_DEFINED when they cannot be defined (nothing changed), or 0 when there
// is nothing to define.
int set_boot_args(const PartitionTable* table);

// The camera's security counter: images signed with a lower one are refused. It is kept in the
// environment as a decimal number; none is 0. 0, -1 when the variable holds no such number, or
// SECURITY_COUNTER_UNKNOWN when the environment was not read from flash (none could be opened,
// or the boot loader's defaults are in use): then the counter is unknown, never 0.
constexpr const char* SECURITY_COUNTER_VARIABLE = "security_counter";
enum : int { SECURITY_COUNTER_UNKNOWN = -2 };
int security_counter_get(uint32_t* counter);
// Whether the environment in use was read from an intact copy on flash.
bool env_store_read_from_flash();
// Whether neither copy was intact at the open, so the boot loader's defaults are in use.
bool env_store_defaulted();

// One environment copy as the last open found it, for a check that writes nothing.
struct EnvCopyHealth {
    char path[32];       // its device; empty when /proc/mtd does not name its partition once
    bool found;          // /proc/mtd names its partition exactly once
    bool readable;       // the open read the copy whole
    bool crc_good;
    uint8_t flag;
    const char* failed;  // why the copy is a failed one (no room, a read error), or nullptr
    int bad_blocks;      // erase blocks of its range marked bad; -1 when they cannot be asked
    int blocks_needed;   // erase blocks the copy spans
    int blocks_in_range; // of its range inside its partition
    uint32_t erase_size; // its device's erase block; 0 when unknown
    bool in_use;         // the copy whose environment is in use
};
// Fills out for both copies: the partitions looked up again and the bad blocks counted now, the
// rest as env_store_open found it (nothing read when the open stopped before the copy). Prints
// nothing, writes nothing. Returns how many copies were read with a good CRC.
int env_store_health(EnvCopyHealth out[2]);
// The bytes the environment in use takes (its list and terminator), 0 when none is in use.
uint32_t env_store_used();
// The same reading of any counter text; none (nullptr) is 0.
int security_counter_parse(const char* text, uint32_t* counter);

// The bank digits: the kernel's right after the first "ker" of bootcmd, the root filesystem's
// right after the first "=fs" of bootargs. BANK_DIGIT_FOUND sets *digit to its place, which
// is the text's end when the marker ends the text; BANK_DIGIT_NO_ROOM when such a marker ends
// a text that fills its copy.
enum : int { BANK_DIGIT_FOUND = 0, BANK_DIGIT_NO_MARKER = -1, BANK_DIGIT_NO_ROOM = -2 };
int kernel_bank_digit(PartitionTable* table, char** digit);
int rootfs_bank_digit(PartitionTable* table, char** digit);
// Writes the digit at a place found above, appending it at a text's end.
void set_bank_digit(char* digit, char value);

// Boot information display and bank switch.
int show_info();
void show_part_table();
void show_version();
int switch_system(uint32_t id);
// 0, -1 (table unreadable, no "ker"), BANK_DIGIT_NO_ROOM (a boot text that cannot take its
// digit; nothing stored), BANK_NOT_INSTALLED (the bank's kernel or root filesystem record is
// missing or empty), BANK_BELOW_COUNTER (the bank's security counter is below the camera's),
// BANK_ON_TRIAL (a release is on trial and the bank is not the way back); nothing stored for
// these. Else the result of the save: a switch to the other bank starts a trial of its release,
// and during a trial the switch back ends it.
enum : int { BANK_NOT_INSTALLED = -4, BANK_BELOW_COUNTER = -5, BANK_ON_TRIAL = -6, BANK_TEXTS_MIXED = -7 };
int switch_system_args(uint32_t id);
// The boot texts of one run's options (nullptr: the one stored stays), judged as a pair and
// stored in one save. Texts that start the bank they started before, or no bank (a network
// boot), are stored as they are; texts that start the other bank are a switch under -S's
// rules (refused as -S refuses it with its code, else a trial); a kernel of one bank with the
// root filesystem of the other is refused (BANK_TEXTS_MIXED). Else the result of the save, or
// -1 when the environment cannot be read.
int set_boot_texts(const char* bootargs, const char* bootcmd);

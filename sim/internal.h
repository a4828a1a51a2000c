// State shared by the pieces of the simulated platform. Not for product code.
#pragma once

#include "sim/sim.h"

#include <bearssl/bearssl_hash.h>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// The smallest part of a NAND page that can be programmed on its own, as the kernel's NAND core
// gives it for the simulator's chips: a quarter of a 2048- or 4096-byte page, half of a 512-byte
// one. Other page sizes have no such parts here: the page itself.
constexpr uint32_t subpage_size(uint32_t writesize)
{
    if (writesize >= 2048 && writesize % 4 == 0)
        return writesize / 4;
    if (writesize == 512)
        return writesize / 2;
    return writesize;
}

// One device of flash.conf.
struct MtdDev {
    int number = -1;  // N of mtdN
    std::string name;
    uint64_t size = 0;
    uint32_t erasesize = 0, writesize = 0, oobsize = 0;
    bool nand = true;
    std::vector<uint32_t> bad;  // indices of bad erase blocks
    bool is_bad(uint64_t block) const;
    // NAND: the unit a write must start on and cover. NOR writes bytes and tracks no sub-pages.
    uint32_t subpage() const { return nand ? subpage_size(writesize) : writesize; }
};

// Persistent per-device counters, kept in sim/counters (mapped, so a power cut loses nothing).
struct Counters {
    uint64_t erased;
    uint64_t programmed;
    uint64_t read;
    uint64_t reprogrammed;  // pages with a sub-page programmed again without an erase
    uint64_t bad_writes;    // pages written into bad blocks
};
constexpr int max_mtd = 64;

// What sim/counters holds: the devices' counters, then those of the whole camera.
struct CounterFile {
    Counters mtd[max_mtd];
    uint64_t syncs;  // pf_sync calls
};

// The counters of every device since camsim init, and the camera's sync calls when syncs is
// given; false (all zero) when there are none yet.
bool read_counters(const std::string& root, Counters (&all)[max_mtd], uint64_t* syncs = nullptr);

// What one boot did: the environment copy it took, what it counted, saved and ran, and the
// kernel and root filesystem that `bootm` started.
struct BootChoice {
    struct Part {
        std::string name;  // empty: none
        uint32_t size = 0;  // from its PartitionRecord
        uint32_t crc = 0;   // of that many bytes from the partition's start
        bool operator==(const Part&) const = default;
    };
    int copy = -1;  // environment copy, -1 for the boot loader's default
    std::string bootargs;  // handed to the kernel; as the boot ended when none started
    Part kernel, rootfs;
    int bank = 0;  // 1 or 2 when kernel and root filesystem are of that bank and recorded, else 0
    int64_t bootcount = -1;  // after this boot's count; -1: no trial, nothing counted
    bool pending = false;   // the environment the boot ended with holds a trial
    bool fallback = false;  // bootcount exceeded bootlimit: altbootcmd ran
    int saves = 0;          // saveenv carried out (or, without writing, that would be)
    bool power_lost = false;
    std::string stop;  // why no kernel started; empty when bootm started one
    // The lines `camsim boot` prints between the environment and the kernel: the count, each
    // save, the fallback, a power loss.
    std::vector<std::string> events;
    // The environment as the boot ended, in its order (what the last save wrote, when it saved).
    std::vector<std::pair<std::string, std::string>> env;
};

struct BootOptions {
    // false: the saves are carried out in memory only, the flash is left as it is (what the next
    // power-on would start, for a sweep's classification of a camera it keeps).
    bool write = true;
    long powercut = 0;  // the Nth erase or page program of this boot is done half, then the power fails
    BootEnvLayout env;
};
constexpr int boot_power_lost = 137;

// One power-on of the camera at root: the boot loader picks the environment copy, counts a
// trial's boot, runs bootcmd or altbootcmd. 0 when a whole bank starts, 1 when none does, 2 when
// flash.conf has no env1 and env2, boot_power_lost when the power failed during a save.
// proc/cmdline is not written (write_cmdline does that).
int boot(const std::string& root, const BootOptions& options, BootChoice& choice);
// The same boot without writing: what the boot loader would start at the next power-on.
int boot_choice(const std::string& root, BootChoice& choice, const BootEnvLayout& env = {});
// What a bank's records in env (as BootChoice::env holds it) describe: each part's name, record
// size and the CRC-32 of that many bytes of its partition; size and CRC 0 without a record.
void bank_parts(const std::string& root, const std::vector<std::pair<std::string, std::string>>& env, int bank,
                BootChoice::Part& kernel, BootChoice::Part& rootfs);
// What the kernel of a boot shows as proc/cmdline: the boot's bootargs and a newline.
bool write_cmdline(const std::string& root, const BootChoice& choice);

// An environment copy (size bytes) as the boot loader writes it: CRC-32 over the data area, the
// flag byte, the entries ("name=value") each ending in a NUL, an empty one, zeros. Empty when
// they do not fit. The boot loader's CRC-32 is its own, shared with no program it checks.
void boot_env_copy(const std::vector<std::string>& entries, uint8_t flag, std::vector<uint8_t>& out,
                   size_t size = 0x40000);
// Where the boot loader of `env` has copy c in its partition d: the start and length of each
// erase block of it, in order; empty when its range holds too few good blocks.
std::vector<std::pair<uint64_t, uint64_t>> boot_env_place(const MtdDev& d, const BootEnvLayout& env, int c);

// The flash bookkeeping of one camera: the counters and programmed maps (mapped files, so that
// a power cut loses nothing), and the mutations of one run with the one the power fails in.
// The programs' runs have one in their State; the boot loader makes its own for each boot.
class Flash {
public:
    Flash() = default;
    explicit Flash(std::string root, long powercut = 0) : powercut(powercut), root(std::move(root)) {}
    Flash(Flash&& other) noexcept { swap(other); }
    Flash& operator=(Flash&& other) noexcept
    {
        swap(other);
        return *this;
    }
    ~Flash();

    CounterFile& counter_file();
    Counters& counters(int mtd) { return counter_file().mtd[mtd]; }
    // The programmed bitmap of a NAND device (one bit a sub-page).
    uint8_t* page_map(const MtdDev& d);
    // Counts one flash mutation; true when the power is to fail during it.
    bool mutation_fails() { return ++mutations == powercut && powercut > 0; }

    long powercut = 0;   // 0: none
    long mutations = 0;  // flash mutations of this run

private:
    std::string root;
    CounterFile* file = nullptr;
    std::map<int, std::pair<uint8_t*, size_t>> maps;  // programmed maps and their lengths

    void swap(Flash& other) noexcept;
};

// How an erase or a program on the flash ended. power_lost: done half, as a power cut leaves
// it; the caller ends the run.
enum class FlashOp { done, failed, power_lost };

// Erases block `block` of d on the open descriptor fd (the device's file). Counts it.
FlashOp erase_block(Flash& flash, const MtdDev& d, int fd, uint64_t block);
// Programs [pos, pos+n) of d: each stored byte becomes old AND new, as flash cells only lose
// charge. One program operation (and mutation) for each page touched. No alignment check.
FlashOp program(Flash& flash, const MtdDev& d, int fd, const uint8_t* src, size_t n, uint64_t pos);

// alg: an AF_ALG socket of the kernel's crypto API, bound (alg set) or accepted (hashing).
enum class Kind { file, mtd, watchdog, i2c, mem, alg };

struct OpenFile {
    Kind kind = Kind::file;
    std::string path;  // as the program named it
    int flags = 0;
    int mtd = -1;  // number of the device for Kind::mtd
    long i2c_address = -1;  // Kind::i2c: the last I2C_SLAVE argument, -1 before one
    std::string alg;        // Kind::alg: the name bound; empty before bind
    bool hashing = false;   // Kind::alg: an operation socket (from accept)
    bool final = false;     // Kind::alg: the last send ended the input
    br_sha256_context sha{};
};

struct Fault {
    std::string call, path;
    long nth = 1;
    bool and_later = false;
    int err = 0;
    uint64_t programmed = 0;  // write, pwrite on flash: bytes programmed before the failure
};

struct ShellFault {
    std::string prefix;
    int status = 0;  // SHELL_NEVER: the command never ends by itself
};
constexpr int SHELL_NEVER = -1;

// A command started without waiting (pf_spawn): it ran at once, or never ends.
struct Spawned {
    std::string text;
    bool never = false;
    int status = 0;  // a wait status, once it ran
};

struct DueSignal {
    uint64_t ms = 0;
    int sig = 0;
    bool raised = false;
};

enum class MdioMode { phy, busy, nodata };

// A mapped window of physical memory; the MDIO controller's registers behave, others are RAM.
struct MmioWindow {
    size_t length = 0;
    bool mdio = false;
    MdioMode mode = MdioMode::phy;
    uint16_t phy_id = 0;
    int phy_address = -1;  // the one PHY on the bus; -1: every address answers
    uint32_t command = 0, data = 0, status = 0;
};

struct State {
    bool loaded = false;
    std::string root;
    std::vector<MtdDev> mtds;
    std::vector<Fault> faults;
    std::vector<ShellFault> shell_faults;
    std::vector<DueSignal> signals;
    Flash flash;  // of this run: its counters, page maps and power cut
    std::map<std::string, long> call_counts;
    std::map<int, OpenFile> files;
    std::map<FILE*, int> pipes;  // popen streams and their exit status
    std::map<pid_t, Spawned> spawned;  // by the process id pf_spawn gave
    pid_t next_spawn = 30000;
    uint64_t now_us = 0;
    int watchdog_timeout = 60;
    std::map<void*, MmioWindow> mmio;
};

// The devices of root/flash.conf; lines that do not parse are reported on stderr and skipped.
std::vector<MtdDev> load_flash_conf(const std::string& root);

// Loads the camera on first use; exits with 125 when CAMSIM_ROOT is unset.
State& state();

// The root-side path of a program's path: absolute paths live under the root.
std::string map_path(const char* path);
// The program's path with repeated slashes collapsed, for recognising device nodes.
std::string normal_path(const char* path);

const MtdDev* find_mtd(int number);
// The device of "/dev/mtdN" when flash.conf lists it, else nullptr.
const MtdDev* mtd_of_path(const std::string& normal);

// Counts the call and tells whether sim/faults makes it fail; sets errno when it does, and
// *programmed (when given) to the bytes the failing call still programs.
bool fault(const char* call, const std::string& path, uint64_t* programmed = nullptr);

// The counters of this run's camera.
Counters& counters(int mtd);
CounterFile& counter_file();

// Ends the process as a power loss does.
[[noreturn]] void power_lost();

// erase_block on this run's flash: 0 or -1; a power cut ends the process.
int erase_block(const MtdDev& d, int fd, uint64_t block);

// Virtual time in milliseconds.
uint64_t now_ms();

// Appends a line to a file under the root's sim/ folder.
void append_sim_file(const char* name, const std::string& line);

int errno_from_name(const std::string& name);
std::string errno_name(int err);
int signal_from_name(const std::string& name);

// Config file helpers.
bool read_text(const std::string& path, std::string& out);
// Host files of the camera root, outside the simulated calls.
bool write_all(int fd, const void* data, size_t len, off_t at);
bool write_file(const std::string& path, const std::string& text);
std::vector<std::string> split_words(const std::string& line);
bool parse_number(const std::string& text, uint64_t& value);


}  // namespace sim

// update --check: this camera against what the build's board description and the porting
// guide ask of it, one line a requirement. Reads only: a port runs it before its first install.
#include "update/front/front.h"

#include "boards/board.h"
#include "common/files.h"
#include "common/proc_mtd.h"
#include "common/unique_fd.h"
#include "platform/platform.h"
#include "update/env/boot_trial.h"
#include "update/env/env.h"
#include "update/flash/flash.h"
#include "update/image/hash.h"
#include "update/image/manifest.h"
#include "update/result_codes.h"
#include "update/upgrade/upgrade.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

namespace {

int unmet;
// An install's check: only the lines that fail, on standard error, and only what refuses it.
bool refusing;

[[gnu::format(printf, 2, 3)]] void requirement(bool met, const char* format, ...)
{
    if (!met)
        ++unmet;
    if (refusing && met)
        return;
    FILE* out = refusing ? stderr : stdout;
    fputs(met ? "ok    " : "FAIL  ", out);
    va_list args;
    va_start(args, format);
    vfprintf(out, format, args);
    va_end(args);
    fputc('\n', out);
}

// The partitions update writes, and those it only names.
enum class Need { written, environment, named };

struct Partition {
    const char* name;
    Need need;
    const BoardEnvCopy* copy;  // an environment partition's copy
};

// Reads a decimal number from a file of one line, as sysfs has them. false when it cannot.
bool read_number_file(const char* path, uint64_t* value)
{
    UniqueFd fd(open_regular(path));
    char text[32] = {};
    if (!fd.ok() || pf_read(fd.get(), text, sizeof text - 1) <= 0)
        return false;
    char* end = nullptr;
    errno = 0;
    *value = strtoull(text, &end, 10);
    return errno == 0 && end != text && (*end == '\n' || *end == '\0');
}

bool geometry(const char* dev, mtd_info_user* info)
{
    UniqueFd fd(pf_open(dev, O_RDONLY | O_CLOEXEC));
    return fd.ok() && pf_ioctl(fd.get(), MEMGETINFO, info) == 0;
}

void check_written(const char* name, const char* dev)
{
    mtd_info_user info{};
    if (!geometry(dev, &info)) {
        requirement(false, "partition %s: %s: %s", name, dev, strerror(errno));
        return;
    }
    requirement(nand_geometry_supported(info), "partition %s: %s, %s %u-byte pages, %u-byte spare, %u-byte blocks",
                name, dev, info.type == MTD_NANDFLASH ? "NAND" : "not NAND,", unsigned(info.writesize),
                unsigned(info.oobsize), unsigned(info.erasesize));
}

// The board's copy against this flash, as the boot loader lays it out: at an erase block's start,
// in whole erase blocks, its range inside the partition; and on the chip where the boot loader
// reads it. Each line that fails says what to change.
void check_environment(const BoardEnvCopy& copy, const char* dev)
{
    mtd_info_user info{};
    if (!geometry(dev, &info)) {
        requirement(false, "partition %s: %s: %s", copy.partition, dev, strerror(errno));
        return;
    }
    const bool flash = info.type == MTD_NANDFLASH || info.type == MTD_NORFLASH;
    requirement(flash, "partition %s: %s, %s, %u-byte blocks, %u bytes", copy.partition, dev,
                info.type == MTD_NANDFLASH ? "NAND" : info.type == MTD_NORFLASH ? "NOR" : "neither NAND nor NOR",
                unsigned(info.erasesize), unsigned(info.size));
    // A copy larger than its range the board's build refuses (QV_BOARD_CHECKS).
    const unsigned block = info.erasesize ? info.erasesize : 1, size = board_description.env_size;
    const unsigned range = board_env_range(board_description);
    const struct {
        const char* field;
        unsigned value;
        bool met;
    } values[] = {
        {"env offset", copy.offset, copy.offset % block == 0},
        {"env_range", range, board_description.env_range % block == 0},
        {"env_size", size, size <= block || size % block == 0},
    };
    const int before = unmet;
    for (const auto& v : values)
        if (!v.met)
            requirement(false, "%s 0x%x is not a multiple of %s's 0x%x-byte erase block", v.field, v.value,
                        copy.partition, block);
    if (uint64_t(copy.offset) + range > info.size)
        requirement(false, "env_range 0x%x from 0x%x passes %s's end", range, unsigned(copy.offset), copy.partition);
    if (unmet == before)
        requirement(true, "environment layout in %s: copy 0x%x at 0x%x, range 0x%x", copy.partition, size,
                    unsigned(copy.offset), range);

    char path[64];
    snprintf(path, sizeof path, "/sys/class/mtd/%s/offset", dev + 5);
    uint64_t offset = 0;
    if (!read_number_file(path, &offset)) {
        requirement(false, "environment copy in %s: %s unreadable, the boot loader's offset 0x%" PRIx64 " unconfirmed",
                    copy.partition, path, copy.chip_offset);
        return;
    }
    requirement(offset + copy.offset == copy.chip_offset,
                "environment copy in %s: at 0x%" PRIx64 " on the chip, the boot loader's 0x%" PRIx64,
                copy.partition, offset + copy.offset, copy.chip_offset);
}

void check_partitions()
{
    const Partition partitions[] = {
        {"uboot", Need::written, nullptr},
        {board_description.env[0].partition, Need::environment, &board_description.env[0]},
        {board_description.env[1].partition, Need::environment, &board_description.env[1]},
        {"ker1", Need::written, nullptr},
        {"ker2", Need::written, nullptr},
        {"fs1", Need::written, nullptr},
        {"fs2", Need::written, nullptr},
        {"cfg", Need::named, nullptr},
        {"oem", Need::named, nullptr},
        {"rsd", Need::named, nullptr},
        {"lorawanns", Need::named, nullptr},
    };
    for (const Partition& p : partitions) {
        // An install's check is the environment's: the writer and the layout check judge the rest.
        if (refusing && p.need != Need::environment)
            continue;
        char dev[32];
        const MtdLookup found = mtd_find(p.name, dev, sizeof dev);
        switch (found) {
        case MtdLookup::found:
            if (p.need == Need::written)
                check_written(p.name, dev);
            else if (p.need == Need::environment)
                check_environment(*p.copy, dev);
            else
                requirement(true, "partition %s: %s", p.name, dev);
            break;
        case MtdLookup::missing:
            requirement(p.need == Need::named, "partition %s: not in /proc/mtd%s", p.name,
                        p.need == Need::named ? " (not needed)" : "");
            break;
        case MtdLookup::duplicate:
            requirement(false, "partition %s: named twice in /proc/mtd", p.name);
            break;
        case MtdLookup::unreadable:
            requirement(false, "partition %s: /proc/mtd unreadable: %s", p.name, strerror(errno));
            break;
        }
    }
}

// Both copies as the boot loader will find them, each with room for it among the good blocks of
// its range. A copy that cannot be read is a failed one: nothing can be saved.
void check_environment_copies()
{
    EnvCopyHealth health[2];
    env_store_health(health);
    for (int i = 0; i < 2; ++i) {
        const EnvCopyHealth& h = health[i];
        const char* partition = board_description.env[i].partition;
        if (!h.found)
            continue;  // its partition's line has said why
        if (!h.readable)
            requirement(false, "environment copy in %s: %s (stderr says why)", partition,
                        h.failed ? h.failed : "not read, the environment could not be opened");
        else if (!refusing)
            requirement(h.crc_good, "environment copy in %s: CRC %s, flag %u%s", partition,
                        h.crc_good ? "good" : "bad, the boot loader will not take it", unsigned(h.flag),
                        h.in_use ? ", in use" : "");
        if (h.bad_blocks < 0)
            requirement(false, "environment range of %s: its bad blocks cannot be asked", partition);
        else
            requirement(h.blocks_in_range - h.bad_blocks >= h.blocks_needed,
                        "environment range of %s: %d of %d erase blocks bad, %d needed", partition, h.bad_blocks,
                        h.blocks_in_range, h.blocks_needed);
    }
}

// The records the factory environment must hold for the running bank, and room for what an
// install's trial adds.
void check_records()
{
    if (!env_store_read_from_flash())
        return;  // the boot texts' line says so
    const char bank = get_current_bank() == 2 ? '2' : '1';
    const char ker[] = {'k', 'e', 'r', bank, '\0'}, fs[] = {'f', 's', bank, '\0'};
    for (const char* name : {"uboot", ker, fs})
        requirement(env_store_get(name) != nullptr, "record %s: %s", name,
                    env_store_get(name) ? "in the environment" : "missing, the factory environment must hold it");
    PartitionTable table{};
    flprog_get_part_table(&table);
    // The switching save's variables, both old boot texts and the bank's counter record among
    // them, two records at their longest and the boot texts' digits; altbootcmd's text at most
    // 256 bytes.
    const unsigned needed = unsigned(sizeof "upgrade_available=1" + sizeof "bootcount=0" + sizeof "bootlimit=3" +
                                     sizeof "fallback_bootargs=" + strlen(table.bootargs) + sizeof "fallback_bootcmd=" +
                                     strlen(table.bootcmd) + sizeof "trial_release=2:255.255.255.255" + 256 +
                                     sizeof "bank2_security_counter=4294967295" +
                                     sizeof "bank2_counter_release=2:255.255.255.255" + 2 * (128 + 5) + 2);
    const unsigned room = env_data_bytes() - env_store_used();
    requirement(room >= needed, "environment room: %u bytes free, an install's trial adds up to %u", room, needed);
}

void check_boot_texts()
{
    PartitionTable table{};
    if (!env_store_read_from_flash() || flprog_get_part_table(&table) != 0) {
        requirement(false, "bootargs, bootcmd: no environment read from flash");
        return;
    }
    char* kernel = nullptr;
    char* rootfs = nullptr;
    const bool args = rootfs_bank_digit(&table, &rootfs) == BANK_DIGIT_FOUND && (*rootfs == '1' || *rootfs == '2');
    const bool cmd = kernel_bank_digit(&table, &kernel) == BANK_DIGIT_FOUND && (*kernel == '1' || *kernel == '2');
    requirement(args, "bootargs: %s%c", args ? "names the root filesystem of bank " : "names no bank as ubi.mtd=fs1 or fs2",
                args ? *rootfs : '.');
    requirement(cmd, "bootcmd: %s%c", cmd ? "names the kernel of bank " : "names no bank as ker1 or ker2",
                cmd ? *kernel : '.');
    if (args && cmd)
        requirement(*rootfs == *kernel, "bootargs and bootcmd: %s", *rootfs == *kernel ? "the same bank" : "different banks");
}

void check_running_bank()
{
    const int bank = get_current_bank();
    if (bank > 0)
        requirement(true, "/proc/cmdline: bank %d runs", bank);
    else
        requirement(false, "/proc/cmdline: names no bank as ubi.mtd=fs1 or fs2");
}

void check_folders()
{
    for (const char* folder : {"/mnt/nand", "/dev/shm"}) {
        const bool writable = is_dir(folder) && pf_access(folder, W_OK) == 0;
        requirement(writable, "%s: %s", folder, writable ? "a writable folder" : "not a writable folder");
    }
}

void check_keys()
{
    const char* where = "";
    const int keys = image_keys_count(&where);
    if (keys > 0)
        requirement(true, "keys: %d in %s, signed images only", keys, where);
    else if (keys == 0)
        requirement(true, "keys: no %s, unsigned images install", where);
    else
        requirement(false, "keys: %s takes no image (the line above says why)", where);
}

// While a release is on trial the boot loader counts in these; a damaged one stops the count.
void check_boot_count()
{
    if (!env_store_read_from_flash()) {
        requirement(false, "boot count: no environment read from flash");
        return;
    }
    const char* available = env_store_get(TRIAL_AVAILABLE);
    if (!available || strcmp(available, "0") == 0) {
        requirement(true, "boot count: no release on trial");
        return;
    }
    uint32_t count = 0, limit = 0;
    const bool numbers = security_counter_parse(env_store_get(TRIAL_COUNT), &count) == 0 &&
                         env_store_get(TRIAL_LIMIT) && security_counter_parse(env_store_get(TRIAL_LIMIT), &limit) == 0;
    const bool fallback = env_store_get(TRIAL_ALTBOOTCMD) != nullptr;
    if (numbers && fallback)
        requirement(true, "boot count: a release on trial, boot %u of %u", unsigned(count), unsigned(limit));
    else
        requirement(false, "boot count: a release on trial without %s", numbers ? "altbootcmd" : "numbers in bootcount and bootlimit");
}

// Either is correct; the kernel's is the faster one a port may have to turn on.
void check_hash()
{
    const HashChoice& choice = hash_engine_choose();
    if (choice.engine == HashEngine::kernel)
        requirement(true, "SHA-256 by the kernel's %s (AF_ALG)", choice.driver);
    else
        requirement(true, "SHA-256 by BearSSL: %s", choice.reason);
}

}  // namespace

int32_t upfw_board_refusal()
{
    unmet = 0;
    refusing = true;
    check_partitions();
    check_environment_copies();
    refusing = false;
    if (unmet == 0)
        return 0;
    fprintf(stderr, "Error: the camera does not meet its board \"%s\" (update --check), nothing written\n",
            board_description.name);
    return UPFW_BOARD_REFUSED;
}

int32_t upfw_board_check()
{
    unmet = 0;
    printf("Board check of this camera against the board \"%s\"\n", board_description.name);
    check_partitions();
    check_environment_copies();
    check_boot_texts();
    check_records();
    check_running_bank();
    check_boot_count();
    check_folders();
    check_keys();
    check_hash();
    if (unmet == 0) {
        printf("All requirements met.\n");
        return 0;
    }
    printf("%d requirement%s not met.\n", unmet, unmet == 1 ? "" : "s");
    return UPFW_BOARD_CHECK_FAILED;
}

#include "update/upgrade/upgrade.h"

#include "common/files.h"
#include "common/progress.h"
#include "common/unique_fd.h"
#include "platform/platform.h"
#include "update/env/boot_trial.h"
#include "update/env/env.h"
#include "update/flash/flash.h"
#include "update/image/image.h"
#include "update/image/manifest.h"
#include "update/result_codes.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string_view>
#include <utility>

namespace {

constexpr const char* TOOL_DIR = "/mnt/nand/fyi2";
constexpr const char* TOOL_FILE = "/mnt/nand/fyi2/FYI_config.bin";

// Where each planned slot's failure code gets its slot bit.
constexpr std::array<int, COMPONENT_COUNT> slot_bits{0, JOB_BOOT_LOADER, JOB_KERNEL, JOB_ROOT_FS, 0, JOB_BOOT_LOADER};

void line(const char* text) { printf("%s\n", text); }

uint32_t third_number(uint32_t version) { return (version >> 8) & 0xFF; }


void plan_from_map(WriteJob* job, const MtdDevice& target)
{
    job->pad = 1;
    snprintf(job->name, sizeof(job->name), "%s", target.name);
    snprintf(job->dev, sizeof(job->dev), "%s", target.dev);
}

// A boot loader in the image replaces the camera's only of the same line (third number) and
// not older.
bool boot_loader_selected(const ComponentEntry& e, const PartitionRecord& uboot)
{
    return entry_is_present(e) && third_number(e.version) == third_number(uboot.ver) && e.version >= uboot.ver;
}

// Whether an install of the image writes the boot loader, judged as the run judges it; false
// when the image or the records cannot be read, which the run then reports.
bool writes_boot_loader(const char* path)
{
    ImageHeader header;
    struct stat st;
    UniqueFd image(image_open(path));
    if (!image.ok() || pf_fstat(image.get(), &st) != 0 ||
        pf_pread(image.get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        !image_header_valid(header, static_cast<uint64_t>(st.st_size)))
        return false;
    PartitionTable table{};
    if (flprog_get_part_table(&table) != 0)
        return false;
    return boot_loader_selected(header.entries[SLOT_BLD], table.records[0]) ||
           boot_loader_selected(header.entries[SLOT_BLD2], table.records[0]);
}

// The partition a job writes: listed once, and one the writer can program. 0, or the code the
// run ends with (a writer's composed with the slot's bit), after the reason.
int target_usable(const MtdDevice& target, int slot_bit)
{
    if (mtd_require(target) != 0) {
        fprintf(stderr, "get_mtd_info faild!\n");
        return UPFW_NO_BOOT_ENVIRONMENT;
    }
    if (int code = nand_partition_usable(target.dev))
        return code | JOB_WRITING | slot_bit;
    return 0;
}

// Extracts every component named "tool" into its folder, which must be a real folder (a link
// would lead our writes elsewhere): dir_error is what make_dirs failed with, or 0.
// 0, or -1, UPFW_HASH_MISMATCH or UPFW_HASH_FAILED after its report.
int extract_tool(const char* path, const ImageHeader& header, int dir_error)
{
    UniqueFd image(image_open(path));
    if (!image.ok()) {
        perror("open output imager");
        return -1;
    }
    struct stat st;
    if (pf_fstat(image.get(), &st) < 0) {
        perror("fstat output imager");
        return -1;
    }
    for (int i = 0; i < COMPONENT_COUNT; ++i) {
        const ComponentEntry& e = header.entries[i];
        if (!entry_is_present(e) || entry_name(e) != "tool")
            continue;
        printf("Create file: %s \n", TOOL_FILE);
        int rc = dir_error != 0 ? -1 : image_extract_checked(image.get(), TOOL_FILE, e, image_signed_digest(i));
        if (rc != 0) {
            int saved = dir_error != 0 ? dir_error : errno;
            image.close();
            errno = saved;
            perror("Read tool failed!!!!");
            return code_is_hash_refusal(rc) ? rc : -1;
        }
    }
    return 0;
}

// Removes the address token (" ip=..." up to the next blank) from the boot arguments.
void remove_address(char* bootargs)
{
    char* token = strstr(bootargs, " ip=");
    if (!token)
        return;
    line("bootargs have ip");
    const char* rest = strchr(token + 1, ' ');
    if (!rest) {
        line("bootargs do not have blank");
        return;
    }
    // In place: the text only gets shorter, and none of it is cut (a cut bootargs would end
    // inside the partition list that the new kernel needs).
    memmove(token, rest, strlen(rest) + 1);
}

void print_job(const WriteJob& job, int slot)
{
    printf("Update %s partition:[%d]\n", job.name, slot);
    printf("dev \t    = %s\n", job.dev);
    printf("offset   = 0x%08X\n", job.offset);
    printf("size\t    = 0x%08X (%d K)\n", job.size, static_cast<int>(job.size >> 10));
    printf("addr\t    = 0x%08X\n", job.addr);
    printf("flag\t    = 0x%08X\n", job.flag);
    printf("date\t    = %d/%d/%d\n\n", static_cast<int>(job.date >> 16), static_cast<int>((job.date >> 8) & 0xFF),
           static_cast<int>(job.date & 0xFF));
    printf("version = %d.%d.%d.%d\n\n", static_cast<int>(job.version >> 24), static_cast<int>((job.version >> 16) & 0xFF),
           static_cast<int>((job.version >> 8) & 0xFF), static_cast<int>(job.version & 0xFF));
}

}  // namespace

int is_dir(const char* path)
{
    struct stat st;
    if (!path || pf_lstat(path, &st) != 0)
        return 0;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

int make_dirs(const char* path)
{
    if (!path)
        return -1;
    char work[256];
    snprintf(work, sizeof(work), "%s", path);
    size_t length = strlen(work);
    // Each prefix ending before a "/" (a leading "/" gives none), then the whole path.
    for (size_t end = 1; end <= length; ++end) {
        if (end < length && work[end] != '/')
            continue;
        char saved = work[end];
        work[end] = '\0';
        int rc = is_dir(work) ? 0 : pf_mkdir(work, 0775);
        work[end] = saved;
        if (rc != 0)
            return -1;
    }
    if (length == 0)
        return pf_mkdir(work, 0775) == 0 ? 0 : -1;
    return 0;
}

int upfw_layout_check(const char* image_path)
{
    MtdDeviceMap map;
    if (get_mtd_info(&map) != 0) {
        fprintf(stderr, "get_mtd_info faild!\n");
        return UPFW_NO_BOOT_ENVIRONMENT;
    }
    for (const auto& [entry, bit] : {std::pair{3, JOB_KERNEL}, {4, JOB_KERNEL}, {5, JOB_ROOT_FS}, {6, JOB_ROOT_FS}})
        if (int code = target_usable(map.entries[entry], bit))
            return code;
    return writes_boot_loader(image_path) ? target_usable(map.entries[0], JOB_BOOT_LOADER) : 0;
}

int get_current_bank()
{
    UniqueFd fd(open_regular("/proc/cmdline"));
    if (!fd.ok()) {
        perror("open /proc/cmdline");
        return -1;
    }
    char text[1025];
    size_t have = 0;
    while (have < sizeof(text) - 1) {
        ssize_t got = pf_read(fd.get(), text + have, sizeof(text) - 1 - have);
        if (got <= 0)
            break;
        have += static_cast<size_t>(got);
    }
    text[have] = '\0';
    if (strstr(text, "ubi.mtd=fs1"))
        return 1;
    if (strstr(text, "ubi.mtd=fs2"))
        return 2;
    return -1;
}

int upfw_verify_image(const char* path)
{
    if (image_pin_verified())
        return 0;
    printf("Verify image %s \n", path);
    if (check_img_crc(path) != 0) {
        fprintf(stderr, "Verify update firmware faild!\n");
        return UPFW_CRC_MISMATCH;
    }
    image_pin_set_verified();
    return 0;
}

int UPFW_run_update(const char* path)
{
    const int bank = get_current_bank();
    std::array<uint8_t, COMPONENT_COUNT> selected{};
    ImagePin pin;  // the image checked is the image unpacked and written

    line("\n\nstart UPFW_run_update\n");
    // A signed image's components are hashed once, on the bytes used: as unpacked, as
    // programmed from memory or as read back from flash, not here.
    if (int rc = upfw_verify_image(path))
        return rc;
    ImageHeader header;
    if (image_get_header_info(path, &header) != 0) {
        fprintf(stderr, "image_get_header_info faild!\n");
        return UPFW_FAILED;
    }
    // Its fields go into the records and decide the jobs: they must be the ones signed.
    if (!image_header_signed(header)) {
        fprintf(stderr, "Error: the header of \"%s\" changed since its signature was checked\n", path);
        return UPFW_BAD_SIGNATURE;
    }
    const int dir_error = make_dirs(TOOL_DIR) == 0 ? 0 : errno;
    if (int rc = extract_tool(path, header, dir_error))
        return rc;

    line("Get old ptb information!");
    PartitionTable table;
    if (flprog_get_part_table(&table) < 0) {
        fprintf(stderr, "flprog_get_part_table faild!\n");
        return UPFW_NO_BOOT_ENVIRONMENT;
    }
    line("Get mtd device information!");
    MtdDeviceMap map;
    if (get_mtd_info(&map) != 0) {
        fprintf(stderr, "get_mtd_info faild!\n");
        return UPFW_NO_BOOT_ENVIRONMENT;
    }

    // Root filesystem digit: the stored boot arguments must name the running bank. A text
    // with no room for a digit names none.
    char* fs_digit = nullptr;
    const int fs_found = rootfs_bank_digit(&table, &fs_digit);
    if (fs_found == BANK_DIGIT_NO_MARKER) {
        fprintf(stderr, "cmdline: %s \n", table.bootargs);
        fprintf(stderr, "bootargs not find fs, maybe NFS!\n");
        return UPFW_NO_BOOT_ENVIRONMENT;
    }
    if (fs_found == BANK_DIGIT_FOUND && bank == 2 && *fs_digit == '2') {
        set_bank_digit(fs_digit, '1');
        line("  current is fs2 ");
    } else if (fs_found == BANK_DIGIT_FOUND && bank == 1 && *fs_digit == '1') {
        set_bank_digit(fs_digit, '2');
        line("  current is fs1 ");
    } else {
        fprintf(stderr, "unknow fs partition or current fs mismatch bootargs fs!\n");
        return UPFW_NO_ROOT_FS;
    }

    // Kernel digit: set whatever it held.
    char* ker_digit = nullptr;
    if (kernel_bank_digit(&table, &ker_digit) != BANK_DIGIT_FOUND) {
        fprintf(stderr, "bootcmd names no kernel bank: no \"ker1\" or \"ker2\" in it\n");
        return UPFW_NO_BOOT_ENVIRONMENT;
    }
    set_bank_digit(ker_digit, bank == 2 ? '1' : '2');
    line(bank == 2 ? "  current is ker2 " : "  current is ker1 ");

    remove_address(table.bootargs);

    const int new_bank = bank == 1 ? 2 : 1;
    std::array<WriteJob, COMPONENT_COUNT> jobs{};
    // The partition of each planned job: all must be listed before the first write.
    std::array<const MtdDevice*, COMPONENT_COUNT> targets{};
    const ComponentEntry* entries = header.entries;
    const PartitionRecord& uboot = table.records[0];
    printf("1111start to check UPFW_BLD===(%d, %d, %d, %d)\n", static_cast<int>(entries[SLOT_BLD].size),
           static_cast<int>(entries[SLOT_BLD].offset), static_cast<int>(third_number(entries[SLOT_BLD].version)),
           static_cast<int>(third_number(uboot.ver)));
    for (int slot : {SLOT_BLD, SLOT_BLD2}) {
        const ComponentEntry& e = entries[slot];
        if (boot_loader_selected(e, uboot)) {
            selected[slot] = 1;
            targets[slot] = &map.entries[0];
            plan_from_map(&jobs[slot], *targets[slot]);
        } else if (entry_is_present(e)) {
            progress_unplan_flash(e.size);  // weighed by the check as work to come
        }
    }
    if (!entry_is_present(entries[SLOT_FS])) {
        fprintf(stderr, "No filesys image!\n");
        return UPFW_NO_ROOT_FS;
    }
    selected[SLOT_FS] = 1;
    targets[SLOT_FS] = &map.entries[bank == 1 ? 6 : 5];
    plan_from_map(&jobs[SLOT_FS], *targets[SLOT_FS]);
    if (!entry_is_present(entries[SLOT_KER]))
        return UPFW_NO_KERNEL;
    selected[SLOT_KER] = 1;
    targets[SLOT_KER] = &map.entries[bank == 1 ? 4 : 3];
    plan_from_map(&jobs[SLOT_KER], *targets[SLOT_KER]);
    for (int slot = 0; slot < COMPONENT_COUNT; ++slot)
        if (selected[slot])
            if (int code = target_usable(*targets[slot], slot_bits[slot]))
                return code;

    // A copy the boot loader could fall back to must not still start the bank written now.
    if (env_store_sync() != 0)
        return UPFW_NO_BOOT_ENVIRONMENT;
    const uint32_t* image_counter = image_signed_counter();
    const uint32_t counter = image_counter ? *image_counter : 0;
    bool bank_marked = false;
    for (int slot = 0; slot < COMPONENT_COUNT; ++slot) {
        if (!selected[slot])
            continue;
        // Before the bank's first erase it is recorded empty: refused or cut short, the run must
        // not leave it switchable with contents its records do not describe. Each job stores its
        // record again once its bytes are checked. The release's counter goes with the mark, so
        // that a bank whose records are sized again always holds this release's counter.
        if (!bank_marked && (slot == SLOT_KER || slot == SLOT_FS)) {
            if (bank_mark_not_installed(new_bank, entries[SLOT_KER].version, counter) != ENV_SAVED) {
                fprintf(stderr, "Error: bank %d could not be recorded empty before it is written\n", new_bank);
                return UPFW_NO_BOOT_ENVIRONMENT;
            }
            bank_marked = true;
        }
        WriteJob& job = jobs[slot];
        const ComponentEntry& e = entries[slot];
        job.offset = e.offset;
        job.size = e.size;
        job.flag = e.flag;
        job.addr = e.addr;
        job.version = e.version;
        job.date = e.date;
        print_job(job, slot);

        clean_memory();
        // The boot loader has no second copy: it is programmed only from bytes checked in memory.
        const bool boot_loader = slot == SLOT_BLD || slot == SLOT_BLD2;
        // A signed image's components are hashed once: the boot loader in memory, the kernel
        // and root filesystem as read back from flash.
        const Digest* digest = image_signed_digest(slot);
        int code = boot_loader ? nand_flash_write_checked(path, &job, e.crc32, digest) : nand_flash_write_file(path, &job);
        if (code != 0 && !code_is_hash_refusal(code)) {
            code |= JOB_WRITING;
        } else if (code == 0) {
            clean_memory();
            code = nand_flash_verify_file(&job, e.crc32, &table, boot_loader ? nullptr : digest);
        }
        if (code_is_hash_refusal(code))
            return code;
        if (code != 0)
            return code | slot_bits[slot];
    }

    progress_stage(PROGRESS_SWITCH);
    // Both texts go in one save, so a failed one mixed nothing: a second save to undo it could
    // only erase the copy that still starts the old bank. The same save starts the new
    // release's trial and records its security counter; the camera's rises when it confirms.
    if (boot_trial_start(&table, new_bank, entries[SLOT_KER].version, &counter) != ENV_SAVED) {
        fprintf(stderr, "set boot args  faild!\n");
        return UPFW_BOOT_ARGS_NOT_SAVED;
    }
    line("\n\n end UPFW_run_update \n");
    return 0;
}

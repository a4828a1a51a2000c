#include "update/flash/flash.h"

#include "common/crc32.h"
#include "common/progress.h"
#include "common/shell.h"
#include "common/unique_fd.h"
#include "platform/platform.h"
#include "update/image/image.h"
#include "update/image/hash.h"
#include "update/image/manifest.h"
#include "update/result_codes.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <optional>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <string_view>

namespace {

// The largest SLC NAND page in use (8 KiB); the page buffers are this size, fixed, so the
// writer's memory does not depend on the chip.
constexpr uint32_t MAX_PAGE_SIZE = 8192;
// The smallest page NAND has had.
constexpr uint32_t MIN_PAGE_SIZE = 256;

}  // namespace

// Any SLC NAND this writer handles: whole pages into its buffer, blocks skipped in whole pages.
// MLC reports a type of its own and is refused: it needs more than page-wise bad-block skipping.
bool nand_geometry_supported(const mtd_info_user& info)
{
    const uint32_t page = info.writesize;
    const bool power_of_two = page != 0 && (page & (page - 1)) == 0;
    return info.type == MTD_NANDFLASH && power_of_two && page >= MIN_PAGE_SIZE && page <= MAX_PAGE_SIZE &&
           info.oobsize != 0 && info.erasesize != 0 && info.erasesize % page == 0;
}

namespace {

// Opens the partition and checks its geometry. 0, or the code shared by writer and checker.
int open_partition(const char* dev, int flags, UniqueFd* fd, mtd_info_user* info)
{
    // Close-on-exec: flash_erase and the other commands run while the partition is open.
    *fd = UniqueFd(pf_open(dev, flags | O_CLOEXEC));
    if (!fd->ok()) {
        perror("open flash");
        return JOB_OPEN_FAILED;
    }
    if (pf_ioctl(fd->get(), MEMGETINFO, info) < 0) {
        perror("MEMGETINFO");
        return JOB_NO_GEOMETRY;
    }
    if (!nand_geometry_supported(*info)) {
        fprintf(stderr, "Unknown flash (not normal NAND)\n");
        return JOB_NOT_NAND;
    }
    return 0;
}

// Moves *offset past bad erase blocks, querying each newly entered block once.
// 0, or -1 when a query failed (errno set).
int skip_bad_blocks(int fd, const mtd_info_user& info, uint64_t* offset, int64_t* last_block)
{
    for (;;) {
        int64_t block = static_cast<int64_t>(*offset - *offset % info.erasesize);
        if (block == *last_block)
            return 0;
        *last_block = block;
        loff_t query = block;
        int bad = pf_ioctl(fd, MEMGETBADBLOCK, &query);
        if (bad < 0)
            return -1;
        if (bad > 0) {
            fprintf(stderr, "Bad block at %x, %u block(s) from %x will be skipped\n",
                    static_cast<unsigned>(query), 1u, static_cast<unsigned>(block));
            *offset = static_cast<uint64_t>(block) + info.erasesize;
        }
    }
}

// One buffer for the whole process, whatever the image size: the writer's page at its start,
// the read-back's pages of a camera's erase block (or of a part of a larger one).
std::array<uint8_t, std::max<size_t>(128 * 1024, MAX_PAGE_SIZE)> flash_buffer;
uint8_t* const page_buffer = flash_buffer.data();

}  // namespace

namespace {

// Frees what malloc gave.
struct FreeDeleter {
    void operator()(uint8_t* p) const { free(p); }
};
using HeapBytes = std::unique_ptr<uint8_t, FreeDeleter>;

// Reads the job's whole component into memory and checks it against expected_crc (and digest,
// when given), so that nothing the image file does later reaches flash. 0, or JOB_INPUT_ERROR
// or a hash refusal (code_is_hash_refusal) after its message.
int load_component(int image_fd, const WriteJob* job, uint32_t expected_crc, const Digest* digest, HeapBytes* copy)
{
    copy->reset(static_cast<uint8_t*>(malloc(job->size ? job->size : 1)));
    if (!*copy) {
        fprintf(stderr, "File I/O error on input file.\n");
        return JOB_INPUT_ERROR;
    }
    for (uint32_t done = 0; done < job->size;) {
        ssize_t got = pf_pread(image_fd, copy->get() + done, job->size - done,
                               static_cast<off_t>(static_cast<uint64_t>(job->offset) + done));
        if (got <= 0) {
            fprintf(stderr, "File I/O error on input file.\n");
            return JOB_INPUT_ERROR;
        }
        done += static_cast<uint32_t>(got);
    }
    if (crc32(0, copy->get(), job->size) != expected_crc) {
        fprintf(stderr, "Component changed since its check: not written.\n");
        return JOB_INPUT_ERROR;
    }
    std::optional<ComponentHash> hash;
    if (digest) {
        hash.emplace();
        hash->update(copy->get(), job->size);
    }
    return image_digest_compare(digest, hash ? &*hash : nullptr, job->name);
}

// The writer of both: from the image file page by page, or (expected_crc given) from a checked
// copy in memory.
int write_partition(const char* image_path, const WriteJob* job, const uint32_t* expected_crc, const Digest* digest)
{
    UniqueFd dev;
    mtd_info_user info{};
    if (int rc = open_partition(job->dev, O_RDWR, &dev, &info))
        return rc;

    UniqueFd image(image_open(image_path));
    if (!image.ok()) {
        fprintf(stderr, "open input file.\n");
        return JOB_IMAGE_NOT_OPENED;
    }

    // 64-bit so that no component size can turn negative.
    int64_t remaining = job->size;
    const uint32_t page = info.writesize;
    if (!job->pad && remaining % page != 0) {
        dev.close();
        image.close();
        fprintf(stderr, "file is not page aligned.\n");
        return JOB_NOT_ALIGNED;
    }
    // The copy in memory is never larger than the partition: a last part page would not fit.
    if (static_cast<uint64_t>(remaining / page) * page > info.size ||
        (expected_crc && static_cast<uint64_t>(remaining) > info.size)) {
        fprintf(stderr, "Image %d bytes, NAND page %d bytes, OOB area %u bytes, device size %u bytes\n",
                static_cast<int>(remaining), static_cast<int>(page), info.oobsize, info.size);
        dev.close();
        image.close();
        fprintf(stderr, "Input file does not fit into device!\n");
        return JOB_TOO_LARGE;
    }
    HeapBytes copy;
    if (expected_crc) {
        if (int rc = load_component(image.get(), job, *expected_crc, digest, &copy))
            return rc;
        image.close();
    }

    char command[64];
    snprintf(command, sizeof(command), "/usr/sbin/flash_erase %s 0 0", job->dev);
    progress_stage(PROGRESS_ERASE, job->name);
    if (shell_run(command) != 0) {
        fprintf(stderr, "Fail on erase mtd device!\n");
        return JOB_ERASE_FAILED;
    }
    progress_done(job->size);
    progress_stage(PROGRESS_WRITE, job->name);

    std::fill_n(page_buffer, MAX_PAGE_SIZE, 0);
    uint64_t flash_offset = 0;
    uint64_t image_offset = job->offset;
    int64_t last_block = -1;
    while (remaining != 0 && flash_offset < info.size) {
        if (skip_bad_blocks(dev.get(), info, &flash_offset, &last_block) < 0) {
            perror("ioctl get bad block");
            return JOB_BAD_BLOCK_QUERY;
        }
        size_t length = page;
        if (job->pad && remaining < page) {
            length = static_cast<size_t>(remaining);
            std::fill(page_buffer + length, page_buffer + page, 0xFF);
        }
        if (copy) {
            memcpy(page_buffer, copy.get() + (image_offset - job->offset), length);
        } else {
            ssize_t got = pf_pread(image.get(), page_buffer, length, static_cast<off_t>(image_offset));
            if (got == 0) {
                fprintf(stderr, "read file return 0 size!\n");
                break;
            }
            if (got != static_cast<ssize_t>(length)) {
                fprintf(stderr, "File I/O error on input file.\n");
                return JOB_INPUT_ERROR;
            }
        }
        if (pf_pwrite(dev.get(), page_buffer, page, static_cast<off_t>(flash_offset)) !=
            static_cast<ssize_t>(page)) {
            fprintf(stderr, "Pwrite file to mtd fail.\n");
            return JOB_PAGE_NOT_WRITTEN;
        }
        remaining -= static_cast<int64_t>(length);
        flash_offset += page;
        image_offset += page;
        progress_done(length);
    }

    dev.close();
    image.close();
    if (remaining > 0) {
        fprintf(stderr, "Data was only partially written due to error\n");
        return JOB_PAGE_PART_WRITTEN;
    }
    pf_sync();
    return 0;
}

}  // namespace

int nand_partition_usable(const char* dev)
{
    UniqueFd fd;
    mtd_info_user info{};
    return open_partition(dev, O_RDONLY, &fd, &info);
}

int nand_flash_write_file(const char* image_path, const WriteJob* job)
{
    return write_partition(image_path, job, nullptr, nullptr);
}

int nand_flash_write_checked(const char* image_path, const WriteJob* job, uint32_t expected_crc, const Digest* digest)
{
    return write_partition(image_path, job, &expected_crc, digest);
}

int clean_memory()
{
    if (shell_run("echo 3 > /proc/sys/vm/drop_caches") != 0) {
        fprintf(stderr, "clean memory failed!\n");
        return -1;
    }
    shell_run("sync");
    return 0;
}

int nand_flash_verify_file(const WriteJob* job, uint32_t expected_crc, PartitionTable* table, const Digest* digest)
{
    UniqueFd dev;
    mtd_info_user info{};
    if (int rc = open_partition(job->dev, O_RDONLY, &dev, &info))
        return rc;

    const uint32_t page = info.writesize;
    int64_t remaining = job->size;
    uint32_t crc = 0;
    std::optional<ComponentHash> hash;
    if (digest)
        hash.emplace();
    uint64_t flash_offset = 0;
    int64_t last_block = -1;
    progress_stage(PROGRESS_VERIFY, job->name);
    while (remaining != 0 && flash_offset < info.size) {
        if (skip_bad_blocks(dev.get(), info, &flash_offset, &last_block) < 0) {
            perror("ioctl get bad block");
            return JOB_BAD_BLOCK_QUERY;
        }
        // The pages left in this good block, as many as the buffer and the component take: one
        // read, one CRC step and one hash step for them, not one each a page.
        const uint64_t block_left = info.erasesize - flash_offset % info.erasesize;
        const uint64_t wanted = (static_cast<uint64_t>(remaining) + page - 1) / page * page;
        const size_t span = static_cast<size_t>(
            std::min<uint64_t>({block_left, wanted, flash_buffer.size() / page * page}));
        if (pf_pread(dev.get(), flash_buffer.data(), span, static_cast<off_t>(flash_offset)) !=
            static_cast<ssize_t>(span)) {
            perror("pread mtd");
            return JOB_READ_BACK_FAILED;
        }
        // Only the component's own bytes count: the writer padded a short last page with 0xFF.
        size_t length = std::min<int64_t>(remaining, span);
        crc = crc32(crc, flash_buffer.data(), length);
        if (hash)
            hash->update(flash_buffer.data(), length);
        remaining -= static_cast<int64_t>(length);
        flash_offset += span;
        progress_done(length);
    }
    dev.close();

    if (remaining > 0) {
        fprintf(stderr, "Data was only partially read due to error\n");
        return JOB_READ_BACK_SHORT;
    }
    printf("image_length = 0x%08x\n", job->size);
    printf("image_crc = 0x%08x, 0x%08x\n", crc, expected_crc);
    if (crc != expected_crc) {
        fprintf(stderr, "Check flash data crc failed. \n");
        return JOB_READ_BACK_CRC;
    }
    if (int rc = image_digest_compare(digest, hash ? &*hash : nullptr, job->name))
        return rc;

    std::string_view name(job->name, strnlen(job->name, sizeof(job->name)));
    auto found = std::find(partition_names.begin(), partition_names.end(), name);
    if (found == partition_names.end()) {
        fprintf(stderr, "Not valid image, has write img,but no update env!\n");
        return JOB_NO_RECORD;
    }
    PartitionRecord& record = table->records[found - partition_names.begin()];
    record.size = job->size;
    record.ver = job->version;
    record.date = job->date;
    // Always under the partition's own name: the name read from the old text may be empty or
    // name another variable (bootargs, the running bank's record), which the store would
    // then overwrite.
    snprintf(record.name, sizeof(record.name), "%.*s", static_cast<int>(name.size()), name.data());
    // A record that reached one copy only would let the other start what this run overwrites.
    if (set_firmware_info(&record) != ENV_SAVED) {
        fprintf(stderr, "set firmware info  faild!\n");
        return JOB_RECORD_NOT_SAVED;
    }
    return 0;
}

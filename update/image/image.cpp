// Reading UpgradeImages: header, listing, CRC check, extraction and the analysis.
#include "update/image/image.h"
#include "update/image/hash.h"
#include "update/image/manifest.h"
#include "update/result_codes.h"

#include "common/crc32.h"
#include "common/files.h"
#include "common/progress.h"
#include "common/shell.h"
#include "common/unique_fd.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>

namespace {

// The image of the run, as its first open found it.
struct Pin {
    int depth;
    bool set;
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec ctime;
    bool verified;  // its CRCs checked
};
Pin pin;

// perror that leaves errno as it was: glibc's first perror on a write-only standard error sets
// EINVAL while it looks at the stream, and the callers report the same error again above.
void report_error(const char* what)
{
    const int saved = errno;
    perror(what);
    errno = saved;
}

unsigned byte_of(uint32_t value, int shift) { return (value >> shift) & 0xFFu; }

void print_name(const ComponentEntry& e) { printf("%.*s: \n", entry_name_length(e), e.name); }

void print_date(uint32_t d) { printf("date    = %u/%u/%u\n", d >> 16, byte_of(d, 8), byte_of(d, 0)); }

void print_version(uint32_t v)
{
    printf("version = %u.%u.%u.%u\n", byte_of(v, 24), byte_of(v, 16), byte_of(v, 8), byte_of(v, 0));
}

void report_read_failure(ssize_t got)
{
    if (got < 0)
        perror("read output imager");
    else
        fprintf(stderr, "%s\n", IMAGE_ENDED_EARLY);
}

// Checks the image opened as fd (negative: the open failed) and reads its header.
int read_header(const char* path, int fd, ImageHeader* header)
{
    if (fd < 0) {
        perror("open output imager");
        return -1;
    }
    struct stat st;
    if (pf_fstat(fd, &st) != 0) {
        perror("fstat output imager");
        return -1;
    }
    if (st.st_size < static_cast<off_t>(IMAGE_HEADER_SIZE)) {
        fprintf(stderr, "Bad size: \"%s\" is no valid image\n", path);
        return -1;
    }
    const ssize_t got = pf_read(fd, header, IMAGE_HEADER_SIZE);
    if (got != static_cast<ssize_t>(IMAGE_HEADER_SIZE)) {
        report_read_failure(got);
        return -1;
    }
    if (!image_header_valid(*header, static_cast<uint64_t>(st.st_size))) {
        fprintf(stderr, IMAGE_NOT_UPGRADE_IMAGE, path);
        return -1;
    }
    return 0;
}

// The check reads many pieces at once. A read that ends early after whole pieces is taken as
// those pieces, and the next read finds what a piece-by-piece read would have found there; any
// other short count is what that read would have met too. Either way the same report.
constexpr uint32_t CHECK_BUFFER = 64 * IMAGE_DATA_PIECE;

int entry_crc_matches(int fd, const ComponentEntry& e)
{
    if (pf_lseek(fd, e.offset, SEEK_SET) < 0) {
        perror("lseek output imager");
        return -1;
    }
    static uint8_t buffer[CHECK_BUFFER];
    uint32_t sum = 0;
    for (uint32_t done = 0; done < e.size;) {
        uint32_t want = e.size - done >= CHECK_BUFFER ? CHECK_BUFFER : e.size - done;
        ssize_t got = pf_read(fd, buffer, want);
        if (got != static_cast<ssize_t>(want) && (got <= 0 || got % IMAGE_DATA_PIECE != 0)) {
            report_read_failure(got);
            return -1;
        }
        sum = crc32(sum, buffer, static_cast<size_t>(got));
        done += static_cast<uint32_t>(got);
        progress_done(static_cast<uint64_t>(got));
    }
    if (sum != e.crc32) {
        fprintf(stderr, "check_img_crc %.*s failed\n", entry_name_length(e), e.name);
        return -1;
    }
    return 0;
}

}  // namespace

bool image_header_valid(const ImageHeader& header, uint64_t file_size)
{
    for (const ComponentEntry& e : header.entries) {
        if (!memchr(e.name, '\0', sizeof e.name))
            return false;
        if (entry_is_present(e) && uint64_t(e.offset) + e.size > file_size)
            return false;
    }
    return true;
}

ImagePin::ImagePin()
{
    if (pin.depth++ == 0)
        pin.set = pin.verified = false;
}

bool image_pin_verified() { return pin.depth > 0 && pin.verified; }

void image_pin_set_verified() { pin.verified = pin.depth > 0; }

ImagePin::~ImagePin() { --pin.depth; }

int image_open(const char* path)
{
    UniqueFd fd(open_regular(path, O_NOFOLLOW));
    if (!fd.ok() || pin.depth == 0)
        return fd.release();
    struct stat st;
    if (pf_fstat(fd.get(), &st) != 0)
        return -1;
    if (!pin.set) {
        pin = {pin.depth, true, st.st_dev, st.st_ino, st.st_size, st.st_ctim, false};
        return fd.release();
    }
    if (st.st_dev != pin.dev || st.st_ino != pin.ino || st.st_size != pin.size ||
        st.st_ctim.tv_sec != pin.ctime.tv_sec || st.st_ctim.tv_nsec != pin.ctime.tv_nsec) {
        errno = ESTALE;
        return -1;
    }
    return fd.release();
}

int image_get_header_info(const char* path, ImageHeader* header)
{
    UniqueFd image(image_open(path));
    return read_header(path, image.get(), header);
}

int image_list_info(const char* path)
{
    ImageHeader header;
    if (image_get_header_info(path, &header) != 0)
        return -1;
    printf("Image info: \n");
    for (const ComponentEntry& e : header.entries) {
        if (!entry_is_named(e))
            continue;
        print_name(e);
        if (entry_is_present(e)) {
            printf("offset  = 0x%08X\n", e.offset);
            printf("size    = %u K\n", e.size >> 10);
            printf("addr    = 0x%08X\n", e.addr);
            printf("flag    = 0x%08X\n", e.flag);
            print_date(e.date);
            printf("crc32   = 0x%08X\n", e.crc32);
        }
        print_version(e.version);
    }
    image_signature_list(header);
    return 0;
}

int check_img_crc(const char* path)
{
    UniqueFd image(image_open(path));
    ImageHeader header;
    if (read_header(path, image.get(), &header) != 0)
        return -1;
    if (progress_active) {
        // The run's work: what this check reads, and every component that goes to flash.
        uint64_t check_bytes = 0, flash_bytes = 0;
        for (size_t i = 0; i < component_slots.size(); ++i) {
            const ComponentEntry& e = header.entries[i];
            if (entry_is_named(e) && entry_is_present(e))
                check_bytes += e.size;
            if (entry_is_present(e) && !component_slots[i].install_path)
                flash_bytes += e.size;
        }
        progress_plan(check_bytes, flash_bytes);
        progress_stage(PROGRESS_CHECK);
    }
    for (const ComponentEntry& e : header.entries) {
        if (!entry_is_named(e) || !entry_is_present(e))
            continue;
        print_name(e);
        printf("offset  = 0x%08X\n", e.offset);
        printf("size    = 0x%08X (%u K)\n", e.size, e.size >> 10);
        printf("addr    = 0x%08X\n", e.addr);
        printf("flag    = 0x%08X\n", e.flag);
        print_date(e.date);
        printf("crc32   = 0x%08X\n", e.crc32);
        print_version(e.version);
        if (entry_crc_matches(image.get(), e) != 0)
            return -1;
    }
    return 0;
}

namespace {

// Copies size bytes from offset of the image into out_fd; *sum gets their CRC-32. An image that
// ends early leaves the copy shorter. 0, or -1 after its report.
int copy_component(int image_fd, int out_fd, uint32_t offset, uint32_t size, uint32_t* sum, ComponentHash* hash,
                   bool report)
{
    *sum = 0;
    if (pf_lseek(image_fd, offset, SEEK_SET) < 0) {
        report_error("lseek input imager");
        return -1;
    }
    uint8_t piece[IMAGE_DATA_PIECE];
    for (uint32_t copied = 0; copied < size;) {
        uint32_t want = size - copied >= IMAGE_DATA_PIECE ? IMAGE_DATA_PIECE : size - copied;
        ssize_t got = pf_read(image_fd, piece, want);
        if (got < 0) {
            report_error("read input imager");
            return -1;
        }
        if (got == 0)
            break;  // the image ends early: keep what exists
        errno = 0;
        if (pf_write(out_fd, piece, static_cast<size_t>(got)) != got) {
            report_error("write output imager");
            return -1;
        }
        *sum = crc32(*sum, piece, static_cast<size_t>(got));
        if (hash)
            hash->update(piece, static_cast<size_t>(got));
        copied += static_cast<uint32_t>(got);
        if (report)
            progress_done(static_cast<uint64_t>(got));
    }
    return 0;
}

// Writes the component into the open new file, checks its CRC-32 (and digest, when given: the
// bytes written are the bytes hashed) and flushes it. 0, or -1 or a hash refusal after its
// report.
int write_checked(int image_fd, int out_fd, const ComponentEntry& e, const Digest* digest, bool report)
{
    uint32_t sum;
    std::optional<ComponentHash> hash;
    if (digest)
        hash.emplace();
    if (copy_component(image_fd, out_fd, e.offset, e.size, &sum, hash ? &*hash : nullptr, report) != 0)
        return -1;
    char what[64];
    snprintf(what, sizeof what, "unpacked %.*s", entry_name_length(e), e.name);
    if (int rc = image_digest_compare(digest, hash ? &*hash : nullptr, what)) {
        errno = EIO;
        return rc;
    }
    if (sum != e.crc32) {
        fprintf(stderr, "check_img_crc %.*s failed\n", entry_name_length(e), e.name);
        errno = EIO;
        return -1;
    }
    if (pf_fsync(out_fd) != 0) {
        report_error("write output imager");
        return -1;
    }
    return 0;
}

}  // namespace

int image_extract_data(int image_fd, const char* out_path, uint32_t offset, uint32_t size)
{
    // Emptied, so that a shorter component leaves no tail of an older file behind. Anybody may
    // plant a link or a file of their own in a shared folder such as /dev/shm: such an entry is
    // replaced by a new file, never written through (the caller's chmod follows links too).
    // What is unpacked here is a program root runs: nobody else may write it.
    UniqueFd out(open_own_file(out_path, 0755));
    if (!out.ok()) {
        report_error("open output imager");
        return -1;
    }
    uint32_t sum;
    return copy_component(image_fd, out.get(), offset, size, &sum, nullptr, true);
}

int image_extract_checked(int image_fd, const char* out_path, const ComponentEntry& e, const Digest* digest,
                          mode_t mode, bool report)
{
    char new_path[256];
    if (snprintf(new_path, sizeof new_path, "%s.new", out_path) >= static_cast<int>(sizeof new_path)) {
        errno = ENAMETOOLONG;
        report_error("open output imager");
        return -1;
    }
    UniqueFd out(open_own_file(new_path, mode));
    if (!out.ok()) {
        report_error("open output imager");
        return -1;
    }
    int rc = write_checked(image_fd, out.get(), e, digest, report);
    if (rc == 0 && out.close() != 0) {
        report_error("write output imager");
        rc = -1;
    }
    // The rename replaces whatever stands at out_path (a link too) without following it.
    if (rc == 0 && pf_rename(new_path, out_path) != 0) {
        report_error("write output imager");
        rc = -1;
    }
    if (rc != 0) {
        int saved = errno;
        out.close();
        pf_unlink(new_path);
        errno = saved;
    }
    return rc;
}

int image_analysis(const char* path)
{
    printf("==============name %s=\n", path);
    UniqueFd image(image_open(path));
    ImageHeader header;
    if (read_header(path, image.get(), &header) != 0)
        return -1;
    // Its entries decide what is unpacked and from where: they must be the ones signed.
    if (!image_header_signed(header)) {
        fprintf(stderr, "Error: the header of \"%s\" changed since its signature was checked\n", path);
        return UPFW_BAD_SIGNATURE;
    }
    const ComponentSlot& cmd = component_slots[SLOT_CMD];
    for (const ComponentEntry& e : header.entries)
        if (entry_is_present(e) && entry_name(e) == cmd.name)
            progress_plan(e.size, 0);
    for (int i = 0; i < COMPONENT_COUNT; ++i) {
        const ComponentEntry& e = header.entries[i];
        if (!entry_is_present(e) || entry_name(e) != cmd.name)
            continue;
        printf("Create file: %s \n", cmd.install_path);
        progress_stage(PROGRESS_WRITE);
        // Root's scripts run what stands there: a damaged or unsigned program is never put in
        // place, an older one does not stay to be taken for this image's, and nobody else may
        // write it, not even before its chmod.
        if (int rc = image_extract_checked(image.get(), cmd.install_path, e, image_signed_digest(i), 0755, true)) {
            fprintf(stderr, "write %s faild\n", cmd.install_path);
            pf_unlink(cmd.install_path);
            return rc;
        }
        char command[64];
        snprintf(command, sizeof command, "chmod 755 %s", cmd.install_path);
        shell_run(command);
    }
    return 0;
}

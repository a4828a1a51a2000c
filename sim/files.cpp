// Files and devices of the simulated camera: regular files under the root, MTD devices with
// NAND rules, and the dispatch of device requests.
#include "platform/platform.h"
#include "sim/devices.h"
#include "sim/internal.h"
#include "sim/sim.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace sim;

namespace {

// Program writes are split into chunks of at most this size, and both static buffers are this
// size.
constexpr size_t chunk_size = 64 * 1024;

// MTD devices are checked first. *mtd is left null for every other kind.
Kind kind_of(const std::string& normal, const MtdDev** mtd)
{
    *mtd = mtd_of_path(normal);
    if (*mtd)
        return Kind::mtd;
    if (normal == "/dev/watchdog")
        return Kind::watchdog;
    // Any path that begins with /dev/i2c- counts as an I2C bus.
    if (normal.rfind("/dev/i2c-", 0) == 0)
        return Kind::i2c;
    if (normal == "/dev/mem")
        return Kind::mem;
    return Kind::file;
}

// Null for descriptors not opened through pf_open; callers then fall back to the host call.
OpenFile* open_file(int fd)
{
    auto& files = state().files;
    auto it = files.find(fd);
    return it == files.end() ? nullptr : &it->second;
}

// O_RDWR counts as both readable and writable.
bool writable(const OpenFile& f) { return (f.flags & O_ACCMODE) != O_RDONLY; }
bool readable(const OpenFile& f) { return (f.flags & O_ACCMODE) != O_WRONLY; }

// Device nodes look like character devices, as on the camera.
void as_char_device(const std::string& normal, struct stat* st)
{
    const MtdDev* d = nullptr;
    Kind k = kind_of(normal, &d);
    if (k == Kind::file)
        return;
    // Keeps the permission bits, replaces the file type, and reports size 0.
    st->st_mode = S_IFCHR | (st->st_mode & 07777);
    st->st_size = 0;
    switch (k) {
    // MTD minors are twice the device number: device 3 gives 90:6.
    case Kind::mtd: st->st_rdev = makedev(90, 2 * d->number); break;
    case Kind::watchdog: st->st_rdev = makedev(10, 130); break;
    // The bus number follows the 9 characters of "/dev/i2c-": /dev/i2c-1 gives 89:1, and atoi
    // gives 0 when no number follows.
    case Kind::i2c: st->st_rdev = makedev(89, atoi(normal.c_str() + 9)); break;
    case Kind::mem: st->st_rdev = makedev(1, 1); break;
    case Kind::file:
    case Kind::alg: break;
    }
}

uint64_t pages_touched(uint64_t pos, uint64_t len, uint32_t ws)
{
    // Counts the pages that [pos, pos+len) overlaps: pos 2000, len 200, ws 2048 gives 2199/2048 -
    // 2000/2048 + 1 = 2.
    return len == 0 ? 0 : (pos + len - 1) / ws - pos / ws + 1;
}

ssize_t mtd_read(const MtdDev& d, int fd, void* buf, size_t n, uint64_t pos)
{
    // Reads stop at the end of the device; a read at or past the end, or of zero bytes, returns 0.
    if (pos >= d.size || n == 0)
        return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, d.size - pos));
    ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(pos));
    if (r > 0)
        counters(d.number).read += pages_touched(pos, static_cast<uint64_t>(r), d.writesize);
    return r;
}

// Books the program of bytes [from, to) of page (unit) u. A NAND sub-page programmed again
// without an erase breaks the chip's rules; other sub-pages of a programmed page do not.
void count_program(Flash& flash, const MtdDev& d, uint64_t unit, uint64_t from, uint64_t to)
{
    Counters& c = flash.counters(d.number);
    ++c.programmed;
    uint64_t per_block = d.erasesize / d.writesize;
    // Programs into a block that is_bad reports are counted. NOR stops after that, with no
    // sub-page tracking.
    if (d.is_bad(unit / per_block))
        ++c.bad_writes;
    if (!d.nand)
        return;
    uint8_t* map = flash.page_map(d);
    bool again = false;
    // Covers every sub-page [from, to) touches, rounding to down and to up; with 512-byte
    // sub-pages, 0 to 1024 marks sub-pages 0 and 1.
    for (uint64_t sp = from / d.subpage(); sp < (to + d.subpage() - 1) / d.subpage(); ++sp) {
        uint8_t bit = static_cast<uint8_t>(1u << (sp % 8));
        // A bit still set means that sub-page was programmed after its last erase, because
        // erase_block clears the bits.
        again = again || (map[sp / 8] & bit);
        map[sp / 8] |= bit;
    }
    if (again)
        ++c.reprogrammed;
}

ssize_t mtd_write(const OpenFile& f, const MtdDev& d, int fd, const void* buf, size_t n, uint64_t pos)
{
    // A device opened read-only gives EBADF.
    if (!writable(f)) {
        errno = EBADF;
        return -1;
    }
    // Starting at or past the end gives ENOSPC; a write that runs past the end is shortened to
    // fit.
    if (pos >= d.size) {
        errno = ENOSPC;
        return -1;
    }
    n = static_cast<size_t>(std::min<uint64_t>(n, d.size - pos));
    if (n == 0)
        return 0;
    // NAND takes whole sub-pages; the rest of a page keeps what it holds.
    if (d.nand && (pos % d.subpage() != 0 || n % d.subpage() != 0)) {
        // With 512-byte sub-pages, a 100-byte write or a write at offset 100 is refused.
        errno = EINVAL;
        return -1;
    }
    // If power_lost() returns, the power_lost case falls through to the EIO return, just as failed
    // does.
    switch (program(state().flash, d, fd, static_cast<const uint8_t*>(buf), n, pos)) {
    case FlashOp::done: return static_cast<ssize_t>(n);
    case FlashOp::power_lost: power_lost();
    case FlashOp::failed: break;
    }
    errno = EIO;
    return -1;
}

// A write that sim/faults fails. On flash it may still program the first `programmed` bytes of
// its range (whole sub-pages) before the error comes back, as the kernel's does.
ssize_t failed_write(const OpenFile* f, int fd, const void* buf, size_t count, uint64_t pos, uint64_t programmed)
{
    // errno is saved because the partial mtd_write may change it; the caller sees the injected
    // error.
    const int err = errno;
    if (programmed > 0 && f->kind == Kind::mtd) {
        const MtdDev& d = *find_mtd(f->mtd);
        uint64_t n = std::min<uint64_t>(programmed, count);
        // Rounds down to whole sub-pages: 1300 bytes with 512-byte sub-pages programs 1024, and
        // anything under 512 programs nothing.
        n -= n % d.subpage();
        if (n > 0)
            mtd_write(*f, d, fd, buf, static_cast<size_t>(n), pos);
    }
    errno = err;
    return -1;
}

int mtd_ioctl(const OpenFile& f, const MtdDev& d, int fd, unsigned long request, void* arg)
{
    switch (request) {
    case MEMGETINFO: {
        mtd_info_user info {};
        info.type = d.nand ? MTD_NANDFLASH : MTD_NORFLASH;
        info.flags = d.nand ? MTD_CAP_NANDFLASH : MTD_CAP_NORFLASH;
        // The size is cut to the struct's 32-bit field.
        info.size = static_cast<uint32_t>(d.size);
        info.erasesize = d.erasesize;
        info.writesize = d.writesize;
        info.oobsize = d.oobsize;
        memcpy(arg, &info, sizeof(info));
        return 0;
    }
    case MEMGETBADBLOCK: {
        loff_t offset = 0;
        memcpy(&offset, arg, sizeof(offset));
        if (offset < 0 || static_cast<uint64_t>(offset) >= d.size) {
            errno = EINVAL;
            return -1;
        }
        // NOR never reports a bad block.
        return d.nand && d.is_bad(static_cast<uint64_t>(offset) / d.erasesize) ? 1 : 0;
    }
    case MEMERASE:
    case MEMLOCK:
    case MEMUNLOCK: {
        // Erase, lock and unlock all require a descriptor opened for writing.
        if (!writable(f)) {
            errno = EPERM;
            return -1;
        }
        erase_info_user range {};
        memcpy(&range, arg, sizeof(range));
        uint64_t start = range.start, length = range.length;
        // Compares length with size - start so the check cannot overflow.
        if (start >= d.size || length > d.size - start) {
            errno = EINVAL;
            return -1;
        }
        // A zero length succeeds before the alignment checks.
        if (length == 0)
            return 0;
        // Lock and unlock do nothing on NOR; on NAND they fail with 524.
        if (request != MEMERASE) {
            if (d.nand) {
                errno = 524;  // the kernel's ENOTSUPP: raw NAND has no lock
                return -1;
            }
            return 0;
        }
        // An erase must cover whole blocks only.
        if (start % d.erasesize != 0 || length % d.erasesize != 0) {
            errno = EINVAL;
            return -1;
        }
        // Blocks are erased in order and the loop stops at the first bad or failed one; blocks
        // already erased stay erased.
        for (uint64_t b = start / d.erasesize; b < (start + length) / d.erasesize; ++b) {
            if (d.nand && d.is_bad(b)) {
                errno = EIO;
                return -1;
            }
            if (erase_block(d, fd, b) != 0) {
                errno = EIO;
                return -1;
            }
        }
        return 0;
    }
    default: errno = ENOTTY; return -1;
    }
}

// The names handed to fault() for MTD requests; every other request is checked as "ioctl".
const char* mtd_request_name(unsigned long request)
{
    switch (request) {
    case MEMGETINFO: return "MEMGETINFO";
    case MEMERASE: return "MEMERASE";
    case MEMGETBADBLOCK: return "MEMGETBADBLOCK";
    case MEMLOCK: return "MEMLOCK";
    case MEMUNLOCK: return "MEMUNLOCK";
    default: return "ioctl";
    }
}

int do_ioctl(int fd, unsigned long request, void* ptr, unsigned long value, bool has_ptr)
{
    OpenFile* f = open_file(fd);
    if (!f) {
        // For an untracked descriptor, fcntl separates a closed fd (EBADF) from an open host file
        // (ENOTTY).
        if (::fcntl(fd, F_GETFD) < 0)
            return -1;  // EBADF from fcntl
        errno = ENOTTY;
        return -1;
    }
    switch (f->kind) {
    case Kind::mtd: {
        // The fault check comes before the null-argument check.
        if (fault(mtd_request_name(request), f->path))
            return -1;
        const MtdDev* d = find_mtd(f->mtd);
        // Every MTD request copies through the pointer, so a call through pf_ioctl_arg gets EFAULT
        // here.
        if (!ptr) {
            errno = EFAULT;
            return -1;
        }
        return mtd_ioctl(*f, *d, fd, request, ptr);
    }
    case Kind::watchdog: return watchdog_ioctl(*f, request, ptr, value, has_ptr);
    case Kind::i2c: return i2c_ioctl(*f, request, value);
    // Sockets, plain files and /dev/mem have no requests.
    default: errno = ENOTTY; return -1;
    }
}

}  // namespace

namespace sim {

FlashOp program(Flash& flash, const MtdDev& d, int fd, const uint8_t* src, size_t n, uint64_t pos)
{
    // One static buffer serves every call.
    static uint8_t cells[chunk_size];
    size_t done = 0;
    while (done < n) {
        uint64_t at = pos + done;
        size_t len = std::min(n - done, chunk_size);
        // Chunks end on page boundaries, so that a page is one program operation of the write.
        uint64_t page_end = (at + len) / d.writesize * d.writesize;
        if (done + len < n && page_end > at)
            len = static_cast<size_t>(page_end - at);
        ssize_t got = ::pread(fd, cells, len, static_cast<off_t>(at));
        if (got < 0)
            return FlashOp::failed;
        // Bytes past the end of the backing file count as erased (0xFF).
        memset(cells + got, 0xFF, len - static_cast<size_t>(got));
        for (size_t i = 0; i < len; ++i)
            cells[i] &= src[done + i];
        // One program operation for each page the chunk touches, whole or in sub-pages.
        uint64_t first = at / d.writesize, last = (at + len - 1) / d.writesize;
        for (uint64_t u = first; u <= last; ++u) {
            uint64_t ua = std::max(at, u * d.writesize);
            uint64_t ub = std::min(at + len, (u + 1) * d.writesize);
            count_program(flash, d, u, ua, ub);
            // Asked once per page. On a cut, every earlier page of the chunk and half of this one
            // are written: ua - at = 2048 with ub - ua = 2048 keeps 3072 bytes.
            if (flash.mutation_fails()) {
                size_t keep = static_cast<size_t>(ua - at + (ub - ua) / 2);
                ssize_t w = ::pwrite(fd, cells, keep, static_cast<off_t>(at));
                (void)w;
                return FlashOp::power_lost;
            }
        }
        // The whole chunk is written only after every page in it has passed.
        if (::pwrite(fd, cells, len, static_cast<off_t>(at)) != static_cast<ssize_t>(len))
            return FlashOp::failed;
        done += len;
    }
    return FlashOp::done;
}

FlashOp erase_block(Flash& flash, const MtdDev& d, int fd, uint64_t block)
{
    static uint8_t erased[chunk_size];
    // The buffer is filled with 0xFF once; its first byte shows whether that has happened.
    if (erased[0] != 0xFF)
        memset(erased, 0xFF, sizeof(erased));
    uint64_t start = block * d.erasesize;
    uint64_t len = d.erasesize;
    // Each block erase counts as one mutation. On a cut, only the first half becomes 0xFF and the
    // rest keeps its old data.
    bool cut = flash.mutation_fails();
    if (cut)
        len /= 2;
    for (uint64_t done = 0; done < len;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(len - done, chunk_size));
        if (::pwrite(fd, erased, n, static_cast<off_t>(start + done)) != static_cast<ssize_t>(n))
            return FlashOp::failed;
        done += n;
    }
    // The erase is counted even when it was cut.
    ++flash.counters(d.number).erased;
    if (d.nand) {
        uint8_t* map = flash.page_map(d);
        // Clears the bits of the erased range only, so those sub-pages can be programmed again
        // without counting as reprogrammed.
        for (uint64_t sp = start / d.subpage(); sp < (start + len) / d.subpage(); ++sp)
            map[sp / 8] &= static_cast<uint8_t>(~(1u << (sp % 8)));
    }
    return cut ? FlashOp::power_lost : FlashOp::done;
}

int erase_block(const MtdDev& d, int fd, uint64_t block)
{
    // Returns 0 when the erase is done and -1 otherwise, calling power_lost() on a cut, as
    // mtd_write does.
    switch (erase_block(state().flash, d, fd, block)) {
    case FlashOp::done: return 0;
    case FlashOp::power_lost: power_lost();
    case FlashOp::failed: break;
    }
    return -1;
}

}  // namespace sim

int pf_open(const char* path, int flags, mode_t mode)
{
    State& s = state();
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    std::string normal = normal_path(path);
    const MtdDev* d = nullptr;
    // The kind comes from the normalised path; the host open below uses the mapped one.
    Kind kind = kind_of(normal, &d);
    // Injected open failures on the watchdog are logged, as real opens of it are.
    if (fault("open", path ? path : "")) {
        if (kind == Kind::watchdog)
            watchdog_log("open", -1, errno);
        return -1;
    }
    std::string mapped = map_path(path);
    int fd;
    if (kind == Kind::file) {
        fd = ::open(mapped.c_str(), flags, mode);
    } else {
        // A device node is never created, truncated or appended to; we need both directions
        // on the backing file to simulate it whatever the program asked for.
        fd = ::open(mapped.c_str(), O_RDWR | (flags & O_CLOEXEC));
    }
    if (fd >= 0) {
        // A stale entry for a reused fd number is replaced with a fresh one.
        OpenFile& f = s.files[fd] = OpenFile{};
        f.kind = kind;
        f.path = path;
        // Keeps the flags the program asked for, so readable() and writable() judge its own access
        // mode even though a device is opened O_RDWR.
        f.flags = flags;
        f.mtd = d ? d->number : -1;
    }
    if (kind == Kind::watchdog)
        watchdog_log("open", fd < 0 ? -1 : 0, errno);
    return fd;
}

int pf_close(int fd)
{
    OpenFile* f = open_file(fd);
    if (!f)
        return ::close(fd);
    // A copy is kept because erase invalidates f. The entry goes before the fault check, so the fd
    // is forgotten even when an error is injected.
    OpenFile copy = *f;
    state().files.erase(fd);
    bool failed = fault("close", copy.path);
    // Saves the injected error before ::close can overwrite errno.
    int saved = errno;
    // Like Linux, the descriptor is gone even when close reports an error.
    int r = ::close(fd);
    if (failed) {
        errno = saved;
        r = -1;
    }
    if (copy.kind == Kind::watchdog)
        watchdog_log("close", r, errno);
    return r;
}

ssize_t pf_read(int fd, void* buf, size_t count)
{
    OpenFile* f = open_file(fd);
    if (f && fault("read", f->path))
        return -1;
    if (f && f->kind == Kind::alg)
        return alg_read(*f, buf, count);
    // Untracked descriptors, plain files, /dev/mem and the watchdog read straight from the backing
    // file.
    if (!f || f->kind == Kind::file || f->kind == Kind::mem || f->kind == Kind::watchdog)
        return ::read(fd, buf, count);
    if (!readable(*f)) {
        errno = EBADF;
        return -1;
    }
    if (f->kind == Kind::i2c)
        return i2c_read(*f, fd, buf, count);
    // mtd_read uses pread, so the host file position is read first and then moved on by the bytes
    // read.
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    ssize_t r = mtd_read(*find_mtd(f->mtd), fd, buf, count, static_cast<uint64_t>(pos));
    if (r > 0)
        ::lseek(fd, pos + r, SEEK_SET);
    return r;
}

ssize_t pf_write(int fd, const void* buf, size_t count)
{
    OpenFile* f = open_file(fd);
    uint64_t programmed = 0;
    if (f && fault("write", f->path, &programmed))
        return failed_write(f, fd, buf, count, static_cast<uint64_t>(::lseek(fd, 0, SEEK_CUR)), programmed);
    if (!f || f->kind == Kind::file || f->kind == Kind::mem)
        return ::write(fd, buf, count);
    // The watchdog takes writes before the access-mode check, whatever mode it was opened in.
    if (f->kind == Kind::watchdog)
        return watchdog_write(*f, count);
    if (!writable(*f)) {
        errno = EBADF;
        return -1;
    }
    if (f->kind == Kind::i2c)
        return i2c_write(*f, fd, buf, count);
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    ssize_t r = mtd_write(*f, *find_mtd(f->mtd), fd, buf, count, static_cast<uint64_t>(pos));
    if (r > 0)
        ::lseek(fd, pos + r, SEEK_SET);
    return r;
}

ssize_t pf_pread(int fd, void* buf, size_t count, off_t offset)
{
    OpenFile* f = open_file(fd);
    if (f && fault("pread", f->path))
        return -1;
    // Every kind other than MTD, I2C included, goes straight to the host pread.
    if (!f || f->kind != Kind::mtd)
        return ::pread(fd, buf, count, offset);
    if (!readable(*f)) {
        errno = EBADF;
        return -1;
    }
    // A negative offset is rejected before the cast to unsigned.
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    return mtd_read(*find_mtd(f->mtd), fd, buf, count, static_cast<uint64_t>(offset));
}

ssize_t pf_pwrite(int fd, const void* buf, size_t count, off_t offset)
{
    OpenFile* f = open_file(fd);
    uint64_t programmed = 0;
    if (f && fault("pwrite", f->path, &programmed))
        return failed_write(f, fd, buf, count, static_cast<uint64_t>(offset), programmed);
    if (!f || f->kind != Kind::mtd)
        return ::pwrite(fd, buf, count, offset);
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    // The access-mode check for writing happens in mtd_write.
    return mtd_write(*f, *find_mtd(f->mtd), fd, buf, count, static_cast<uint64_t>(offset));
}

off_t pf_lseek(int fd, off_t offset, int whence)
{
    OpenFile* f = open_file(fd);
    if (f && fault("lseek", f->path))
        return -1;
    if (!f || f->kind != Kind::mtd)
        return ::lseek(fd, offset, whence);
    // An MTD device is exactly as long as the flash: no seeking past its end.
    const MtdDev& d = *find_mtd(f->mtd);
    off_t base;
    switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = ::lseek(fd, 0, SEEK_CUR); break;
    case SEEK_END: base = static_cast<off_t>(d.size); break;
    default: errno = EINVAL; return -1;
    }
    off_t target = base + offset;
    // Seeking exactly to the end is allowed, past it is not: with size 0x20000, SEEK_END with
    // offset 1 gives EINVAL.
    if (target < 0 || static_cast<uint64_t>(target) > d.size) {
        errno = EINVAL;
        return -1;
    }
    return ::lseek(fd, target, SEEK_SET);
}

int pf_fstat(int fd, struct stat* st)
{
    OpenFile* f = open_file(fd);
    if (f && fault("fstat", f->path))
        return -1;
    int r = ::fstat(fd, st);
    // Uses the path recorded at open, so devices show up as character devices.
    if (r == 0 && f)
        as_char_device(normal_path(f->path.c_str()), st);
    return r;
}

int pf_stat(const char* path, struct stat* st)
{
    if (fault("stat", path ? path : ""))
        return -1;
    int r = ::stat(map_path(path).c_str(), st);
    if (r == 0)
        as_char_device(normal_path(path), st);
    return r;
}

int pf_lstat(const char* path, struct stat* st)
{
    if (fault("lstat", path ? path : ""))
        return -1;
    int r = ::lstat(map_path(path).c_str(), st);
    if (r == 0)
        as_char_device(normal_path(path), st);
    return r;
}

int pf_access(const char* path, int mode)
{
    if (fault("access", path ? path : ""))
        return -1;
    return ::access(map_path(path).c_str(), mode);
}

int pf_mkdir(const char* path, mode_t mode)
{
    if (fault("mkdir", path ? path : ""))
        return -1;
    return ::mkdir(map_path(path).c_str(), mode);
}

DIR* pf_opendir(const char* path)
{
    if (fault("opendir", path ? path : ""))
        return nullptr;
    return ::opendir(map_path(path).c_str());
}

struct dirent* pf_readdir(DIR* dir) { return ::readdir(dir); }
int pf_closedir(DIR* dir) { return ::closedir(dir); }

int pf_unlink(const char* path)
{
    if (fault("unlink", path ? path : ""))
        return -1;
    return ::unlink(map_path(path).c_str());
}

int pf_ftruncate(int fd, off_t length)
{
    OpenFile* f = open_file(fd);
    if (f && fault("ftruncate", f->path))
        return -1;
    // Only plain files can be truncated; devices and sockets give EINVAL.
    if (f && f->kind != Kind::file) {
        errno = EINVAL;
        return -1;
    }
    return ::ftruncate(fd, length);
}

int pf_fsync(int fd)
{
    OpenFile* f = open_file(fd);
    if (f && fault("fsync", f->path))
        return -1;
    return ::fsync(fd);
}

namespace {
// Holds one hook; each call to sim_on_rename replaces it, and it is empty until set.
std::function<void(const std::string&, const std::string&)> rename_hook;
}

void sim_on_rename(std::function<void(const std::string& from, const std::string& to)> hook)
{
    rename_hook = std::move(hook);
}

int pf_rename(const char* from, const char* to)
{
    if (fault("rename", from ? from : ""))
        return -1;
    int rc = ::rename(map_path(from).c_str(), map_path(to).c_str());
    // The hook runs only after a successful rename, gets the program's unmapped paths, and leaves
    // errno as it was.
    if (rc == 0 && rename_hook) {
        int saved = errno;
        rename_hook(from, to);
        errno = saved;
    }
    return rc;
}

FILE* pf_fopen(const char* path, const char* mode)
{
    if (fault("open", path ? path : ""))
        return nullptr;
    // The stream is not added to state().files, so no device rules apply to it.
    return ::fopen(map_path(path).c_str(), mode);
}

int pf_lock_file(const char* path)
{
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    if (fault("open", path))
        return -1;
    // A real lock on the root's file: two programs on one root exclude each other.
    const int fd = ::open(map_path(path).c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // Returns the fd that holds the lock. A failed open returns -1 with open's errno; when another
    // holder has the lock, LOCK_NB makes flock fail at once, and the fd is closed with flock's
    // errno kept.
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return fd;
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}

// has_ptr is true even for a null arg, so the watchdog reports EFAULT rather than reading nothing.
int pf_ioctl(int fd, unsigned long request, void* arg) { return do_ioctl(fd, request, arg, 0, true); }

int pf_ioctl_arg(int fd, unsigned long request, unsigned long arg)
{
    // The integer form carries values such as I2C addresses; MTD requests reject it with EFAULT.
    return do_ioctl(fd, request, nullptr, arg, false);
}

// The EnvStore: two redundant copies of the boot loader's environment on flash, one of which is
// kept in memory as the copy in use.
#include "update/env/env.h"
#include "update/env/env_store.h"

#include "boards/board.h"
#include "common/crc32.h"
#include "common/proc_mtd.h"
#include "common/unique_fd.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace {

constexpr uint8_t flag_active = 1;
constexpr uint8_t flag_obsolete = 0;
constexpr uint8_t type_nor = MTD_NORFLASH;
constexpr uint8_t type_nand = MTD_NANDFLASH;

enum class FlagScheme { none = 0, active_obsolete = 1, counter = 2 };

struct EnvDevice {
    char path[32];
    uint32_t offset;  // of the copy in the partition: its first erase block's start
    uint8_t flash_type;
    uint32_t page_size;   // NAND: the device's write size
    uint32_t erase_size;  // the device's erase block
    uint64_t size;        // the device's
};

// What a copy on flash held when we last read or wrote it.
struct CopyState {
    bool good;  // its CRC matched
    uint8_t flag;
    bool certain;  // false after a write that failed once its erase began: anything may be there
};

// How a write of a copy failed: before anything of it was erased, the copy is as it was.
constexpr int write_failed_untouched = -1;
constexpr int write_failed_erased = -2;

// Why a copy that the open could not read is a failed copy; saves need both copies.
const char* const copy_no_room = "has too few good erase blocks in its range";
const char* const copy_unreadable = "cannot be read";

struct EnvStore {
    EnvDevice devices[2];
    int current;
    uint8_t* kept;  // nullptr while no checked copy is in use
    FlagScheme scheme;
    CopyState known[2];
    bool in_sync;
    bool defaulted;  // neither copy was intact: the boot loader's defaults are in use
    bool read[2];    // the open read the copy whole (known[] then tells what it held)
    const char* failed[2];  // why a copy could not be read, or nullptr
};

EnvStore store;

// One buffer per copy while opening (the picked one stays the copy in use), of the board's
// copy size, taken once.
uint8_t* copy_buf[2];

constexpr char default_environment[] =
    "bootcmd=bootp; setenv bootargs root=/dev/nfs nfsroot=${serverip}:${rootpath} "
    "ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm\0"
    "bootdelay=5\0"
    "baudrate=115200\0"
    "\0";
static_assert(sizeof default_environment == 180);

uint32_t copy_size() { return board_description.env_size; }

uint32_t get_le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

bool crc_good(const uint8_t* copy) { return crc32(0, copy + 5, env_data_bytes()) == get_le32(copy); }

void configure_device(EnvDevice& d, const char* path, const BoardEnvCopy& copy)
{
    memset(&d, 0, sizeof d);
    snprintf(d.path, sizeof d.path, "%s", path);
    d.offset = copy.offset;
}

// Moves all count bytes with the given call, going on after short transfers; false when the
// device stops early, with errno telling why (EIO when the device gave no reason).
template <typename Byte, typename Call>
bool transfer_all(int fd, Byte* p, size_t count, Call call)
{
    while (count > 0) {
        ssize_t n = call(fd, p, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        count -= size_t(n);
    }
    return true;
}

bool read_all(int fd, uint8_t* dest, size_t count) { return transfer_all(fd, dest, count, pf_read); }
bool write_all(int fd, const uint8_t* src, size_t count) { return transfer_all(fd, src, count, pf_write); }

// MEMUNLOCK and MEMLOCK, whose results do not matter: NAND has no lock and refuses both (the
// kernel's ENOTSUPP, 524), which must not stay behind in errno for a later report to name.
void lock_request(int fd, unsigned long request, erase_info_user& range)
{
    const int saved = errno;
    pf_ioctl(fd, request, &range);
    errno = saved;
}

int env_block_is_bad(int fd, uint8_t type, uint64_t position)
{
    if (type != type_nand)
        return 0;
    loff_t pos = loff_t(position);
    int r = pf_ioctl(fd, MEMGETBADBLOCK, &pos);
    if (r < 0) {
        perror("Cannot read bad block mark");
        return r;
    }
    return r > 0 ? r : 0;
}

bool blank(const uint8_t* bytes, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i)
        if (bytes[i] != 0xFF)
            return false;
    return true;
}

// Programs len erased bytes from bytes (the device positioned at them). NAND pages that are all
// 0xFF at the end are left out: erased, they read so already, and each would cost a page's
// programming time (a copy's unused rest is such). false after a failed write, errno set.
bool program_erased(const EnvDevice& dev, int fd, const uint8_t* bytes, uint32_t len)
{
    const uint32_t page = dev.page_size;
    if (dev.flash_type == type_nand && page > 0 && len % page == 0)
        while (len > 0 && blank(bytes + len - page, page))
            len -= page;
    return write_all(fd, bytes, len);
}

// What a walk over a copy's blocks does at each: nothing (the place alone), read its part of the
// copy, erase it, or program its part.
enum class Walk { place, read, erase, program };

// The copy's place, as the boot loader finds it (U-Boot's readenv and writeenv): the erase
// blocks from the copy's offset in order, each asked whether it is bad, a bad one passed over,
// the copy's bytes going on in the next good one, while a block starts inside the range (and
// lies inside the device). Does `what` at every good block until the copy is placed, its bytes
// in buf. 0 when the copy is placed; 1 when the range holds too few good blocks (after its
// line); -1 when a query or the block's work failed (after its line).
int walk_copy(const EnvDevice& dev, int fd, Walk what, uint8_t* buf)
{
    const uint64_t block = dev.erase_size, end = uint64_t(dev.offset) + board_env_range(board_description);
    const uint32_t size = copy_size();
    for (uint64_t b = dev.offset, placed = 0; placed < size; b += block) {
        if (block == 0 || dev.offset % block != 0 || b >= end || b + block > dev.size) {
            fprintf(stderr, "Too few good blocks within range\n");
            return 1;
        }
        const int bad = env_block_is_bad(fd, dev.flash_type, b);
        if (bad < 0)
            return -1;
        if (bad)
            continue;
        const uint32_t len = size - placed < block ? uint32_t(size - placed) : uint32_t(block);
        erase_info_user range{uint32_t(b), dev.erase_size};
        const char* failed = nullptr;
        if (what != Walk::place && what != Walk::erase && pf_lseek(fd, off_t(b), SEEK_SET) < 0)
            failed = "Seek";
        else if (what == Walk::read && !read_all(fd, buf + placed, len))
            failed = "Read";
        else if (what == Walk::erase && (lock_request(fd, MEMUNLOCK, range), pf_ioctl(fd, MEMERASE, &range) != 0))
            failed = "MTD erase";
        else if (what == Walk::program && !program_erased(dev, fd, buf + placed, len))
            failed = "Write";
        if (failed) {
            fprintf(stderr, "%s error on %s: %s\n", failed, dev.path, strerror(errno));
            return -1;
        }
        if (what == Walk::program)
            lock_request(fd, MEMLOCK, range);
        placed += len;
    }
    return 0;
}

// Writes the copy into its place, as the boot loader does: its erase blocks erased, then each
// programmed with its part of the copy. Nothing outside those blocks is touched; a copy without
// its place is written nowhere. 0, write_failed_untouched or write_failed_erased (once an erase
// was asked for, a failure leaves the copy in no known state).
int env_range_write(int d, int fd, uint8_t* src)
{
    const EnvDevice& dev = store.devices[d];
    if (walk_copy(dev, fd, Walk::place, src) != 0)
        return write_failed_untouched;
    return walk_copy(dev, fd, Walk::erase, src) == 0 && walk_copy(dev, fd, Walk::program, src) == 0
               ? 0
               : write_failed_erased;
}

int env_mark_obsolete(int d, int fd, uint64_t position)
{
    off_t r = pf_lseek(fd, off_t(position), SEEK_SET);
    if (r < 0) {
        fprintf(stderr, "Cannot seek to set the flag on %s \n", store.devices[d].path);
        return int(r);
    }
    const uint8_t obsolete = flag_obsolete;
    ssize_t w = pf_write(fd, &obsolete, 1);
    if (w < 0)
        perror("Could not set obsolete flag");
    return int(w);
}

// Reads copy d whole into dest and learns the device's flash type and geometry. 0, or after its
// report read_no_room (too few good blocks in its range) or -1 (any other failure).
constexpr int read_no_room = -2;
int env_copy_read(int d, int fd, uint8_t* dest)
{
    mtd_info_user info{};
    if (pf_ioctl(fd, MEMGETINFO, &info) != 0) {
        perror("Cannot get MTD information");
        return -1;
    }
    if (info.type != type_nor && info.type != type_nand) {
        fprintf(stderr, "Unsupported flash type %u\n", unsigned(info.type));
        return -1;
    }
    EnvDevice& dev = store.devices[d];
    dev.flash_type = info.type;
    dev.page_size = info.writesize;
    dev.erase_size = info.erasesize;
    dev.size = info.size;
    const int r = walk_copy(dev, fd, Walk::read, dest);
    return r == 0 ? 0 : r == 1 ? read_no_room : -1;
}

// The buffer that is not the kept copy: free once the store is open.
uint8_t* spare_buffer() { return copy_buf[store.kept == copy_buf[0] ? 1 : 0]; }

// Reads copy d from flash again and records what it holds. false when it cannot be read.
bool env_copy_refresh(int d, int fd)
{
    uint8_t* buf = spare_buffer();
    if (env_copy_read(d, fd, buf) != 0)
        return false;
    store.known[d] = {crc_good(buf), buf[4], true};
    return true;
}

// The flag byte of the next copy written: active on NOR, the counter one up on NAND.
uint8_t next_flag()
{
    return store.scheme == FlagScheme::active_obsolete ? flag_active : uint8_t(store.kept[4] + 1);
}

// Writes the kept copy with the given flag byte to copy target; on NOR the copy in use is then
// marked obsolete unless keep_current_active. 0, write_failed_untouched or write_failed_erased.
int env_copy_write(int current_fd, int target_fd, int target, uint8_t flag, bool keep_current_active = false)
{
    store.kept[4] = flag;
    const int r = env_range_write(target, target_fd, store.kept);
    if (r < 0) {
        if (r == write_failed_erased)
            store.known[target].certain = false;
        return r;
    }
    store.known[target] = {true, flag, true};
    if (store.scheme == FlagScheme::active_obsolete && !keep_current_active) {
        env_mark_obsolete(store.current, current_fd, store.devices[store.current].offset + 4);
        store.known[store.current].flag = flag_obsolete;
    }
    return 0;
}

int pick_copy(bool good0, uint8_t flag0, bool good1, uint8_t flag1)
{
    if (good0 && !good1)
        return 0;
    if (!good0 && good1)
        return 1;
    if (store.scheme == FlagScheme::active_obsolete) {
        if (flag0 == flag_active && flag1 == flag_obsolete)
            return 0;
        if (flag0 == flag_obsolete && flag1 == flag_active)
            return 1;
        if (flag0 == flag1)
            return 0;
        if (flag0 == 0xFF)
            return 0;
        if (flag1 == 0xFF)
            return 1;
        return 0;
    }
    // At the wrap 0 is newer than 0xFF, in either copy, as the boot loader takes it: it saves
    // one copy at every counted boot, so its copy must win over ours when the counter wraps.
    if (flag0 == 0 && flag1 == 0xFF)
        return 0;
    if ((flag0 == 0xFF && flag1 == 0) || flag1 > flag0)
        return 1;
    return 0;
}

// The first flag from preferred on (counting up) with which the copy in use is picked over the
// other copy as it is on flash; -1 when there is none.
int flag_over_other(uint8_t preferred)
{
    const CopyState other = store.known[1 - store.current];
    for (int step = 0; step < 256; ++step) {
        const uint8_t flag = uint8_t(preferred + step);
        const bool picked = store.current == 0 ? pick_copy(true, flag, other.good, other.flag) == 0
                                               : pick_copy(other.good, other.flag, true, flag) == 1;
        if (picked)
            return flag;
    }
    return -1;
}

// Writes the kept copy to the other copy, then to the copy in use, never erasing the last valid
// copy: ENV_SAVED, ENV_SAVED_IN_USE or ENV_NOT_SAVED.
int env_copies_write(int fd, int tfd)
{
    const int target = 1 - store.current;
    const int r = env_copy_write(fd, tfd, target, next_flag());
    if (r == 0)
        return env_copy_write(fd, fd, store.current, next_flag()) == 0 ? ENV_SAVED : ENV_NOT_SAVED;
    // The failure has printed its own messages. Once the other copy's erase began, the copy in
    // use may be the only valid one left: it is not touched.
    if (r == write_failed_erased)
        return ENV_NOT_SAVED;
    // The other copy is as it was, but what we knew of it may be out of date (an earlier write
    // may have programmed it whole and still failed); when it cannot be read, only a certain
    // knowledge will do.
    env_copy_refresh(target, tfd);
    const CopyState other = store.known[target], mine = store.known[store.current];
    if (!other.certain)
        return ENV_NOT_SAVED;
    if (!other.good) {
        // No valid copy beside it: rewriting a valid copy in use could leave none.
        if (!mine.certain || mine.good)
            return ENV_NOT_SAVED;
        return env_copy_write(fd, fd, store.current, next_flag(), true) == 0 ? ENV_SAVED_IN_USE : ENV_NOT_SAVED;
    }
    // The copy in use gets a flag that the pick rules (the boot loader's too) take over the
    // other copy, so the next start finds the newest data even once the counter wraps.
    const int flag = flag_over_other(next_flag());
    if (flag < 0)
        return ENV_NOT_SAVED;
    return env_copy_write(fd, fd, store.current, uint8_t(flag), true) == 0 ? ENV_SAVED_IN_USE : ENV_NOT_SAVED;
}

// Opens the copy in use's device and reads it into dest, or (dest == nullptr) saves the kept
// copy to both copies. 0 (or a save's ENV_ code), or -1.
int env_device_access(uint8_t* dest)
{
    const bool write_mode = dest == nullptr;
    const EnvDevice& cur = store.devices[store.current];
    UniqueFd fd(pf_open(cur.path, (write_mode ? O_RDWR : O_RDONLY) | O_CLOEXEC));
    if (!fd.ok()) {
        fprintf(stderr, "Can't open %s: %s\n", cur.path, strerror(errno));
        return -1;
    }
    int result;
    if (!write_mode) {
        result = env_copy_read(store.current, fd.get(), dest);
    } else {
        const EnvDevice& other = store.devices[1 - store.current];
        UniqueFd tfd(pf_open(other.path, O_RDWR | O_CLOEXEC));
        if (!tfd.ok()) {
            fprintf(stderr, "Can't open %s: %s\n", other.path, strerror(errno));
            result = ENV_NOT_SAVED;
        } else {
            result = env_copies_write(fd.get(), tfd.get());
            if (tfd.close() != 0) {
                fprintf(stderr, "I/O error on %s: %s\n", other.path, strerror(errno));
                result = ENV_NOT_SAVED;
            }
        }
        store.in_sync = result == ENV_SAVED;
        if (result == ENV_SAVED_IN_USE)
            fprintf(stderr, "Warning: environment copy %s not written, only %s holds the change\n", other.path,
                    cur.path);
    }
    if (fd.close() != 0) {
        fprintf(stderr, "I/O error on %s: %s\n", cur.path, strerror(errno));
        return -1;
    }
    return result;
}

}  // namespace

int env_store_open()
{
    store.kept = nullptr;
    store.in_sync = false;
    store.defaulted = false;
    store.scheme = FlagScheme::none;
    store.read[0] = store.read[1] = false;
    store.failed[0] = store.failed[1] = nullptr;
    // Only the devices /proc/mtd names are the copies': whatever else is mtd1 or mtd2 may be
    // the boot loader itself.
    for (int d = 0; d < 2; ++d) {
        const BoardEnvCopy& copy = board_description.env[d];
        char dev[sizeof store.devices[d].path];
        const MtdLookup found = mtd_find(copy.partition, dev, sizeof dev);
        if (found != MtdLookup::found) {
            mtd_lookup_report(copy.partition, found);
            return -1;
        }
        configure_device(store.devices[d], dev, copy);
    }
    for (const EnvDevice& d : store.devices) {
        struct stat st;
        if (pf_stat(d.path, &st) != 0) {
            fprintf(stderr, "Cannot access MTD device %s: %s\n", d.path, strerror(errno));
            return -1;
        }
    }

    const uint32_t size = copy_size();
    for (int d = 0; d < 2; ++d) {
        if (!copy_buf[d] && !(copy_buf[d] = static_cast<uint8_t*>(malloc(size)))) {
            fprintf(stderr, "Not enough memory for environment (%ld bytes)\n", long(size));
            return -1;
        }
        // A copy that cannot be read is one failed copy: the other, if intact, is in use.
        memset(copy_buf[d], 0, size);
        store.current = d;
        const int r = env_device_access(copy_buf[d]);
        store.read[d] = r == 0;
        store.failed[d] = r == 0 ? nullptr : r == read_no_room ? copy_no_room : copy_unreadable;
        store.known[d] = {store.read[d] && crc_good(copy_buf[d]), copy_buf[d][4], store.read[d]};
    }
    if (!store.read[0] && !store.read[1])
        return -1;
    const uint8_t t0 = store.read[0] ? store.devices[0].flash_type : store.devices[1].flash_type;
    const uint8_t t1 = store.read[1] ? store.devices[1].flash_type : t0;
    if (t0 == type_nor && t1 == type_nor) {
        store.scheme = FlagScheme::active_obsolete;
    } else if (t0 == type_nand && t1 == type_nand) {
        store.scheme = FlagScheme::counter;
    } else {
        fprintf(stderr, "Incompatible flash types!\n");
        return -1;
    }
    const bool good0 = store.known[0].good, good1 = store.known[1].good;
    if (!good0 && !good1) {
        fprintf(stderr, "Warning: Bad CRC, using default environment\n");
        store.current = store.read[0] ? 0 : 1;
        memcpy(copy_buf[store.current] + 5, default_environment, sizeof default_environment);
        store.defaulted = true;
    } else {
        store.current = pick_copy(good0, store.known[0].flag, good1, store.known[1].flag);
        // A list without its terminator is never taken as held: every definition must report it.
        const uint8_t* data = copy_buf[0] + 5;
        store.in_sync = good0 && good1 && memcmp(data, copy_buf[1] + 5, env_data_bytes()) == 0 &&
                        (data[0] == 0 || memmem(data, env_data_bytes(), "\0\0", 2) != nullptr);
    }
    store.kept = copy_buf[store.current];
    return 0;
}

int env_store_save()
{
    if (!store.kept) {
        fprintf(stderr, "Error: environment not available\n");
        return -1;
    }
    // A save needs both copies: with one failed, the next boot could find the other's old data.
    for (int d = 0; d < 2; ++d)
        if (store.failed[d]) {
            fprintf(stderr, "Error: environment copy in %s (%s) %s: nothing saved\n", board_description.env[d].partition,
                    store.devices[d].path, store.failed[d]);
            return ENV_NOT_SAVED;
        }
    return env_device_access(nullptr);
}

int env_store_sync()
{
    if (!store.kept) {
        fprintf(stderr, "Error: environment not available\n");
        return -1;
    }
    // Both copies held it when they were read or last saved, and nothing changed since.
    if (store.in_sync)
        return 0;
    put_le32(store.kept, crc32(0, store.kept + 5, env_data_bytes()));
    int stale = -1;
    for (int d = 0; d < 2 && stale < 0; ++d) {
        UniqueFd fd(pf_open(store.devices[d].path, O_RDONLY | O_CLOEXEC));
        const bool read = fd.ok() && env_copy_refresh(d, fd.get());
        // A copy the boot loader would not take cannot start the wrong bank.
        if (!read || (store.known[d].good && memcmp(spare_buffer() + 5, store.kept + 5, env_data_bytes()) != 0))
            stale = d;
    }
    if (stale < 0 || env_store_save() == ENV_SAVED)
        return 0;
    fprintf(stderr, "Error: environment copy %s does not hold the current environment\n", store.devices[stale].path);
    return -1;
}

int env_store_release()
{
    store.kept = nullptr;
    return 0;
}

bool env_store_in_sync() { return store.kept && store.in_sync; }

bool env_store_read_from_flash() { return store.kept && !store.defaulted; }

bool env_store_defaulted() { return store.kept && store.defaulted; }

uint32_t env_data_bytes() { return copy_size() - 5; }

uint32_t env_store_used()
{
    const char* data = env_store_data();
    if (!data)
        return 0;
    const char* end = static_cast<const char*>(memmem(data, env_data_bytes(), "\0\0", 2));
    return data[0] == '\0' ? 2 : end ? uint32_t(end - data) + 2 : env_data_bytes();
}

int env_store_health(EnvCopyHealth out[2])
{
    int intact = 0;
    for (int d = 0; d < 2; ++d) {
        EnvCopyHealth& h = out[d];
        memset(&h, 0, sizeof h);
        const BoardEnvCopy& copy = board_description.env[d];
        h.found = mtd_find(copy.partition, h.path, sizeof h.path) == MtdLookup::found;
        h.bad_blocks = -1;
        if (!h.found) {
            h.path[0] = '\0';
            continue;
        }
        // The erase blocks of the copy's range inside its partition, asked without a word.
        UniqueFd fd(pf_open(h.path, O_RDONLY | O_CLOEXEC));
        mtd_info_user info{};
        if (fd.ok() && pf_ioctl(fd.get(), MEMGETINFO, &info) == 0 && info.erasesize > 0) {
            const uint64_t block = info.erasesize, end = uint64_t(copy.offset) + board_env_range(board_description);
            h.erase_size = info.erasesize;
            h.blocks_needed = int((copy_size() + block - 1) / block);
            h.bad_blocks = 0;
            for (uint64_t b = copy.offset - copy.offset % block; b < end && b + block <= info.size; b += block) {
                loff_t pos = loff_t(b);
                const int r = info.type == type_nand ? pf_ioctl(fd.get(), MEMGETBADBLOCK, &pos) : 0;
                if (r < 0) {
                    h.bad_blocks = -1;
                    break;
                }
                h.bad_blocks += r > 0 ? 1 : 0;
                ++h.blocks_in_range;
            }
        }
        h.readable = store.read[d];
        h.failed = store.failed[d];
        h.crc_good = h.readable && store.known[d].good;
        h.flag = h.readable ? store.known[d].flag : 0;
        h.in_use = store.kept && !store.defaulted && store.current == d;
        intact += h.crc_good ? 1 : 0;
    }
    return intact;
}

void env_store_changed() { store.in_sync = false; }

char* env_store_data() { return store.kept ? reinterpret_cast<char*>(store.kept + 5) : nullptr; }

void env_store_set_crc(uint32_t crc)
{
    if (store.kept)
        put_le32(store.kept, crc);
}

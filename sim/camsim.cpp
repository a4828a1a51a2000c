// camsim: making a factory-fresh camera, and the flash counters.
#include "sim/internal.h"
#include "sim/sim.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace sim;

namespace {

// One flash partition, with its full size and the reduced size used when camsim_init is called
// with small set.
struct Part {
    const char* name;
    uint64_t size;
    uint64_t small_size;
};

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
// The order here gives the mtd numbers, and the partitions lie back to back on one chip in this
// order, so reordering moves every later device's offset.
constexpr Part layout[] = {
    {"uboot", 1 * MiB, 1 * MiB}, {"env1", 512 * KiB, 512 * KiB}, {"env2", 512 * KiB, 512 * KiB},
    {"ker1", 8 * MiB, 1 * MiB},    {"ker2", 8 * MiB, 1 * MiB},     {"fs1", 40 * MiB, 2 * MiB},
    {"fs2", 40 * MiB, 2 * MiB},    {"cfg", 4 * MiB, 256 * KiB},    {"oem", 4 * MiB, 256 * KiB},
    {"rsd", 4 * MiB, 256 * KiB},   {"lorawanns", 1 * MiB, 256 * KiB},
};

// The factory firmware of bank 1 and its boot loader: version 1.7.0.73 of 2021-03-15.
constexpr uint32_t factory_version = 0x01070049;
constexpr uint32_t factory_date = 0x07e5030f;
// Exactly 32 characters, so the 32-byte copy into the EEPROM image leaves out the terminating NUL.
constexpr char product_code[] = "QVZ27R0807TA502G0100P77770000000";
// Names the /proc/<pid> directory that camsim_init creates and is also written to /tmp/qvserver.
constexpr char qvserver_pid[] = "321";
// A kernel whose SHA-256 is its generic C code, as on a SoC without a faster one.
constexpr char generic_crypto[] =
    "name         : sha256\n"
    "driver       : sha256-generic\n"
    "module       : kernel\n"
    "priority     : 100\n"
    "refcnt       : 1\n"
    "selftest     : passed\n"
    "internal     : no\n"
    "type         : shash\n"
    "blocksize    : 64\n"
    "digestsize   : 32\n"
    "\n";

// Creates each prefix that ends just before a slash, then the whole path; a prefix that already
// exists is accepted. For "/a/b" it makes "/a", then "/a/b". An empty path creates nothing and
// returns true.
bool make_dirs(const std::string& path)
{
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string prefix = path.substr(0, i);
            if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

// Deterministic firmware bytes: the same camera every time.
std::vector<uint8_t> firmware(const char* name, uint64_t size)
{
    // The name is hashed into the seed, so each partition gets its own bytes, and a xorshift step
    // produces 8 bytes at a time. The last piece is cut short: a size of 12 writes 8 bytes, then
    // 4.
    std::vector<uint8_t> data(size);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (const char* p = name; *p; ++p)
        x = (x ^ static_cast<uint8_t>(*p)) * 0x100000001B3ull;
    for (uint64_t i = 0; i < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(data.data() + i, &x, std::min<uint64_t>(8, size - i));
    }
    char tag[64];
    int n = snprintf(tag, sizeof(tag), "factory %s 1.7.0.73", name);
    // The tag is copied without its NUL over the start of the random bytes.
    memcpy(data.data(), tag, static_cast<size_t>(n));
    return data;
}

// One firmware-record value of the boot environment, tab separated with a trailing space; an empty
// bank uses zero version, size and date.
std::string record(const char* name, uint32_t ver, uint32_t size, uint32_t date)
{
    char text[128];
    snprintf(text, sizeof(text), "name:%s\tver:0x%08x\tsize:%u\tdate:0x%08x ", name, ver, size, date);
    return text;
}

std::string size_text(uint64_t size)
{
    // Whole mebibytes print as "8M", anything else in kibibytes, as "512K" for the environment
    // partitions.
    return size % MiB == 0 ? std::to_string(size / MiB) + "M" : std::to_string(size / KiB) + "K";
}

// The programmed bitmap's bits (one a sub-page) for `bytes` bytes of a device from `at`.
void mark_programmed(std::vector<uint8_t>& map, uint64_t at, uint64_t bytes, uint32_t page)
{
    const uint32_t sub = subpage_size(page);
    // Covers sub-pages from at/sub up to the one holding the last byte, so a partly written
    // sub-page counts. With sub 512, at 0 and 1000 bytes, bits 0 and 1 are set. With at 0 and 0
    // bytes, none are set.
    for (uint64_t p = at / sub; p < (at + bytes + sub - 1) / sub; ++p)
        map[p / 8] |= static_cast<uint8_t>(1u << (p % 8));
}

int fail(const std::string& what)
{
    // Reads errno, so it must be called before anything else can change it. The -1 lets callers
    // return it directly.
    fprintf(stderr, "camsim: %s: %s\n", what.c_str(), strerror(errno));
    return -1;
}

}  // namespace

// Builds a fresh camera under root_arg: it checks the geometry, creates the directory tree, clears
// earlier simulator state, writes the flash descriptions, fills each mtd device image, and writes
// the remaining device and /proc files. It returns 0 on success and -1 after the first failure,
// leaving whatever was already written.
int camsim_init(const std::string& root_arg, bool small, const CamsimGeometry& geometry, const BootEnvLayout& env)
{
    const uint32_t page = geometry.page, oob = geometry.oob, block = geometry.block;
    // The environment partitions take geometry.env_partition when it is nonzero, whatever small
    // says.
    auto size_of = [&](const Part& part) {
        const bool environment = strcmp(part.name, "env1") == 0 || strcmp(part.name, "env2") == 0;
        return environment && geometry.env_partition ? geometry.env_partition : small ? part.small_size : part.size;
    };
    // Every partition whole erase blocks of whole pages, as flash.conf requires.
    for (const Part& part : layout)
        if (page == 0 || block == 0 || block % page != 0 || size_of(part) % block != 0) {
            fprintf(stderr, "camsim: pages of %u bytes in erase blocks of %u bytes do not divide %s\n", page, block,
                    part.name);
            return -1;
        }
    std::string root = root_arg;
    // Strips trailing slashes so that appended paths have a single separator. A root of "/" alone
    // is kept.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    // The empty entry creates root itself.
    for (const char* dir : {"", "/dev", "/dev/shm", "/proc", "/sim", "/tmp", "/mnt/nand", "/opt/app/libs"})
        if (!make_dirs(root + dir))
            return fail(root + dir);
    // Leftovers of an earlier life of this camera.
    for (const char* name : {"counters", "shell.log", "watchdog.log", "syslog", "faults", "signals", "pid"})
        ::unlink((root + "/sim/" + name).c_str());
    // Every pages.mtd bitmap is matched by prefix, so bitmaps of devices beyond the current layout
    // are removed too.
    if (DIR* dir = ::opendir((root + "/sim").c_str())) {
        while (dirent* e = ::readdir(dir))
            if (strncmp(e->d_name, "pages.mtd", 9) == 0)
                ::unlink((root + "/sim/" + e->d_name).c_str());
        ::closedir(dir);
    }

    std::string conf = "# mtdN NAME SIZE ERASESIZE WRITESIZE OOBSIZE TYPE [bad=I,J,...]\n";
    std::string proc_mtd = "dev:    size   erasesize  name\n";
    std::string mtdparts = "mtdparts=hinand:";
    uint64_t sizes[std::size(layout)];
    // One pass builds flash.conf, /proc/mtd and the kernel's mtdparts, so the three always agree.
    // Full sizes give "mtdparts=hinand:1M(uboot),512K(env1),512K(env2),8M(ker1),...".
    for (size_t i = 0; i < std::size(layout); ++i) {
        sizes[i] = size_of(layout[i]);
        char line[160];
        snprintf(line, sizeof(line), "mtd%zu %s 0x%" PRIx64 " 0x%x %u %u nand\n", i, layout[i].name, sizes[i], block,
                 page, oob);
        conf += line;
        snprintf(line, sizeof(line), "mtd%zu: %08" PRIx64 " %08x \"%s\"\n", i, sizes[i], block, layout[i].name);
        proc_mtd += line;
        mtdparts += (i ? "," : "") + size_text(sizes[i]) + "(" + layout[i].name + ")";
    }
    if (!write_file(root + "/flash.conf", conf) || !write_file(root + "/proc/mtd", proc_mtd))
        return fail(root);

    // Factory firmware: boot loader, and bank 1's kernel and root filesystem.
    const uint32_t uboot_size = static_cast<uint32_t>(small ? 128 * KiB : 256 * KiB);
    // The images are smaller than their partitions, and the remainder stays erased.
    const uint32_t ker_size = static_cast<uint32_t>(small ? 512 * KiB : 2 * MiB);
    const uint32_t fs_size = static_cast<uint32_t>(small ? 1 * MiB : 16 * MiB);
    // The read length equals the ker1 partition size: 1 MiB when small, 8 MiB otherwise.
    const std::string ker_len = small ? "0x100000" : "0x800000";
    const std::string bootargs = "mem=64M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs rw " +
                                 mtdparts;
    std::vector<std::string> vars = {
        "bootargs=" + bootargs,
        "bootcmd=nand read 0x42000000 ker1 " + ker_len + "; bootm 0x42000000",
        "bootdelay=1",
        "baudrate=115200",
        "bootfile=uImage",
        "ethaddr=00:1c:27:5a:3e:11",
        "ipaddr=192.168.1.88",
        "serverip=192.168.1.100",
        "gateway=192.168.1.1",
        "netmask=255.255.255.0",
        "sn=QV21031500017",
        "stdin=serial",
        "stdout=serial",
        "stderr=serial",
        "uboot=" + record("uboot", factory_version, uboot_size, factory_date),
        "ker1=" + record("ker1", factory_version, ker_size, factory_date),
        "ker2=" + record("ker2", 0, 0, 0),
        "fs1=" + record("fs1", factory_version, fs_size, factory_date),
        "fs2=" + record("fs2", 0, 0, 0),
    };
    // Saved once: the copy in use (0) carries the higher counter.
    std::vector<uint8_t> copies[2];
    boot_env_copy(vars, 2, copies[0], env.size);
    boot_env_copy(vars, 1, copies[1], env.size);

    // Every device is first filled with 0xFF in chunks of up to 1 MiB, so fs1 at full size takes
    // 40 writes and a 512 KiB partition one short write.
    std::vector<uint8_t> erased(MiB, 0xFF);
    // Each device's offset is written before its size is added, so mtd0 sits at 0, env1 at 1 MiB
    // and env2 at 1.5 MiB.
    uint64_t chip_offset = 0;  // the partitions follow each other on one chip
    for (size_t i = 0; i < std::size(layout); ++i) {
        const std::string sys = root + "/sys/class/mtd/mtd" + std::to_string(i);
        if (!make_dirs(sys) || !write_file(sys + "/offset", std::to_string(chip_offset) + "\n"))
            return fail(sys);
        chip_offset += sizes[i];
        std::string path = root + "/dev/mtd" + std::to_string(i);
        // O_TRUNC discards any earlier image before the erased fill.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return fail(path);
        bool ok = true;
        for (uint64_t at = 0; ok && at < sizes[i]; at += erased.size())
            ok = write_all(fd, erased.data(), std::min<uint64_t>(erased.size(), sizes[i] - at), static_cast<off_t>(at));
        std::vector<uint8_t> data;
        std::string name = layout[i].name;
        // Each piece is an offset and a length within the device, consumed from data in order.
        std::vector<std::pair<uint64_t, uint64_t>> place = {{0, 0}};  // where data goes, in pieces
        if (name == "uboot")
            data = firmware("uboot", uboot_size);
        else if (name == "ker1")
            data = firmware("ker1", ker_size);
        else if (name == "fs1")
            data = firmware("fs1", fs_size);
        if (name == "env1" || name == "env2") {
            // Where the boot loader keeps the copy (no block is bad yet).
            const int c = name == "env1" ? 0 : 1;
            // Only size and erase size are set, since boot_env_place works from these and the
            // environment layout. An empty result means the copy does not fit.
            MtdDev d;
            d.size = sizes[i];
            d.erasesize = block;
            place = boot_env_place(d, env, c);
            if (place.empty()) {
                fprintf(stderr, "camsim: %s holds no environment copy of %" PRIu64 " bytes at 0x%" PRIx64 "\n",
                        name.c_str(), env.size, env.offset[c]);
                ::close(fd);
                return -1;
            }
            data = copies[c];
        } else {
            // Partitions without firmware keep a length of zero, so nothing is written or marked
            // for them.
            place[0].second = data.size();
        }
        // One bit per sub-page, rounded up to whole bytes.
        std::vector<uint8_t> map((sizes[i] / subpage_size(page) + 7) / 8, 0);
        // Running offset into data across the pieces, so an environment copy split over several
        // pieces is written contiguously from its buffer.
        uint64_t done = 0;
        for (const auto& [at, len] : place) {
            if (ok && len > 0)
                ok = write_all(fd, data.data() + done, len, static_cast<off_t>(at));
            // Pages the factory programmed.
            mark_programmed(map, at, len, page);
            done += len;
        }
        if (::close(fd) != 0 || !ok)
            return fail(path);
        // The bitmap is stored as raw bytes, one file per device.
        if (!write_file(root + "/sim/pages.mtd" + std::to_string(i), std::string(map.begin(), map.end())))
            return fail(root + "/sim");
    }

    // An erased 256-byte EEPROM with the product code at its start.
    std::string eeprom(256, '\xFF');
    memcpy(eeprom.data(), product_code, 32);
    std::string proc_pid = root + "/proc/" + qvserver_pid;
    // The process command line is 18 bytes so that it keeps its terminating NUL, as /proc cmdline
    // files end.
    bool ok = write_file(root + "/proc/cmdline", bootargs + "\n") && write_file(root + "/dev/i2c-3", eeprom) &&
              write_file(root + "/dev/watchdog", "") && write_file(root + "/dev/mem", "") &&
              write_file(root + "/sim/mdio", "0x001c\n") && write_file(root + "/tmp/sensor_type", "imx327\n") &&
              write_file(root + "/tmp/codec_type", "codec_internal\n") &&
              write_file(root + "/tmp/qvserver", std::string(qvserver_pid) + "\n") && make_dirs(proc_pid) &&
              write_file(proc_pid + "/cmdline", std::string("/opt/app/qvserver\0", 18)) &&
              write_file(root + "/proc/uptime", "86.42 160.11\n") && write_file(root + "/proc/crypto", generic_crypto);
    return ok ? 0 : fail(root);
}

// Fills all from the counters file, with zeros for a missing file or for any part a short file
// lacks. It returns whether the file could be opened, and fills all and syncs either way.
bool sim::read_counters(const std::string& root, Counters (&all)[max_mtd], uint64_t* syncs)
{
    CounterFile file = {};
    int fd = ::open((root + "/sim/counters").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = ::pread(fd, &file, sizeof(file), 0);
        (void)n;  // a short file leaves the rest at zero
        ::close(fd);
    }
    std::copy(std::begin(file.mtd), std::end(file.mtd), all);
    if (syncs)
        *syncs = file.syncs;
    return fd >= 0;
}

// Prints each device listed in flash.conf with its counters, indexed by device number. It returns
// 2 when flash.conf lists no devices. A missing counters file prints zeros.
int camsim_stats(const std::string& root)
{
    std::vector<MtdDev> mtds = load_flash_conf(root);
    if (mtds.empty()) {
        fprintf(stderr, "camsim: %s/flash.conf lists no devices\n", root.c_str());
        return 2;
    }
    Counters all[max_mtd];
    uint64_t syncs = 0;
    read_counters(root, all, &syncs);
    for (const auto& d : mtds) {
        const Counters& c = all[d.number];
        printf("mtd%d %s erased=%" PRIu64 " programmed=%" PRIu64 " read=%" PRIu64
               " program_without_erase=%" PRIu64 " bad_block_writes=%" PRIu64 "\n",
               d.number, d.name.c_str(), c.erased, c.programmed, c.read, c.reprogrammed, c.bad_writes);
    }
    // The sync count is read from the same counters file.
    printf("sync calls=%" PRIu64 "\n", syncs);
    return 0;
}

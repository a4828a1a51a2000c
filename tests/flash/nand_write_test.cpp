// The NAND writer on devices the test lays out: layout on flash, bad blocks, refusals, faults.
#include "tests/flash/flash_fixture.h"
#include "platform/platform.h"
#include "update/flash/flash.h"

#include <dirent.h>
#include <string>
#include <vector>

using namespace flashtest;

namespace {

// Page size of mtd0 unless a test passes another.
constexpr uint32_t PAGE = 2048;
// Four pages per erase block, 8192 bytes, so bad block n is reported at hex n * 0x2000; block 3,
// for example, is at 6000.
constexpr uint32_t BLOCK = 4 * PAGE;
// 32 pages make 8 blocks and a 65536-byte device.
constexpr uint32_t PAGES = 32;
// 2085 is not a multiple of the page size, so the writer has to read the component from an
// unaligned file offset.
constexpr uint32_t IMAGE_LEAD = 2048 + 37;  // where the component starts in the image
// This value is neither the erased value 0xFF nor the padding, so any page the writer erased or
// wrote differs from it.
constexpr char UNTOUCHED = char(0xA5);

// The simulated platform loads the camera at its first call; do that before counting descriptors.
void warm_up()
{
    struct stat st;
    // Only the side effect of the call matters; the stat result is not used.
    pf_stat("/flash.conf", &st);
}

// Counts the entries of /proc/self/fd, which include "." and ".." and the descriptor of the
// listing itself. Those add the same amount every time, so only differences between two counts
// mean anything.
int open_descriptors()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// Each test lays out mtd0 with device(), writes an image with image(), builds a job with job(),
// and calls the writer directly in this process.
class NandWrite : public SimCamera {
protected:
    // mtd0: 8 erase blocks of 4 pages, filled with a pattern an erase or a write would change.
    void device(const std::string& bad = "", uint32_t page = PAGE, uint32_t oob = 64, uint32_t block = BLOCK,
                uint32_t pages = PAGES, const std::string& type = "nand")
    {
        // One line of the simulated flash config: partition mtd0 named data, device size (pages *
        // page, 65536 by default), then block, page and spare sizes, type, and the optional
        // bad-block list.
        qvtest::write_file(dir / "flash.conf", "# test device\nmtd0 data " + std::to_string(pages * page) + " " +
                                                   std::to_string(block) + " " + std::to_string(page) + " " +
                                                   std::to_string(oob) + " " + type +
                                                   (bad.empty() ? "" : " bad=" + bad) + "\n");
        // Every byte starts as UNTOUCHED, and sim_reset follows so the new layout takes effect.
        qvtest::write_file(dev_file(0), std::string(pages * page, UNTOUCHED));
        sim_reset();
    }

    // The image: a lead-in, then `stored` bytes of the component's data.
    std::string image(const std::string& payload, size_t stored)
    {
        // stored can be smaller than payload.size(), which gives an image that ends before the
        // job's size.
        qvtest::write_file(dir / "dev/shm/img", std::string(IMAGE_LEAD, 'H') + payload.substr(0, stored));
        return "/dev/shm/img";
    }

    // No version or date is set, since these tests look only at what reaches the flash, not at
    // records.
    static WriteJob job(uint32_t size, int pad)
    {
        WriteJob j{};
        snprintf(j.dev, sizeof j.dev, "/dev/mtd0");
        snprintf(j.name, sizeof j.name, "ker2");
        j.offset = IMAGE_LEAD;
        j.size = size;
        j.pad = pad;
        return j;
    }
};

// What mtd0 should hold, page by page: '#' untouched, '.' erased, a digit or letter the data
// page of that number (0-9, then a-z), its tail padded with 0xFF when the data ends in it.
std::string expected_flash(const std::string& map, const std::string& payload, uint32_t page = PAGE)
{
    std::string out;
    for (char c : map) {
        if (c == '#') {
            out += std::string(page, UNTOUCHED);
        } else if (c == '.') {
            out += std::string(page, char(0xFF));
        } else {
            // Digits give pages 0 to 9 and letters from 'a' give 10 onwards, so 'v' is page 31,
            // the last of 32.
            size_t k = c <= '9' ? c - '0' : c - 'a' + 10;
            std::string data = payload.substr(k * page, page);
            // On the last, short page substr returns fewer bytes and the rest of the page becomes
            // 0xFF. With 5 * PAGE + 100 bytes, page 5 holds 100 data bytes and 1948 bytes of 0xFF.
            out += data + std::string(page - data.size(), char(0xFF));
        }
    }
    return out;
}

struct Case {
    const char* what;
    const char* bad;
    uint32_t size;
    int pad;
    long stored;  // bytes of data the image holds; -1: all of size
    int rc;
    std::string err;
    std::string map;  // 32 pages, see expected_flash
};

// Every page erased: the writer erases the whole device even when it has nothing to write.
const std::string ALL_ERASED(32, '.');
// No page touched: these refusals come before the erase.
const std::string UNTOUCHED_MAP(32, '#');

// With block 3 bad, only 28 good pages remain for 32 pages of data. Pages 0 to r are written and
// the writer fails with 11. With block 7 bad, the same 28 pages fit before it, and the next
// bad-block query, at the device end 0x10000, fails with 8. 33 pages (67584 bytes) exceed 65536
// and are refused with 7 before any erase.
const std::vector<Case> cases{
    {"whole pages", "", 5 * PAGE, 1, -1, 0, "", "01234" + std::string(27, '.')},
    {"short last page padded", "", 5 * PAGE + 100, 1, -1, 0, "", "012345" + std::string(26, '.')},
    {"short last page refused without pad", "", 5 * PAGE + 100, 0, -1, 6, "file is not page aligned.\n",
     UNTOUCHED_MAP},
    {"nothing to write", "", 0, 1, -1, 0, "", ALL_ERASED},
    {"bad block inside", "1", 6 * PAGE, 1, -1, 0, "Bad block at 2000, 1 block(s) from 2000 will be skipped\n",
     "0123####45" + std::string(22, '.')},
    {"two bad blocks in a row", "1,2", 6 * PAGE, 1, -1, 0,
     "Bad block at 2000, 1 block(s) from 2000 will be skipped\n"
     "Bad block at 4000, 1 block(s) from 4000 will be skipped\n",
     "0123########45" + std::string(18, '.')},
    {"first block bad", "0", 2 * PAGE, 1, -1, 0, "Bad block at 0, 1 block(s) from 0 will be skipped\n",
     "####01" + std::string(26, '.')},
    {"bad block pushes data past the end", "3", 32 * PAGE, 1, -1, 11,
     "Bad block at 6000, 1 block(s) from 6000 will be skipped\n"
     "Data was only partially written due to error\n",
     "0123456789ab####cdefghijklmnopqr"},
    {"last block bad with data left", "7", 32 * PAGE, 1, -1, 8,
     "Bad block at e000, 1 block(s) from e000 will be skipped\n"
     "ioctl get bad block: Invalid argument\n",
     "0123456789abcdefghijklmnopqr####"},
    {"does not fit", "", 33 * PAGE, 1, -1, 7,
     "Image 67584 bytes, NAND page 2048 bytes, OOB area 64 bytes, device size 65536 bytes\n"
     "Input file does not fit into device!\n",
     UNTOUCHED_MAP},
    {"whole pages fit, the partial one does not", "", 32 * PAGE + 100, 1, -1, 11,
     "Data was only partially written due to error\n", "0123456789abcdefghijklmnopqrstuv"},
    {"image ends inside a page", "", 5 * PAGE, 1, 3 * PAGE + 1000, 9, "File I/O error on input file.\n",
     "012" + std::string(29, '.')},
    {"image ends on a page boundary", "", 5 * PAGE, 1, 3 * PAGE, 11,
     "read file return 0 size!\nData was only partially written due to error\n", "012" + std::string(29, '.')},
};

}  // namespace

TEST_F(NandWrite, LaysTheComponentOutPageByPage)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device(c.bad);
        std::string payload = pattern(c.size, c.size % 251);
        // A stored value of -1 means the whole payload.
        std::string path = image(payload, c.stored < 0 ? c.size : size_t(c.stored));
        WriteJob j = job(c.size, c.pad);
        DevStats before = stats()["mtd0"];
        // Loads the camera before counting, so the simulation's own descriptors are not counted as
        // the writer's.
        warm_up();
        int fds = open_descriptors();
        Output o = capture([&] { return nand_flash_write_file(path.c_str(), &j); });
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
        // The writer must have closed every descriptor it opened, on success and after each
        // failure.
        EXPECT_EQ(open_descriptors(), fds);
        // EXPECT_TRUE is used rather than EXPECT_EQ, so a mismatch does not print two 64 KiB
        // strings; the map is printed instead.
        EXPECT_TRUE(flash(0) == expected_flash(c.map, payload)) << "flash differs from " << c.map;
        DevStats after = stats()["mtd0"];
        EXPECT_EQ(after.reprogrammed, before.reprogrammed);
        EXPECT_EQ(after.bad_writes, before.bad_writes);
    }
}

TEST_F(NandWrite, AcceptsAnySlcNandGeometryItsBuffersHold)
{
    struct Geometry {
        const char* name;
        uint32_t page, oob, block;  // block 0: four pages
        const char* type;
        int rc;
    };
    // Every accepted geometry writes the same layout. The others are refused with 4, leaving the
    // flash untouched: a 16384- or 128-byte page, a 3072-byte page, no spare area, or a NOR
    // device.
    const Geometry table[] = {
        {"2048/64", 2048, 64, 0, "nand", 0},
        {"512/16", 512, 16, 0, "nand", 0},
        {"256/8", 256, 8, 0, "nand", 0},
        {"2048/128", 2048, 128, 0, "nand", 0},
        {"4096/128", 4096, 128, 0, "nand", 0},
        {"4096/224", 4096, 224, 0, "nand", 0},
        {"8192/448, the largest page", 8192, 448, 0, "nand", 0},
        {"2048/16, a small spare area", 2048, 16, 0, "nand", 0},
        {"16384/1280, a page above the buffers", 16384, 1280, 0, "nand", 4},
        {"128/4, below any NAND page", 128, 4, 0, "nand", 4},
        {"3072/96, a page no power of two", 3072, 96, 0, "nand", 4},
        {"2048/0, no spare area", 2048, 0, 0, "nand", 4},
        {"2048/64 on NOR", 2048, 64, 0, "nor", 4},
    };
    for (const Geometry& g : table) {
        SCOPED_TRACE(g.name);
        // Block 1 is bad in every geometry, and each device has 32 pages of g.page.
        device("1", g.page, g.oob, g.block ? g.block : 4 * g.page, PAGES, g.type);
        // Five and a half pages, so the last page is padded; for a 512-byte page this is 2816
        // bytes.
        uint32_t size = 5 * g.page + g.page / 2;
        std::string payload = pattern(size, g.page);
        std::string path = image(payload, size);
        WriteJob j = job(size, 1);
        Output o = capture([&] { return nand_flash_write_file(path.c_str(), &j); });
        EXPECT_EQ(o.rc, g.rc);
        if (g.rc == 0) {
            char report[80];
            // Block 1 starts at 4 * g.page: 0x2000 for 2048-byte pages and 0x800 for 512-byte
            // pages.
            snprintf(report, sizeof report, "Bad block at %x, 1 block(s) from %x will be skipped\n", 4 * g.page,
                     4 * g.page);
            EXPECT_EQ(o.err, report);
            EXPECT_TRUE(flash(0) == expected_flash("0123####45" + std::string(22, '.'), payload, g.page));
        } else {
            EXPECT_EQ(o.err, "Unknown flash (not normal NAND)\n");
            EXPECT_TRUE(flash(0) == std::string(PAGES * g.page, UNTOUCHED));
        }
    }
}

TEST_F(NandWrite, EveryFailingCallEndsWithItsCodeAndClosesWhatItOpened)
{
    struct Fault {
        const char* faults;
        int rc;
        const char* err;
        bool erased;
    };
    // erased marks faults that hit after the erase (a bad-block query, an image read, a flash
    // write); the flash is compared only for the other cases. The image open fails with 5 and
    // leaves the flash untouched, so the image is opened before the erase. A failing shell erase
    // gives 1.
    const Fault table[] = {
        {"fail open /dev/mtd0 1 EACCES", 2, "open flash: Permission denied\n", false},
        {"fail MEMGETINFO /dev/mtd0 1 EIO", 3, "MEMGETINFO: Input/output error\n", false},
        {"fail open /dev/shm/img 1 ENOENT", 5, "open input file.\n", false},
        {"shell /usr/sbin/flash_erase 1", 1, "Fail on erase mtd device!\n", false},
        {"fail MEMGETBADBLOCK /dev/mtd0 2 EIO", 8, "ioctl get bad block: Input/output error\n", true},
        {"fail pread /dev/shm/img 3 EIO", 9, "File I/O error on input file.\n", true},
        {"fail pwrite /dev/mtd0 3 EIO", 10, "Pwrite file to mtd fail.\n", true},
    };
    for (const Fault& f : table) {
        SCOPED_TRACE(f.faults);
        device();
        std::string payload = pattern(6 * PAGE, 3);
        std::string path = image(payload, payload.size());
        set_faults(std::string(f.faults) + "\n");
        WriteJob j = job(6 * PAGE, 1);
        warm_up();
        int fds = open_descriptors();
        Output o = capture([&] { return nand_flash_write_file(path.c_str(), &j); });
        EXPECT_EQ(o.rc, f.rc);
        EXPECT_EQ(o.err, f.err);
        // The descriptor count must match after every failure, so each early return has closed
        // what it opened.
        EXPECT_EQ(open_descriptors(), fds);
        if (!f.erased) {
            EXPECT_TRUE(flash(0) == std::string(PAGES * PAGE, UNTOUCHED));
        }
    }
}

TEST_F(NandWrite, MissingDeviceIsReportedAsOpenFailure)
{
    device();
    std::string path = image(pattern(PAGE, 1), PAGE);
    WriteJob j = job(PAGE, 1);
    snprintf(j.dev, sizeof j.dev, "/dev/");  // a partition /proc/mtd did not list
    Output o = capture([&] { return nand_flash_write_file(path.c_str(), &j); });
    EXPECT_EQ(o.rc, 2);
    // Only the prefix is checked; the rest is the system's error text.
    EXPECT_EQ(o.err.rfind("open flash: ", 0), 0u) << o.err;
}

// The erase and the cache drop run through the shell; the good write's final flush is the
// system's sync call, not a shell command.
TEST_F(NandWrite, EraseRunsThroughTheShellAndCachesAreDropped)
{
    device();
    std::string path = image(pattern(PAGE, 1), PAGE);
    WriteJob j = job(PAGE, 1);
    // Reads the number of sync system calls from camsim's statistics for this camera directory.
    auto sync_calls = [&] { return qvtest::parse_sync_calls(capture([&] { return camsim_stats(dir.path()); }).out); };
    // clean_memory runs "echo 3 > drop_caches" and "sync" through the shell. The count stays 0
    // because the shell's sync is not counted as this process's call.
    ASSERT_EQ(capture([&] { return clean_memory(); }).rc, 0);
    EXPECT_EQ(sync_calls(), 0);
    ASSERT_EQ(capture([&] { return nand_flash_write_file(path.c_str(), &j); }).rc, 0);
    // Each shell.log line is a command, a tab, and its exit status. flash_erase is given start 0
    // and count 0 for the whole of /dev/mtd0.
    EXPECT_EQ(qvtest::read_file(dir / "sim/shell.log"),
              "echo 3 > /proc/sys/vm/drop_caches\t0\nsync\t0\n/usr/sbin/flash_erase /dev/mtd0 0 0\t0\n");
    EXPECT_EQ(sync_calls(), 1);
    // A failed write ends before the flush.
    j.size = 64 * PAGE * 1024;
    EXPECT_EQ(capture([&] { return nand_flash_write_file(path.c_str(), &j); }).rc, 7);
    EXPECT_EQ(sync_calls(), 1);

    // The echo command now exits with 1, and clean_memory returns -1 with its message.
    set_faults("shell echo 3 1\n");
    Output o = capture([&] { return clean_memory(); });
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.err, "clean memory failed!\n");
}

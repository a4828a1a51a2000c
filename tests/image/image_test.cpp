// Reading, listing, checking and extracting UpgradeImages, in process, on files in a scratch folder.
#include "common/crc32.h"
#include "sim/sim.h"
#include "tests/support/run.h"
#include "update/image/image.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace qvtest;

namespace {

using qvtest::capture;
using qvtest::Output;

// Deterministic filler. The (i >> 9) term shifts the byte sequence every 512 bytes, so a misplaced
// 256-byte stretch does not compare equal by chance; seed makes each component's bytes differ.
std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 37 + seed * 11 + (i >> 9)) & 0xFF);
    return s;
}

// A file in the working directory.
void put(const std::string& name, const std::string& content) { write_file("./" + name, content); }

// Eight upper-case hex digits, the form in which the listing prints a CRC.
std::string hex8(uint32_t v)
{
    char hex[9];
    snprintf(hex, sizeof hex, "%08X", v);
    return hex;
}

// An image under construction: the header is edited freely, components are appended.
struct TestImage {
    ImageHeader header{};

    TestImage()
    {
        for (size_t i = 0; i < component_slots.size(); ++i) {
            memcpy(header.entries[i].name, component_slots[i].name.data(), component_slots[i].name.size());
            header.entries[i].version = 0x0107004D;
        }
    }
    ComponentEntry& entry(int i) { return header.entries[i]; }
    // Appends data for entry i, with a correct CRC.
    void add(int i, const std::string& bytes)
    {
        ComponentEntry& e = entry(i);
        // Components are stacked after the header in the order they are added. The first one of
        // 1536 bytes gets 0x800, and the next gets 0x800 + 0x600 = 0xE00, as the listing expects.
        e.offset = static_cast<uint32_t>(IMAGE_HEADER_SIZE + data.size());
        e.size = static_cast<uint32_t>(bytes.size());
        // 0x07E5021A is listed as 2021/2/26: 0x07E5 is 2021, 0x02 is 2 and 0x1A is 26.
        e.date = 0x07E5021A;
        e.crc32 = crc32(0, bytes.data(), bytes.size());
        data += bytes;
    }
    // The raw header struct followed by the appended component bytes, as they are written to disk.
    std::string bytes() const
    {
        return std::string(reinterpret_cast<const char*>(&header), sizeof header) + data;
    }
    void save(const std::string& path) const { put(path, bytes()); }

    std::string data;
};

// Relative paths are the working directory's, the scratch folder; absolute ones are the
// simulated camera's, in the folder "cam" beside them.
class ImageTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The simulated camera is made under root and named in CAMSIM_ROOT before the working
        // directory moves, so relative image names land in the scratch folder.
        ASSERT_EQ(camsim_init(root, true), 0);
        setenv("CAMSIM_ROOT", root.c_str(), 1);
        sim_reset();
        // The old directory is saved before chdir so that TearDown can return to it; getcwd
        // returning null fails the set-up.
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(old_cwd), 0); }

    // Maps a path on the camera to its place under the scratch folder.
    std::string at(const std::string& path) const { return root + path; }

    TempDir dir;
    std::string root = dir / "cam";
    char old_cwd[4096];
};

TEST_F(ImageTest, ListingShowsNamedEntriesAndTheFieldsOfPresentOnes)
{
    TestImage img;
    // Present entries list their offset, size, addr, flag, date, crc32 and version, and their size
    // is shown in whole K, truncated. Here 1536 bytes shows as 1 K and 6144 as 6 K. Named entries
    // without an offset list only their version.
    img.add(0, pattern(1536, 1));             // 1 K
    img.entry(0).addr = 0xABCDEF01;           // shown, upper-case
    img.entry(0).flag = 0x10;
    img.entry(1).version = 0xFF00FF01;        // named, no data
    img.add(2, pattern(2048 * 3, 2));
    img.entry(3).size = 4096;                 // a size without an offset: not present
    img.add(4, pattern(2048, 4));
    img.entry(4).name[0] = '\0';              // present but unnamed: skipped
    memset(img.entry(5).name, 'z', sizeof img.entry(5).name - 1);  // the longest name that fits
    img.save("image.bin");

    // capture runs the reader and returns its rc together with what it printed to stdout and
    // stderr.
    Output r = capture([] { return image_list_info("image.bin"); });
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Image info: \n"
              "cmd: \n"
              "offset  = 0x00000800\n"
              "size    = 1 K\n"
              "addr    = 0xABCDEF01\n"
              "flag    = 0x00000010\n"
              "date    = 2021/2/26\n"
              "crc32   = 0x" + hex8(img.entry(0).crc32) + "\n"
              "version = 1.7.0.77\n"
              "bld: \n"
              "version = 255.0.255.1\n"
              "ker: \n"
              "offset  = 0x00000E00\n"
              "size    = 6 K\n"
              "addr    = 0x00000000\n"
              "flag    = 0x00000000\n"
              "date    = 2021/2/26\n"
              "crc32   = 0x" + hex8(img.entry(2).crc32) + "\n"
              "version = 1.7.0.77\n"
              "fs: \n"
              "version = 1.7.0.77\n" +
              std::string(51, 'z') + ": \n"
              "version = 1.7.0.77\n");

    ImageHeader header;
    // Reading the header back must return the struct byte for byte as it was written.
    ASSERT_EQ(image_get_header_info("image.bin", &header), 0);
    EXPECT_EQ(memcmp(&header, &img.header, sizeof header), 0);
}

TEST_F(ImageTest, UnreadableImagesAreRefusedByEveryReader)
{
    // 2047 bytes is one short of the 2048-byte empty image that is accepted below.
    put("short.bin", std::string(2047, '\0'));
    ASSERT_EQ(mkdir("folder.bin", 0755), 0);
    // Nobody writes into the FIFO: opening it to read would wait for a writer for ever.
    ASSERT_EQ(mkfifo("fifo.bin", 0644), 0);
    // A link is not followed, whatever it names: here a good image.
    put("good.bin", std::string(2048, '\0'));
    ASSERT_EQ(symlink("good.bin", "link.bin"), 0);
    struct Case {
        const char* path;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"missing.bin", "open output imager: No such file or directory\n"},
        {"short.bin", "Bad size: \"short.bin\" is no valid image\n"},
        {"folder.bin", "open output imager: Is a directory\n"},
        {"fifo.bin", "open output imager: No such device or address\n"},
        {"link.bin", "open output imager: Too many levels of symbolic links\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Each reader runs inside this guard's scope, and the case fails if the guard fired.
        BlockGuard guard;
        Output list = capture([&] { return image_list_info(c.path); });
        EXPECT_EQ(list.rc, -1);
        EXPECT_EQ(list.out, "");
        EXPECT_EQ(list.err, c.err);
        Output check = capture([&] { return check_img_crc(c.path); });
        EXPECT_EQ(check.rc, -1);
        EXPECT_EQ(check.out, "");
        EXPECT_EQ(check.err, c.err);
        Output analysis = capture([&] { return image_analysis(c.path); });
        EXPECT_EQ(analysis.rc, -1);
        // Analysis prints its banner before opening the file, so even a refused path shows it.
        EXPECT_EQ(analysis.out, std::string("==============name ") + c.path + "=\n");
        EXPECT_EQ(analysis.err, c.err);
        EXPECT_FALSE(guard.fired());
    }

    // Exactly 2048 bytes is a valid, empty image.
    put("empty.bin", std::string(2048, '\0'));
    Output list = capture([] { return image_list_info("empty.bin"); });
    EXPECT_EQ(list.rc, 0);
    EXPECT_EQ(list.out, "Image info: \n");
    EXPECT_EQ(capture([] { return check_img_crc("empty.bin"); }).rc, 0);
}

// The block check_img_crc prints for one entry. The size is given in hex and in K as size >> 10;
// for example, 3000 bytes is 0x00000BB8 (2 K). addr and flag stay zero because add never sets
// them.
std::string crc_block(const ComponentEntry& e, const char* name)
{
    char buf[512];
    snprintf(buf, sizeof buf,
             "%s: \noffset  = 0x%08X\nsize    = 0x%08X (%u K)\naddr    = 0x00000000\nflag    = 0x00000000\n"
             "date    = 2021/2/26\ncrc32   = 0x%08X\nversion = 1.7.0.77\n",
             name, e.offset, e.size, e.size >> 10, e.crc32);
    return buf;
}

TEST_F(ImageTest, CrcCheckPassesAGoodImageAndStopsAtTheFirstMismatch)
{
    TestImage img;
    img.add(0, pattern(3000, 1));  // read as 1024, 1024 and 952 bytes
    img.add(1, pattern(2048, 2));
    img.add(2, pattern(1, 3));
    img.add(3, pattern(5000, 4));
    // Slot 5 is listed under its slot name, "bld2"; slot 4 holds no data and prints nothing.
    img.add(5, pattern(100, 5));
    img.save("good.bin");
    std::string all;
    for (int i : {0, 1, 2, 3, 5})
        all += crc_block(img.entry(i), component_slots[static_cast<size_t>(i)].name.data());
    Output good = capture([] { return check_img_crc("good.bin"); });
    EXPECT_EQ(good.rc, 0);
    EXPECT_EQ(good.err, "");
    EXPECT_EQ(good.out, all);

    // A single flipped bit in ker's stored CRC. The check prints cmd, bld and ker, then stops, so
    // fs and bld2 are never shown.
    img.entry(2).crc32 ^= 1;
    img.save("bad.bin");
    Output bad = capture([] { return check_img_crc("bad.bin"); });
    EXPECT_EQ(bad.rc, -1);
    EXPECT_EQ(bad.out, crc_block(img.entry(0), "cmd") + crc_block(img.entry(1), "bld") +
                           crc_block(img.entry(2), "ker"));
    EXPECT_EQ(bad.err, "check_img_crc ker failed\n");

    // A damaged component in an unnamed entry is not looked at.
    img.entry(2).name[0] = '\0';
    img.save("unnamed.bin");
    Output unnamed = capture([] { return check_img_crc("unnamed.bin"); });
    EXPECT_EQ(unnamed.rc, 0);
    // With ker's name blanked, the same damage goes unnoticed and the remaining four blocks are
    // printed in slot order.
    EXPECT_EQ(unnamed.out, crc_block(img.entry(0), "cmd") + crc_block(img.entry(1), "bld") +
                               crc_block(img.entry(3), "fs") + crc_block(img.entry(5), "bld2"));
}

// A file is taken for an UpgradeImage only when every name ends within its field and every
// present entry lies inside the file; anything else (a kernel, a truncated download) gets one
// message from every reader, and nothing of it is listed, checked or unpacked.
TEST_F(ImageTest, FilesThatAreNoUpgradeImageAreRefusedByEveryReader)
{
    TestImage img;
    img.add(0, pattern(3000, 1));
    img.add(2, pattern(200 * 1024 + 100, 2));
    const std::string whole = img.bytes();
    // Every byte of the name field is 'z', so no NUL ends it inside the field.
    TestImage unterminated = img;
    memset(unterminated.entry(5).name, 'z', sizeof unterminated.entry(5).name);
    TestImage beyond = img;
    beyond.entry(3).offset = 0xFFFFF000;  // with its size past 4 GiB: no wrap round into the file
    beyond.entry(3).size = 0x2000;
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The ker piece is 200 K + 100 bytes. Cutting 70 K + 100 from the end leaves 130 K of it, and
    // cutting one byte leaves it one short; both must be refused.
    const Case cases[] = {
        {"a kernel", pattern(300 * 1024, 9)},
        {"a name without terminator", unterminated.bytes()},
        {"an entry beyond the end", beyond.bytes()},
        {"header only", whole.substr(0, IMAGE_HEADER_SIZE)},
        {"cut inside a piece", whole.substr(0, whole.size() - 70 * 1024 - 100)},
        {"cut short by one byte", whole.substr(0, whole.size() - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put("x.bin", c.bytes);
        // All three readers give this same single line for each case.
        const std::string err = "Error: \"x.bin\" is not an UpgradeImage\n";
        Output list = capture([] { return image_list_info("x.bin"); });
        EXPECT_EQ(list.rc, -1);
        EXPECT_EQ(list.out, "");
        EXPECT_EQ(list.err, err);
        Output check = capture([] { return check_img_crc("x.bin"); });
        EXPECT_EQ(check.rc, -1);
        EXPECT_EQ(check.out, "");
        EXPECT_EQ(check.err, err);
        Output analysis = capture([] { return image_analysis("x.bin"); });
        EXPECT_EQ(analysis.rc, -1);
        EXPECT_EQ(analysis.out, "==============name x.bin=\n");
        EXPECT_EQ(analysis.err, err);
        // Nothing is unpacked for analysis to run.
        EXPECT_FALSE(file_exists(at("/dev/shm/update")));
    }
    // The uncut image passes, so the refusals above come only from the changes made to it.
    put("x.bin", whole);
    EXPECT_EQ(capture([] { return check_img_crc("x.bin"); }).rc, 0);
}

TEST_F(ImageTest, CrcCheckReportsAFailedRead)
{
    TestImage img;
    img.add(2, pattern(200 * 1024 + 100, 1));
    put("cut.bin", img.bytes());
    // The fault targets reads of cut.bin and is loaded by sim_reset. The ker block is still
    // printed before the failed read ends the check.
    write_file(root + "/sim/faults", "fail read cut.bin 3 EIO\n");
    sim_reset();
    Output r = capture([] { return check_img_crc("cut.bin"); });
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, crc_block(img.entry(2), "ker"));
    EXPECT_EQ(r.err, "read output imager: Input/output error\n");
}

// fd is shared by the extract tests and opened on a 10000-byte pattern. TearDown closes it before
// the base class moves back out of the scratch folder.
class ExtractTest : public ImageTest {
protected:
    void SetUp() override
    {
        ImageTest::SetUp();
        image = pattern(10000, 7);
        put("image.bin", image);
        fd = open("image.bin", O_RDONLY);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        close(fd);
        ImageTest::TearDown();
    }
    std::string image;
    int fd = -1;
};

TEST_F(ExtractTest, CopiesTheRangeAndLeavesTheImageAfterIt)
{
    struct Case {
        const char* what;
        uint32_t offset, size;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"several pieces", 2048, 3000, image.substr(2048, 3000)},
        {"exactly two pieces", 100, 2048, image.substr(100, 2048)},
        {"nothing", 5, 0, ""},
        {"past the end: what exists", 9000, 4096, image.substr(9000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Prefilled with 20000 bytes, so any output longer than expected would show that the old
        // content was not dropped.
        put("out.bin", std::string(20000, 'x'));  // an older, longer file leaves nothing behind
        Output r = capture([&] { return image_extract_data(fd, "out.bin", c.offset, c.size); });
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file("out.bin"), c.expected);
        // The image is left positioned just after the copied range, capped at the file's end. For
        // example, 9000 + 4096 = 13096 becomes 10000. The sum is taken in 64 bits so it cannot
        // wrap.
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(std::min<uint64_t>(c.offset + uint64_t{c.size}, 10000)));
    }

    // What is unpacked is a program that root runs: nobody else may write it, whatever the mask.
    mode_t old_mask = umask(0);
    EXPECT_EQ(capture([&] { return image_extract_data(fd, "new.bin", 0, 10); }).rc, 0);
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat("new.bin", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Whatever anybody planted at the output (a link, a hard link, a file of their own, a FIFO) is
// replaced by a new file of ours; nothing is written through it.
TEST_F(ExtractTest, ReplacesWhateverIsPlantedAtTheOutput)
{
    struct Case {
        const char* what;
        std::function<bool()> plant;  // false: cannot be planted here
    };
    const Case cases[] = {
        {"symbolic link", [] { return symlink("victim", "out.bin") == 0; }},
        {"hard link", [] { return link("victim", "out.bin") == 0; }},
        {"another user's file", [] { put("out.bin", "theirs"); return chown("out.bin", 65534, 65534) == 0; }},
        {"FIFO", [] { return mkfifo("out.bin", 0666) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's plant and restores the victim before planting again.
        unlink("out.bin");
        put("victim", "keep me");
        if (!c.plant()) {
            // chown to 65534 needs root; without it the case is recorded as failed rather than
            // silently skipped.
            ADD_FAILURE() << "cannot plant it (giving a file away needs root)";
            continue;
        }
        BlockGuard guard;
        Output r = capture([&] { return image_extract_data(fd, "out.bin", 0, 100); });
        EXPECT_FALSE(guard.fired());
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file("out.bin"), image.substr(0, 100));
        EXPECT_EQ(read_file("victim"), "keep me");
        struct stat st;
        // lstat, so that a link left at out.bin is seen as a link and not as its target. A regular
        // file, ours, with one link shows that the plant was replaced, while the victim check
        // shows that nothing went through it.
        ASSERT_EQ(lstat("out.bin", &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_nlink, 1u);
    }
}

TEST_F(ExtractTest, ReportsEachFailingStep)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // This descriptor can be seeked but not read, so the extract gets past lseek and fails at read
    // with EBADF.
    int write_only = open("image.bin", O_WRONLY);
    ASSERT_GE(write_only, 0);
    struct Case {
        const char* what;
        int image_fd;
        const char* out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"output folder missing", fd, "nowhere/out.bin", "open output imager: No such file or directory\n"},
        {"image not seekable", pipe_fds[0], "out.bin", "lseek input imager: Illegal seek\n"},
        {"image not readable", write_only, "out.bin", "read input imager: Bad file descriptor\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Output r = capture([&] { return image_extract_data(c.image_fd, c.out, 0, 100); });
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    close(write_only);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

TEST_F(ImageTest, AnalysisInstallsEveryPresentCmdEntryInTurn)
{
    TestImage img;
    img.add(0, pattern(4096, 1));
    img.add(2, pattern(2048, 2));
    img.add(4, pattern(2048, 3));
    // Slot 4 is renamed "cmd", so two entries carry the name and both are installed, in slot
    // order.
    memcpy(img.entry(4).name, "cmd", 4);  // found by its name, not by its place
    img.save("image.bin");
    Output r = capture([] { return image_analysis("image.bin"); });
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "==============name image.bin=\n"
              "Create file: /dev/shm/update \n"
              "Create file: /dev/shm/update \n");
    // The later one replaces the earlier one whole.
    EXPECT_EQ(read_file(at("/dev/shm/update")), pattern(2048, 3));
    // One chmod to 755 per install, each logged with result 0.
    EXPECT_EQ(read_file(at("/sim/shell.log")), "chmod 755 /dev/shm/update\t0\nchmod 755 /dev/shm/update\t0\n");
    struct stat st;
    ASSERT_EQ(stat(at("/dev/shm/update").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(ImageTest, AnalysisWithoutACmdComponentOnlyPrintsItsBanner)
{
    TestImage img;
    img.add(2, pattern(2048, 1));
    img.entry(0).size = 2048;  // a size without an offset carries no data
    img.add(3, pattern(2048, 2));
    // "cmdx" is not taken for cmd: only the exact name counts.
    memcpy(img.entry(3).name, "cmdx", 5);
    img.save("image.bin");
    Output r = capture([] { return image_analysis("image.bin"); });
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "==============name image.bin=\n");
    EXPECT_FALSE(file_exists(at("/dev/shm/update")));
    // No shell command ran, because nothing was installed.
    EXPECT_FALSE(file_exists(at("/sim/shell.log")));
}

TEST_F(ImageTest, AnalysisStopsAtAFailedExtraction)
{
    TestImage img;
    img.add(0, pattern(3000, 1));
    img.add(4, pattern(2048, 3));
    memcpy(img.entry(4).name, "cmd", 4);
    img.save("image.bin");
    // The fault makes writing the temporary /dev/shm/update.new fail. The extractor's error comes
    // first, then analysis's own line, and neither file is left behind nor is chmod run.
    put("cam/sim/faults", "fail write /dev/shm/update.new 2 EIO\n");
    sim_reset();
    Output r = capture([] { return image_analysis("image.bin"); });
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "==============name image.bin=\nCreate file: /dev/shm/update \n");
    EXPECT_EQ(r.err, "write output imager: Input/output error\nwrite /dev/shm/update faild\n");
    EXPECT_FALSE(file_exists(at("/sim/shell.log")));
    EXPECT_FALSE(file_exists(at("/dev/shm/update")));
    EXPECT_FALSE(file_exists(at("/dev/shm/update.new")));
}

// Root's scripts run /dev/shm/update: a cmd component whose bytes do not match its CRC fails the
// analysis, and neither it nor an older program is left there to be run.
TEST_F(ImageTest, AnalysisRefusesADamagedCmdAndLeavesNoProgram)
{
    TestImage img;
    img.add(0, pattern(4096, 1));
    // One data bit is flipped after add computed the CRC, so cmd's stored CRC no longer matches
    // its bytes.
    img.data[100] ^= 0x10;
    img.save("image.bin");
    // An older program is planted at the target; after the refused analysis it must be gone too.
    put("cam/dev/shm/update", "#!/bin/sh\necho an older program\n");
    Output r = capture([] { return image_analysis("image.bin"); });
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "==============name image.bin=\nCreate file: /dev/shm/update \n");
    EXPECT_EQ(r.err, "check_img_crc cmd failed\nwrite /dev/shm/update faild\n");
    EXPECT_FALSE(file_exists(at("/dev/shm/update")));
    EXPECT_FALSE(file_exists(at("/dev/shm/update.new")));
    EXPECT_FALSE(file_exists(at("/sim/shell.log")));
}

}  // namespace

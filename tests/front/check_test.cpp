// update --check: the camera against its board description, read-only, one line a requirement.
#include "tests/support/bank.h"
#include "tests/support/camera.h"
#include "tests/support/mtd_layout.h"
#include "tests/support/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

using namespace qvtest;

namespace {

// Expected stdout on the unchanged camera: one line per requirement starting with "ok    ", then
// the summary. The failing form starts with "FAIL  ", also six characters wide.
const std::string reference_check =
    "Board check of this camera against the board \"reference\"\n"
    "ok    partition uboot: /dev/mtd0, NAND 2048-byte pages, 64-byte spare, 131072-byte blocks\n"
    "ok    partition env1: /dev/mtd1, NAND, 131072-byte blocks, 524288 bytes\n"
    "ok    environment layout in env1: copy 0x40000 at 0x0, range 0x40000\n"
    "ok    environment copy in env1: at 0x100000 on the chip, the boot loader's 0x100000\n"
    "ok    partition env2: /dev/mtd2, NAND, 131072-byte blocks, 524288 bytes\n"
    "ok    environment layout in env2: copy 0x40000 at 0x0, range 0x40000\n"
    "ok    environment copy in env2: at 0x180000 on the chip, the boot loader's 0x180000\n"
    "ok    partition ker1: /dev/mtd3, NAND 2048-byte pages, 64-byte spare, 131072-byte blocks\n"
    "ok    partition ker2: /dev/mtd4, NAND 2048-byte pages, 64-byte spare, 131072-byte blocks\n"
    "ok    partition fs1: /dev/mtd5, NAND 2048-byte pages, 64-byte spare, 131072-byte blocks\n"
    "ok    partition fs2: /dev/mtd6, NAND 2048-byte pages, 64-byte spare, 131072-byte blocks\n"
    "ok    partition cfg: /dev/mtd7\n"
    "ok    partition oem: /dev/mtd8\n"
    "ok    partition rsd: /dev/mtd9\n"
    "ok    partition lorawanns: /dev/mtd10\n"
    "ok    environment copy in env1: CRC good, flag 2, in use\n"
    "ok    environment range of env1: 0 of 2 erase blocks bad, 2 needed\n"
    "ok    environment copy in env2: CRC good, flag 1\n"
    "ok    environment range of env2: 0 of 2 erase blocks bad, 2 needed\n"
    "ok    bootargs: names the root filesystem of bank 1\n"
    "ok    bootcmd: names the kernel of bank 1\n"
    "ok    bootargs and bootcmd: the same bank\n"
    "ok    record uboot: in the environment\n"
    "ok    record ker1: in the environment\n"
    "ok    record fs1: in the environment\n"
    "ok    environment room: 261367 bytes free, an install's trial adds up to 964\n"
    "ok    /proc/cmdline: bank 1 runs\n"
    "ok    boot count: no release on trial\n"
    "ok    /mnt/nand: a writable folder\n"
    "ok    /dev/shm: a writable folder\n"
    "ok    keys: no /etc/update/keys, unsigned images install\n"
    "ok    SHA-256 by BearSSL: the kernel's is its generic C code (sha256-generic)\n"
    "All requirements met.\n";

// The exit status that every layout failing a requirement must give.
constexpr int check_failed = 256 - 28;

// Replaces the first match of pattern in the camera's file.
void edit(const std::string& path, const std::string& pattern, const std::string& with)
{
    const std::string text = read_file(path);
    // pattern is an ECMAScript regex, so "(mtd4 ker2 .*) nand" captures a group and "$1" puts it
    // back. format_first_only stops after the first match.
    const std::string edited = std::regex_replace(text, std::regex(pattern), with, std::regex_constants::format_first_only);
    // An unchanged text means the pattern was not found. The ASSERT then returns before the file
    // is written.
    ASSERT_NE(edited, text) << pattern << " not in " << path;
    write_file(path, edited);
}

// name becomes the test's name, change alters the camera under root before the check, and unmet
// holds the FAIL lines expected.
struct Layout {
    const char* name;
    std::function<void(const std::string& root)> change;
    std::string unmet;  // the FAIL lines, in order
};

class CheckTest : public testing::TestWithParam<Layout> {
protected:
    void SetUp() override
    {
        // The full-size camera: its partitions lie where the reference board's boot loader has them.
        RunResult r = run(bin("camsim"), {"init", root});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    RunResult check() { return run(bin("update-sim"), {"--check"}, root); }

    // dir is declared before root because root is built from it, and members are initialized in
    // declaration order.
    TempDir dir;
    std::string root = dir / "cam";
};

TEST_F(CheckTest, TheSimulatedCameraMeetsEveryRequirementOfTheReferenceBoard)
{
    RunResult r = check();
    EXPECT_EQ(r.out, reference_check);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// The lines that say FAIL, in order.
std::string unmet_lines(const std::string& out)
{
    std::string unmet;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        // A last line without '\n' ends at out.size().
        end = end == std::string::npos ? out.size() : end + 1;
        // compare stops at the end of out, so a tail shorter than six characters compares unequal
        // instead of reading past the end.
        if (out.compare(at, 6, "FAIL  ") == 0)
            unmet += out.substr(at, end - at);
        at = end;
    }
    return unmet;
}

TEST_P(CheckTest, ALayoutThatDiffersFailsItsRequirementAndNothingIsWritten)
{
    GetParam().change(root);
    // Flash writes are counted before the check. The count afterwards must be the same, since
    // --check writes nothing.
    const std::string before = flash_writes(run(bin("camsim"), {"stats", root}).out);
    RunResult r = check();
    EXPECT_EQ(unmet_lines(r.out), GetParam().unmet) << r.out << r.err;
    // One FAIL line per newline in unmet. The summary's wording follows the count: "1 requirement
    // not met." or "2 requirements not met.".
    const int count = int(std::count(GetParam().unmet.begin(), GetParam().unmet.end(), '\n'));
    EXPECT_NE(r.out.find(std::to_string(count) + (count == 1 ? " requirement not met.\n" : " requirements not met.\n")),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.status, check_failed);
    EXPECT_EQ(flash_writes(run(bin("camsim"), {"stats", root}).out), before);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CheckTest,
    testing::Values(
        Layout{"SplPartitionFirst",
               [](const std::string& root) {
                   // An spl partition of 0x40000 placed first moves every later partition up by
                   // that amount: env1 from 0x100000 to 0x140000, and env2 from 0x180000 to
                   // 0x1c0000.
                   std::vector<MtdPart> parts = read_mtd_layout(root);
                   MtdPart spl;
                   spl.name = "spl";
                   spl.size = 0x40000;
                   parts.insert(parts.begin(), spl);
                   write_mtd_layout(root, parts);
               },
               "FAIL  environment copy in env1: at 0x140000 on the chip, the boot loader's 0x100000\n"
               "FAIL  environment copy in env2: at 0x1c0000 on the chip, the boot loader's 0x180000\n"},
        Layout{"EnvironmentBadBlock",
               [](const std::string& root) { set_bad_blocks(root + "/flash.conf", 1, "0"); },
               "FAIL  environment copy in env1: has too few good erase blocks in its range (stderr says why)\n"
               "FAIL  environment range of env1: 1 of 2 erase blocks bad, 2 needed\n"},
        Layout{"EnvironmentBadBlockInsideTheCopy",
               [](const std::string& root) { set_bad_blocks(root + "/flash.conf", 2, "1"); },
               "FAIL  environment copy in env2: has too few good erase blocks in its range (stderr says why)\n"
               "FAIL  environment range of env2: 1 of 2 erase blocks bad, 2 needed\n"},
        Layout{"NoFs1Record",
               [](const std::string& root) { remove_variable(root, "fs1"); },
               "FAIL  record fs1: missing, the factory environment must hold it\n"},
        Layout{"BootLoaderRenamed",
               [](const std::string& root) { edit(root + "/proc/mtd", "\"uboot\"", "\"xker2\""); },
               "FAIL  partition uboot: not in /proc/mtd\n"},
        Layout{"NameListedTwice",
               [](const std::string& root) { edit(root + "/proc/mtd", "\"cfg\"", "\"fs2\""); },
               "FAIL  partition fs2: named twice in /proc/mtd\n"},
        Layout{"BankOnNor",
               [](const std::string& root) { edit(root + "/flash.conf", "(mtd4 ker2 .*) nand", "$1 nor"); },
               "FAIL  partition ker2: /dev/mtd4, not NAND, 2048-byte pages, 64-byte spare, 131072-byte blocks\n"},
        Layout{"BootTextsWithoutABank",
               [](const std::string& root) {
                   // The bootargs text is set through update itself, which accepts a text that
                   // names no bank; only --check flags it.
                   RunResult r = run(bin("update-sim"), {"--bootargs", "console=ttyAMA0 root=/dev/nfs"}, root);
                   ASSERT_EQ(r.status, 0) << r.err;
               },
               "FAIL  bootargs: names no bank as ubi.mtd=fs1 or fs2.\n"},
        Layout{"CommandLineWithoutABank",
               [](const std::string& root) { write_file(root + "/proc/cmdline", "console=ttyAMA0 root=/dev/nfs\n"); },
               "FAIL  /proc/cmdline: names no bank as ubi.mtd=fs1 or fs2\n"},
        Layout{"KeyFolderWithoutAKey",
               [](const std::string& root) { std::filesystem::create_directories(root + "/etc/update/keys"); },
               "FAIL  keys: /etc/update/keys takes no image (the line above says why)\n"},
        Layout{"NoWritableNand",
               [](const std::string& root) { std::filesystem::remove_all(root + "/mnt/nand"); },
               "FAIL  /mnt/nand: not a writable folder\n"}),
    [](const testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

}  // namespace

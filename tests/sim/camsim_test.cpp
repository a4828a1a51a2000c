// camsim: a factory-fresh camera, its boot loader, its counters.
#include "common/crc32.h"
#include "tests/support/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace qvtest;

namespace {

// Size of one environment copy in bytes: a 4-byte CRC at offset 0, a flag byte at offset 4, then
// NUL-terminated variables from offset 5, with the CRC taken over bytes 5 to copy_size. Partitions
// larger than this hold the copy at their start and 0xFF after it.
constexpr size_t copy_size = 0x40000;

// Runs the camsim binary and checks both its exit status and its exact stderr, which must be empty
// unless a case says otherwise. A mismatch is recorded as a failure but does not stop the test,
// and stdout is returned for further checks.
std::string camsim(const std::vector<std::string>& args, int expected_status = 0, const std::string& expected_err = "")
{
    RunResult r = run(bin("camsim"), args);
    EXPECT_EQ(r.status, expected_status) << r.err;
    EXPECT_EQ(r.err, expected_err);
    return r.out;
}

// An environment copy made the way the boot loader expects it.
std::string env_copy(const std::vector<std::string>& vars, uint8_t flag, bool good_crc = true)
{
    // The zero fill terminates each variable and ends the list. The first zero byte after the last
    // variable reads as an empty variable.
    std::string copy(copy_size, '\0');
    size_t at = 5;
    for (const auto& v : vars) {
        memcpy(&copy[at], v.data(), v.size());
        // Each variable takes its length plus one NUL. For example "a=1" written at 5 fills 5..7,
        // the NUL is at 8, and the next variable starts at 9.
        at += v.size() + 1;
    }
    // The flag byte is what the boot tests below treat as the copy's counter when the boot loader
    // picks between the two copies.
    copy[4] = static_cast<char>(flag);
    // The CRC covers everything after the flag, so the flag can change without touching the
    // variables' checksum. XOR with 1 flips the lowest bit, which makes the stored value certain
    // to mismatch.
    uint32_t crc = crc32(0, copy.data() + 5, copy_size - 5) ^ (good_crc ? 0 : 1);
    memcpy(&copy[0], &crc, 4);  // little-endian, as on the camera
    return copy;
}

// Builds one firmware record value: tab-separated name, version, size in decimal and date, ending
// in a space. The boot test reads the same size field back from the factory records.
std::string record(const char* name, uint32_t size)
{
    char text[128];
    snprintf(text, sizeof text, "name:%s\tver:0x01070050\tsize:%u\tdate:0x07ea0101 ", name, size);
    return text;
}

// Formats a value as 0x followed by eight lowercase hex digits, e.g. 0x0000abcd, matching the
// crc32 fields camsim prints.
std::string hex(uint32_t v)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

// CRC-32 of the whole string, starting from a seed of 0, as env_copy does.
uint32_t crc_of(const std::string& bytes) { return crc32(0, bytes.data(), bytes.size()); }

// Replaces the start of a device file, keeping its length.
void put(const std::string& path, const std::string& bytes, size_t at = 0)
{
    // The whole file is read and written back. It keeps its length only while at plus the size of
    // bytes fits inside it; past the end, replace grows the string.
    std::string all = read_file(path);
    all.replace(at, bytes.size(), bytes);
    write_file(path, all);
}

}  // namespace

// Runs init once per layout, each in its own TempDir, and compares every generated file against
// texts built here.
TEST(Camsim, InitMakesTheFactoryLayout)
{
    // Extra init arguments, and the expected size of each of the eleven partitions in mtd order.
    struct Layout {
        std::vector<std::string> args;
        std::vector<const char*> sizes;
    };
    const Layout layouts[] = {
        {{}, {"0x100000", "0x80000", "0x80000", "0x800000", "0x800000", "0x2800000", "0x2800000", "0x400000",
              "0x400000", "0x400000", "0x100000"}},
        {{"--small"}, {"0x100000", "0x80000", "0x80000", "0x100000", "0x100000", "0x200000", "0x200000", "0x40000",
                       "0x40000", "0x40000", "0x40000"}},
    };
    // Index i of names pairs with index i of each layout's sizes and with /dev/mtdi.
    const char* names[] = {"uboot", "env1", "env2", "ker1", "ker2", "fs1", "fs2", "cfg", "oem", "rsd", "lorawanns"};
    for (const auto& l : layouts) {
        TempDir dir;
        std::vector<std::string> args = {"init", dir / "cam"};
        args.insert(args.end(), l.args.begin(), l.args.end());
        camsim(args);
        // flash.conf lists every partition with a 0x20000 erase block, 2048-byte pages, 64 OOB
        // bytes, type nand and no bad-block list.
        std::string conf = "# mtdN NAME SIZE ERASESIZE WRITESIZE OOBSIZE TYPE [bad=I,J,...]\n";
        std::string proc_mtd = "dev:    size   erasesize  name\n";
        for (int i = 0; i < 11; ++i) {
            conf += "mtd" + std::to_string(i) + " " + names[i] + " " + l.sizes[i] + " 0x20000 2048 64 nand\n";
            char line[64];
            // /proc/mtd shows the size as eight hex digits without a prefix, so "0x80000" becomes
            // 00080000.
            snprintf(line, sizeof line, "mtd%d: %08lx 00020000 \"%s\"\n", i, strtoul(l.sizes[i], nullptr, 16), names[i]);
            proc_mtd += line;
            struct stat st {};
            ASSERT_EQ(stat((dir / ("cam/dev/mtd" + std::to_string(i))).c_str(), &st), 0);
            // Each device file is exactly as long as its partition.
            EXPECT_EQ(static_cast<unsigned long>(st.st_size), strtoul(l.sizes[i], nullptr, 16)) << names[i];
        }
        EXPECT_EQ(read_file(dir / "cam/flash.conf"), conf);
        EXPECT_EQ(read_file(dir / "cam/proc/mtd"), proc_mtd);
        std::string cmdline = read_file(dir / "cam/proc/cmdline");
        // The spaces on both sides keep a longer name that starts with fs1 from matching.
        EXPECT_NE(cmdline.find(" ubi.mtd=fs1 "), std::string::npos) << cmdline;
        // Only the first 32 bytes are compared.
        EXPECT_EQ(read_file(dir / "cam/dev/i2c-3").substr(0, 32), "QVZ27R0807TA502G0100P77770000000");
        EXPECT_TRUE(file_exists(dir / "cam/dev/watchdog"));

        // Both copies valid and equal apart from the counter; what they say is realistic.
        std::string env1 = read_file(dir / "cam/dev/mtd1"), env2 = read_file(dir / "cam/dev/mtd2");
        // Both copies must carry a matching CRC, and the rest of each partition past copy_size
        // must read as erased 0xFF.
        for (const std::string* env : {&env1, &env2}) {
            uint32_t stored;
            memcpy(&stored, env->data(), 4);
            EXPECT_EQ(stored, crc32(0, env->data() + 5, copy_size - 5));
            EXPECT_EQ(env->substr(copy_size), std::string(env->size() - copy_size, '\xFF'));
        }
        // Comparing from offset 5 leaves out the CRC and flag bytes, since the counters differ.
        EXPECT_EQ(env1.substr(5, copy_size - 5), env2.substr(5, copy_size - 5));
        // The variables are searched only in their first 4096 bytes.
        std::string vars = env1.substr(5, 4096);
        for (const char* needle : {"bootargs=mem=64M console=ttyAMA0,115200 ubi.mtd=fs1 ", "bootcmd=nand read 0x42000000 ker1 ",
                                   "ipaddr=", "ethaddr=", "ker1=name:ker1\tver:0x01070049\tsize:",
                                   "fs1=name:fs1\tver:0x01070049\tsize:"})
            EXPECT_NE(vars.find(needle), std::string::npos) << needle;

        // Init itself leaves every counter at zero, shown here on the mtd0 line.
        std::string stats = camsim({"stats", dir / "cam"});
        EXPECT_EQ(stats.substr(0, stats.find('\n')),
                  "mtd0 uboot erased=0 programmed=0 read=0 program_without_erase=0 bad_block_writes=0");
        // Twelve newlines: one line per device and one for sync calls.
        EXPECT_EQ(std::count(stats.begin(), stats.end(), '\n'), 12);  // eleven devices, then the sync calls
        // Searching back from size - 2 skips the final newline, so the match lands at the start of
        // the last line.
        EXPECT_EQ(stats.substr(stats.rfind('\n', stats.size() - 2) + 1), "sync calls=0\n");
    }
}

TEST(Camsim, BootFollowsTheEnvironmentCopyTheBootLoaderPicks)
{
    TempDir dir;
    std::string cam = dir / "cam";
    camsim({"init", cam, "--small"});
    // Factory partition contents are read before any case runs, to compute bank 1's expected CRCs
    // over the recorded sizes.
    const std::string ker1 = read_file(cam + "/dev/mtd3"), fs1 = read_file(cam + "/dev/mtd5");
    auto factory_record = [&](const char* name) {
        std::string env = read_file(cam + "/dev/mtd1");
        size_t at = env.find(std::string(name) + "=name:");
        // stoul reads the decimal digits after "size:" and stops at the tab that follows them.
        return static_cast<uint32_t>(std::stoul(env.substr(env.find("size:", at) + 5)));
    };
    const uint32_t ker1_size = factory_record("ker1"), fs1_size = factory_record("fs1");
    const std::string bank1 = "kernel ker1 size " + std::to_string(ker1_size) + " crc32 " +
                              hex(crc_of(ker1.substr(0, ker1_size))) + "\nrootfs fs1 size " +
                              std::to_string(fs1_size) + " crc32 " + hex(crc_of(fs1.substr(0, fs1_size))) + "\n";

    // Bank 2 firmware, its kernel laid past a bad block as a correct writer leaves it.
    std::string conf = read_file(cam + "/flash.conf");
    // Marks erase block 1 of ker2 bad. 34 is the length of the text being searched for.
    conf.replace(conf.find("ker2 0x100000 0x20000 2048 64 nand"), 34, "ker2 0x100000 0x20000 2048 64 nand bad=1");
    write_file(cam + "/flash.conf", conf);
    // 300 KiB and 200 KiB, hence the sizes 307200 and 204800 below. The patterned bytes make any
    // misplaced block change the CRC.
    std::string kernel2(300 * 1024, '\0'), rootfs2(200 * 1024, '\0');
    for (size_t i = 0; i < kernel2.size(); ++i)
        kernel2[i] = static_cast<char>(i * 13 + (i >> 10));
    for (size_t i = 0; i < rootfs2.size(); ++i)
        rootfs2[i] = static_cast<char>(i * 29 + 1);
    // The first 0x20000 bytes fill block 0.
    put(cam + "/dev/mtd4", kernel2.substr(0, 0x20000));
    // The remaining 176128 bytes go in from 0x40000, skipping bad block 1. The expected bank2 CRC
    // is over the unbroken kernel, so boot must skip the bad block when reading.
    put(cam + "/dev/mtd4", kernel2.substr(0x20000), 0x40000);
    put(cam + "/dev/mtd6", rootfs2);
    const std::string bank2 = "kernel ker2 size 307200 crc32 " + hex(crc_of(kernel2)) +
                              "\nrootfs fs2 size 204800 crc32 " + hex(crc_of(rootfs2)) + "\n";

    // substr(9) drops "bootargs=" to give the expected /proc/cmdline.
    const std::string args2 = "bootargs=console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs";
    const std::vector<std::string> vars2 = {args2, "bootcmd=nand read 0x42000000 ker2 0x100000; bootm",
                                            "ker2=" + record("ker2", 307200), "fs2=" + record("fs2", 204800)};
    const std::vector<std::string> vars1 = {
        "bootargs=console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs", "bootcmd=nand read 0x42000000 ker1 0x100000; bootm 0x42000000",
        "ker1=" + record("ker1", ker1_size), "fs1=" + record("fs1", fs1_size)};
    // Bank 1's kernel and records, but bootargs naming fs2.
    std::vector<std::string> mixed = vars1;
    mixed[0] = args2;
    // Bank 2 named by the boot texts but never installed, or with its root filesystem missing.
    std::vector<std::string> empty2 = vars2, no_fs2 = vars2;
    // Records with size 0 stand for a bank that was named but never written.
    empty2[2] = "ker2=" + record("ker2", 0);
    empty2[3] = "fs2=" + record("fs2", 0);
    // Drops the fs2 record, the last variable.
    no_fs2.pop_back();

    struct Case {
        const char* what;
        std::string copy0, copy1;
        std::string out;
        int status;
        std::string cmdline;
        std::string err = "";
    };
    // Each case gives both copies and the expected output. A bad CRC loses even with the higher
    // counter (9 against 1). A flag of 0 beats 0xFF, so the counter wraps around. When no bank
    // checks out, status is 1, yet the bootargs still reach /proc/cmdline. With neither copy
    // intact, the default environment gives an empty cmdline and the stderr message.
    const Case cases[] = {
        {"higher counter wins", env_copy(vars1, 5), env_copy(vars2, 6), "environment copy 1\n" + bank2 + "bank 2\n", 0,
         args2.substr(9)},
        {"0 in copy 1 beats 0xFF in copy 0", env_copy(vars1, 0xFF), env_copy(vars2, 0),
         "environment copy 1\n" + bank2 + "bank 2\n", 0, args2.substr(9)},
        {"equal counters: copy 0", env_copy(vars1, 7), env_copy(vars2, 7), "environment copy 0\n" + bank1 + "bank 1\n",
         0, vars1[0].substr(9)},
        {"bad CRC loses", env_copy(vars2, 1), env_copy(vars1, 9, false),
         "environment copy 0\n" + bank2 + "bank 2\n", 0, args2.substr(9)},
        {"kernel and root filesystem of different banks", env_copy(mixed, 1), env_copy(mixed, 1, false),
         "environment copy 0\nkernel ker1 size " + std::to_string(ker1_size) + " crc32 " +
             hex(crc_of(ker1.substr(0, ker1_size))) + "\nrootfs fs2 size 0 crc32 0x00000000\nbank none\n",
         1, args2.substr(9)},
        {"bank 2 with empty records", env_copy(empty2, 3), env_copy(vars1, 2),
         "environment copy 0\nkernel ker2 size 0 crc32 0x00000000\nrootfs fs2 size 0 crc32 0x00000000\nbank none\n", 1,
         args2.substr(9)},
        {"bank 2 without a root filesystem record", env_copy(no_fs2, 3), env_copy(vars1, 2),
         "environment copy 0\nkernel ker2 size 307200 crc32 " + hex(crc_of(kernel2)) +
             "\nrootfs fs2 size 0 crc32 0x00000000\nbank none\n",
         1, args2.substr(9)},
        {"neither copy intact", env_copy(vars1, 1, false), env_copy(vars2, 2, false),
         "environment default\nkernel none\nrootfs none\nbank none\n", 1, "",
         "camsim: no kernel started: bootp: unknown command\n"},
    };
    // All cases share one camera and run in order. Each case overwrites the first copy_size bytes
    // of both environment partitions, while the ker2 bad-block entry and bank 2 data stay for
    // every case.
    for (const auto& c : cases) {
        put(cam + "/dev/mtd1", c.copy0);
        put(cam + "/dev/mtd2", c.copy1);
        EXPECT_EQ(camsim({"boot", cam}, c.status, c.err), c.out) << c.what;
        // /proc/cmdline is checked even when the boot fails.
        EXPECT_EQ(read_file(cam + "/proc/cmdline"), c.cmdline + "\n") << c.what;
    }
}

TEST(Camsim, FreshCameraBootsBankOne)
{
    TempDir dir;
    std::string cam = dir / "cam";
    camsim({"init", cam, "--small"});
    std::string cmdline = read_file(cam + "/proc/cmdline");
    // Overwriting the file first proves that boot rewrites /proc/cmdline, rather than passing
    // because init's text is still there.
    write_file(cam + "/proc/cmdline", "stale\n");
    std::string out = camsim({"boot", cam});
    EXPECT_EQ(out.substr(0, out.find('\n')), "environment copy 0");
    // 524288 and 1048576 are 0x80000 and 0x100000 in decimal.
    EXPECT_NE(out.find("\nkernel ker1 size 524288 crc32 0x"), std::string::npos) << out;
    EXPECT_NE(out.find("\nrootfs fs1 size 1048576 crc32 0x"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.rfind("bank")), "bank 1\n");
    EXPECT_EQ(read_file(cam + "/proc/cmdline"), cmdline);
}

// A boot that saves, cut by the option as a power loss ends it; the next boot does it again.
TEST(Camsim, BootPowercutEndsTheBootAsAPowerLoss)
{
    TempDir dir;
    std::string cam = dir / "cam";
    camsim({"init", cam, "--small"});
    std::string env1 = read_file(cam + "/dev/mtd1");
    std::vector<std::string> vars;
    // Splits env1's variables at their NULs, starting at offset 5 and stopping at the empty string
    // that ends the list.
    for (size_t at = 5; env1[at] != '\0'; at = env1.find('\0', at) + 1)
        vars.push_back(env1.substr(at, env1.find('\0', at) - at));
    // Per the expected head, this variable makes boot count a boot and save the environment.
    vars.push_back("upgrade_available=1");
    // Copy 0 gets flag 2. Copy 1 keeps what init wrote, and the save then goes to copy 1 with flag
    // 3, one higher.
    put(cam + "/dev/mtd1", env_copy(vars, 2));
    const std::string head = "environment copy 0\nbootcount 1 limit off\nsaveenv copy 1 flag 3\n";
    // The copy's range is its two erase blocks: two erases, then its pages.
    EXPECT_EQ(camsim({"boot", cam, "--powercut", "2"}, 137), head + "power lost\n");
    // The cut fell after the two erases and before any page was programmed.
    EXPECT_NE(camsim({"stats", cam}).find("\nmtd2 env2 erased=2 programmed=0 "), std::string::npos);
    // Copy 1 was left erased and so fails its CRC. Copy 0 is picked again, and the same save is
    // repeated.
    std::string out = camsim({"boot", cam});
    EXPECT_EQ(out.substr(0, head.size()), head);
    EXPECT_EQ(out.substr(out.size() - 7), "bank 1\n");
    // Counters accumulate: two erases from the cut boot plus two now. 0x40000 / 2048 gives 128
    // pages programmed.
    EXPECT_NE(camsim({"stats", cam}).find("\nmtd2 env2 erased=4 programmed=128 "), std::string::npos);
}

// A port's camera made without editing its files: 256 KiB erase blocks, environment partitions
// of 1 MiB; the copies where the boot loader of camsim's board keeps them, and it boots.
TEST(Camsim, InitTakesTheEnvironmentPartitionsAndTheGeometry)
{
    TempDir dir;
    std::string cam = dir / "cam";
    // Geometry reads as page size, OOB size and erase size, in the same order as the flash.conf
    // fields 2048 64 and 0x40000.
    camsim({"init", cam, "--small", "--geometry", "2048/64/262144", "--env-partitions", "0x100000"});
    const std::string conf = read_file(cam + "/flash.conf");
    EXPECT_NE(conf.find("\nmtd1 env1 0x100000 0x40000 2048 64 nand\nmtd2 env2 0x100000 0x40000 2048 64 nand\n"),
              std::string::npos)
        << conf;
    // mtd2 starts after uboot's 0x100000 and env1's 0x100000, so at 0x200000 = 2097152.
    EXPECT_EQ(read_file(cam + "/sys/class/mtd/mtd2/offset"), "2097152\n");
    const std::string env1 = read_file(cam + "/dev/mtd1");
    EXPECT_EQ(env1.size(), 0x100000u);
    // Only the first 0x40000 erase block holds the copy. The rest of the 1 MiB partition stays
    // 0xFF.
    EXPECT_EQ(env1.find_first_not_of('\xFF', 0x40000), std::string::npos);  // the copy's block alone
    const std::string out = camsim({"boot", cam});
    EXPECT_EQ(out.substr(0, 19), "environment copy 0\n");
    EXPECT_EQ(out.substr(out.size() - 7), "bank 1\n");
    // Without --geometry the erase block is 131072 bytes. 0x30000 is one and a half of those, so
    // init fails with status 1.
    camsim({"init", cam, "--env-partitions", "0x30000"}, 1,
           "camsim: pages of 2048 bytes in erase blocks of 131072 bytes do not divide env1\n");
}

TEST(Camsim, UsageErrors)
{
    // Each argument list must give status 2 and usage text. They cover missing or unknown commands
    // and option values, trailing characters after numbers, zero counts, a geometry with two
    // fields, and options that belong to another command.
    for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                   {"init"},
                                                                   {"frob", "/tmp"},
                                                                   {"init", "/tmp/x", "--big"},
                                                                   {"init", "/tmp/x", "--svg", "/tmp/y"},
                                                                   {"init", "/tmp/x", "--geometry"},
                                                                   {"init", "/tmp/x", "--geometry", "4096/224"},
                                                                   {"init", "/tmp/x", "--geometry", "4096/224/262144x"},
                                                                   {"powercut", "/tmp/x", "--geometry", "4096/224/262144"},
                                                                   {"powercut", "/tmp/x", "--svg"},
                                                                   {"powercut", "/tmp/x", "--sample", "0"},
                                                                   {"powercut", "/tmp/x", "--sample", "4x"},
                                                                   {"boot", "/tmp/x", "--powercut"},
                                                                   {"boot", "/tmp/x", "--powercut", "0"},
                                                                   {"boot", "/tmp/x", "--powercut", "3x"},
                                                                   {"boot", "/tmp/x", "--small"}}) {
        RunResult r = run(bin("camsim"), args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("usage: camsim"), std::string::npos);
    }
}

// The report a release engineer runs on an image: the table on stdout, the picture, the time
// on stderr, and the exit status that says whether any cut leaves a broken bank.
TEST(Camsim, PowercutReportsEveryCutOfAnInstall)
{
    TempDir dir;
    write_file(dir / "ker", std::string(3000, 'k'));
    write_file(dir / "fs", std::string(5000, 'f'));
    // mkupgrade packs the two dummy images into the image that the sweep installs.
    RunResult packed = run(bin("mkupgrade"), {"--version", "1.7.0.80", "-o", dir / "fw.bin", "ker=" + (dir / "ker"),
                                              "fs=" + (dir / "fs")});
    ASSERT_EQ(packed.status, 0) << packed.err;

    // Sampled inside the environment saves, to keep the test short; the table is exact all the
    // same (the sweep steps cut by cut wherever the outcome changes).
    RunResult r = run(bin("camsim"), {"powercut", dir / "fw.bin", "--small", "--sample", "64", "--svg", dir / "cuts.svg"});
    EXPECT_EQ(r.status, 0) << r.err;
    long mutations = 0, installs = 0, points = 0;
    // The mutation count is parsed from the first line. The whole prefix is then rebuilt and
    // compared exactly.
    ASSERT_EQ(sscanf(r.out.c_str(), "power cut at each of the %ld flash mutations of update -u with", &mutations), 1)
        << r.out;
    std::string head = "power cut at each of the " + std::to_string(mutations) +
                       " flash mutations of update -u with " + (dir / "fw.bin") + " (";
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    // The install count follows the opening parenthesis.
    ASSERT_EQ(sscanf(r.out.c_str() + head.size(), "%ld installs)", &installs), 1);
    // stderr: the cut points to try first (further lines come only every few seconds), the
    // time last.
    const std::string first = "camsim: " + std::to_string(mutations) + " cut points to try\n";
    EXPECT_EQ(r.err.substr(0, first.size()), first) << r.err;
    char tail[64];
    snprintf(tail, sizeof tail, "camsim: %ld installs in ", installs);
    // Starting the search at size - 2 skips the final newline, so last_line is the start of the
    // last stderr line.
    const size_t last_line = r.err.rfind('\n', r.err.size() - 2) + 1;
    EXPECT_EQ(r.err.substr(last_line, strlen(tail)), tail) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - 3), " s\n") << r.err;

    // Every outcome has its row; the rows share out the cut points; nothing is broken.
    std::vector<std::string> lines;
    // Splits stdout at newlines. Text after the last newline, if any, is dropped.
    for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(r.out.substr(at, end - at));
    ASSERT_GE(lines.size(), 12u) << r.out;
    EXPECT_EQ(lines[2], "after the cut                                    cuts  cut points");
    const char* rows[] = {"the old bank boots", "the new bank boots", "kernel and root filesystem of different banks",
                          "uboot half written", "a broken bank"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(lines[3 + i].substr(0, strlen(rows[i])), rows[i]);
        // atol skips the padding from column 47 and reads the cuts count, the first number in the
        // row. Summed over the five rows, the counts must equal the number of mutations.
        points += atol(lines[3 + i].c_str() + 47);
    }
    EXPECT_EQ(points, mutations);
    // An outcome with no cuts shows 0 and a dash for its cut points.
    EXPECT_EQ(lines[7], "a broken bank                                       0  -");
    EXPECT_EQ(lines[8], "");
    // The partitions in the order the install reaches them: the kernel, then the root
    // filesystem of bank 2, with the environment saves around them; the last save ends it.
    EXPECT_EQ(lines[9], "flash mutations in order                         cuts  cut points");
    std::string order;
    for (size_t i = 10; i < lines.size(); ++i)
        order += lines[i].substr(0, lines[i].find(' ')) + " ";
    EXPECT_NE(order.find("ker2 env2 env1 fs2 env2 env1 "), std::string::npos) << order;
    // The last row's cut points end with the final mutation number, the total.
    EXPECT_EQ(lines.back().substr(lines.back().rfind('-') + 1), std::to_string(mutations));

    std::string svg = read_file(dir / "cuts.svg");
    EXPECT_EQ(svg.substr(0, 4), "<svg");
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    // The picture must name both bank 2 partitions, env1, the outcome labels with their counts,
    // and the axis text.
    for (const char* text : {">ker2<", ">fs2<", ">env1<", ">the old bank boots: ", ">a broken bank: 0<",
                             "flash mutation (cut point)"})
        EXPECT_NE(svg.find(text), std::string::npos) << text;
}

// What a sweep shows while it runs: with --progress 0 a line after every run that settled cut
// points, each with more done and a share that grows, never the last cut (the time line ends it);
// stdout's table as without it.
TEST(Camsim, PowercutShowsItsProgressAndWhatIsLeft)
{
    TempDir dir;
    write_file(dir / "ker", std::string(3000, 'k'));
    write_file(dir / "fs", std::string(5000, 'f'));
    ASSERT_EQ(run(bin("mkupgrade"), {"--version", "1.7.0.80", "-o", dir / "fw.bin", "ker=" + (dir / "ker"),
                                      "fs=" + (dir / "fs")}).status, 0);
    const std::vector<std::string> sweep = {"powercut", dir / "fw.bin", "--small", "--sample", "64"};
    // A run without --progress is the reference for stdout, which must come out identical.
    RunResult quiet = run(bin("camsim"), sweep);
    std::vector<std::string> args = sweep;
    args.insert(args.end(), {"--progress", "0"});
    RunResult r = run(bin("camsim"), args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, quiet.out);

    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(r.err.substr(at, end - at));
    ASSERT_GE(lines.size(), 4u) << r.err;
    long total = 0;
    ASSERT_EQ(sscanf(lines[0].c_str(), "camsim: %ld cut points to try", &total), 1) << r.err;
    EXPECT_EQ(lines[0], "camsim: " + std::to_string(total) + " cut points to try");
    long before = 0, share_before = 0;
    // Only the lines between the opening count and the closing time line are progress lines.
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        long done = 0, of = 0, share = 0;
        double left = -1;
        char end = 0;
        // %c must read the final t of "left", so a line cut short before it fails the count of 5.
        ASSERT_EQ(sscanf(lines[i].c_str(), "camsim: %ld of %ld cut points done (%ld%%), about %lf s lef%c", &done, &of,
                         &share, &left, &end), 5);
        EXPECT_EQ(end, 't');
        EXPECT_EQ(of, total);
        EXPECT_GT(done, before);
        // No progress line reports the last cut.
        EXPECT_LT(done, total);
        // The share is the integer floor, so 37 of 120 done shows 30.
        EXPECT_EQ(share, done * 100 / total);
        EXPECT_GE(share, share_before);
        EXPECT_GE(left, 0);
        before = done;
        share_before = share;
    }
    EXPECT_EQ(lines.back().substr(0, 8), "camsim: ");
    // The time line closes stderr, after every progress line.
    EXPECT_NE(lines.back().find(" installs in "), std::string::npos) << r.err;
}

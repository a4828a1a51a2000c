// The update command line and the order of one run, on a simulated camera.
#include "sim/sim.h"
#include "tests/support/camera.h"
#include "tests/support/run.h"
#include "update/env/env.h"
#include "update/front/front.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace qvtest;

namespace {

// The exact help text. It follows the version line for --help and ends stdout whenever options are
// refused.
const std::string usage_text =
    "Usage:\n"
    "  update [OPTION] upfw_file \n"
    "  Writes to the specified MTD device.\n"
    "\n"
    "   --help\tdisplay this help and exit\n"
    "-v --version\toutput version information and exit\n"
    "   --show\tShow Quovera uboot information \n"
    "-u --upfw\tUpdate Quovera upgrade images\n"
    "-a --analysis\tAnalysis Quovera upgrade images\n"
    "-l --list\tList upgrade image information\n"
    "-S --system [id]\tSwitch Quovera System\n"
    "-N --sn [sn]\tUpdate Quovera uboot SN \n"
    "-C --cmdline [str]\tUpdate Quovera uboot cmdline \n"
    "   --bootargs [str]\tUpdate Quovera uboot bootargs \n"
    "   --bootcmd [str]\tUpdate Quovera uboot bootcmd \n"
    "-D --delay [digit]\tUpdate Quovera uboot bootdelay \n"
    "   --auto_boot [digit]\tUpdate Quovera uboot load linux from nandflash or no \n"
    "   --auto_dl [digit]\tUpdate Quovera uboot load linux from network or no \n"
    "   --pri_addr [hex]\tUpdate Quovera uboot pri_addr \n"
    "   --pri_file [str]\tUpdate Quovera updated file name(32bytes) \n"
    "   --serverip [ip]\tUpdate Quovera uboot tftpd server ip \n"
    "-E --eth0_mac [MAC]\tUpdate Quovera uboot eth0 MAC \n"
    "   --eth0_ip [ip]\tUpdate Quovera uboot eth0 lan ip \n"
    "   --eth0_mask [ip]\tUpdate Quovera uboot eth0 lan mask \n"
    "   --eth0_gw [ip]\tUpdate Quovera uboot eth0 lan gw \n"
    "-W --wifi0_mac [MAC]\tUpdate Quovera uboot wifi0 MAC \n"
    "   --wifi0_ip [ip]\tUpdate Quovera uboot wifi0 ip \n"
    "   --wifi0_mask [ip]\tUpdate Quovera uboot wifi0 mask\n"
    "   --wifi0_gw [ip]\tUpdate Quovera uboot wifi0 gw \n"
    "   --status\tPrint the banks and their records as JSON\n"
    "   --confirm\tConfirm the release on trial once it runs well\n"
    "   --check\tCheck this camera against its board description (writes nothing)\n"
    "\n";

// The image path used when no file name is given.
const std::string default_image = "/dev/shm/updateFM.bin";

// The two 256-byte blocks of the ResultLog.
std::string result_log(const std::string& code, const std::string& message)
{
    // The first block holds the code in decimal and a newline, NUL-filled to 256 bytes; "-15\n" is
    // followed by 252 NULs.
    std::string log = code + "\n";
    log.resize(256, '\0');
    // The message is cut to 255 bytes, so at least one NUL follows it; a 301-byte message keeps
    // its first 255 bytes.
    std::string second = message.substr(0, 255);
    second.resize(256, '\0');
    return log + second;
}

// Each test gets its own temporary folder with a small camera in it. Runs go through the
// update-sim program with the camera root.
class FrontTest : public testing::Test {
protected:
    void SetUp() override
    {
        RunResult r = run(bin("camsim"), {"init", root, "--small"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    RunResult update(const std::vector<std::string>& args) { return run(bin("update-sim"), args, root); }
    std::string at(const std::string& path) const { return root + path; }

    // A variable as the camera's environment holds it now; "(unset)" when it has none.
    std::string env(const char* name)
    {
        // CAMSIM_ROOT points the in-process store at this camera. It stays set for later
        // in-process calls such as env_store_set.
        setenv("CAMSIM_ROOT", root.c_str(), 1);
        sim_reset();
        // The open's stderr is kept and shown only when the open fails.
        testing::internal::CaptureStderr();
        int rc = env_store_open();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 0) << err;
        const char* value = env_store_get(name);
        return value ? value : "(unset)";
    }

    // Empty when no shell command has been run.
    std::string shell_log() { return file_exists(at("/sim/shell.log")) ? read_file(at("/sim/shell.log")) : ""; }
    // Breaks an environment copy's CRC: one byte of its data changed.
    void damage(const std::string& device)
    {
        // Flips the low bit of byte 5, so the copy's CRC no longer matches.
        std::string bytes = read_file(at(device));
        bytes[5] ^= 1;
        write_file(at(device), bytes);
    }

    // Declared first because root is built from it.
    TempDir dir;
    std::string root = dir / "cam";
};

TEST_F(FrontTest, NoArgumentsDoNothing)
{
    RunResult r = update({});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // No ResultLog appears when no work is asked for.
    EXPECT_FALSE(file_exists(at("/mnt/nand/upfw.log")));
}

TEST_F(FrontTest, HelpPrintsTheVersionAndTheUsageAndGoesOn)
{
    // --help prints and goes on, so the -D 7 after it is still stored.
    RunResult r = update({"--help", "-D", "7"});
    EXPECT_EQ(r.out, "Quovera update version: 0.1.0.1\n" + usage_text);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(env("bootdelay"), "7");
}

TEST_F(FrontTest, OptionsStoreTheirVariables)
{
    // 40 characters. Its first 32 are the longest sn and bootfile accepted; 36 and 33 are refused
    // in a later test.
    const std::string s40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    const std::string long_text(600, 'q');
    struct Case {
        std::vector<std::string> args;
        const char* key;
        std::string value;
    };
    // -D reads C number prefixes (0x0A is hex, 012 is octal) and stores the value in decimal.
    // bootargs take up to 511 characters, --eth0_g is a unique prefix of --eth0_gw, and MAC
    // letters keep their case.
    const std::vector<Case> cases = {
        {{"-D", "255"}, "bootdelay", "255"},
        {{"-D", "0x0A"}, "bootdelay", "10"},
        {{"-D", "012"}, "bootdelay", "10"},
        {{"-D", "0"}, "bootdelay", "0"},
        {{"-D9"}, "bootdelay", "9"},
        {{"-N", s40.substr(0, 32)}, "sn", s40.substr(0, 32)},
        {{"--sn=SN-1"}, "sn", "SN-1"},
        {{"-C", "console=ttyS0 ubi.mtd=fs1"}, "bootargs", "console=ttyS0 ubi.mtd=fs1"},
        {{"--bootargs", long_text.substr(0, 511)}, "bootargs", long_text.substr(0, 511)},
        {{"--bootcmd", "nand read 0 ker1"}, "bootcmd", "nand read 0 ker1"},
        {{"--pri_file", s40.substr(0, 32)}, "bootfile", s40.substr(0, 32)},
        {{"--serverip", "192.168.1.5"}, "serverip", "192.168.1.5"},
        {{"-E", "00:11:22:33:44:66"}, "ethaddr", "00:11:22:33:44:66"},
        {{"-E", "0A:bc:De:F0:12:34"}, "ethaddr", "0A:bc:De:F0:12:34"},
        {{"--eth0_ip", "10.0.0.2"}, "ipaddr", "10.0.0.2"},
        {{"--eth0_mask", "255.0.0.0"}, "netmask", "255.0.0.0"},
        {{"--eth0_g", "10.0.0.1"}, "gateway", "10.0.0.1"},  // a prefix is enough
        {{"-W", "aa:bb:cc:dd:ee:ff"}, "wifimac", "aa:bb:cc:dd:ee:ff"},
        {{"--wifi0_ip", "192.168.0.9"}, "wifiip", "192.168.0.9"},
        {{"--wifi0_mask", "255.255.0.0"}, "wifinm", "255.255.0.0"},
        {{"--wifi0_gw", "192.168.0.1"}, "wifigw", "192.168.0.1"},
    };
    for (const Case& c : cases) {
        // The trace shows at most 40 characters of the value, since one case has 511.
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1].substr(0, 40) : ""));
        RunResult r = update(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(env(c.key), c.value);
    }
}

// A boot text that the PartitionTable cannot hold would make every later -S and -u refuse:
// it is refused at once, and nothing is stored.
TEST_F(FrontTest, BootTextsLongerThanTheTableHoldsAreRefused)
{
    // One character more than the 511 allowed.
    const std::string too_long(512, 'q');
    struct Case {
        std::string option;
        const char* key;
        std::string err;
    } cases[] = {
        {"-C", "bootargs", "Error: bootargs longer than 511 characters\nupdate cmdline faild.\n"},
        {"--bootargs", "bootargs", "Error: bootargs longer than 511 characters\nupdate bootargs failed. \n"},
        {"--bootcmd", "bootcmd", "Error: bootcmd longer than 511 characters\nupdate bootcmd failed. \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        // Both environment copies, compared byte for byte, so any store would show.
        const std::string before = read_file(at("/dev/mtd1")) + read_file(at("/dev/mtd2"));
        RunResult r = update({c.option, too_long});
        EXPECT_EQ(r.out, usage_text);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(read_file(at("/dev/mtd1")) + read_file(at("/dev/mtd2")), before);
    }
}

// A value the boot loader or the network cannot take, or a text that does not fit its field, is
// refused before any option stores anything: the -D 7 beside it is not stored either.
TEST_F(FrontTest, ValuesThatMayNotBeStoredAreRefusedBeforeAnythingIsStored)
{
    const std::string s36(36, 's');
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // 4294967296 is 2^32, which a 32-bit read would wrap to 0. "1.2.3.0004" has a four-digit
    // field, and a trailing space makes an address invalid. The last case shows that every refused
    // value is reported, in argument order.
    const std::vector<Case> cases = {
        {{"-D", "300"}, "Error: bootdelay \"300\" is not a number from 0 to 255\nupdate bootdelay faild.\n"},
        {{"-D", "-1"}, "Error: bootdelay \"-1\" is not a number from 0 to 255\nupdate bootdelay faild.\n"},
        {{"--delay=4x"}, "Error: bootdelay \"4x\" is not a number from 0 to 255\nupdate bootdelay faild.\n"},
        {{"-D", "abc"}, "Error: bootdelay \"abc\" is not a number from 0 to 255\nupdate bootdelay faild.\n"},
        {{"-D", "4294967296"}, "Error: bootdelay \"4294967296\" is not a number from 0 to 255\nupdate bootdelay faild.\n"},
        {{"-N", s36}, "Error: sn longer than 32 characters\nupdate sn faild.\n"},
        {{"--pri_file", s36.substr(0, 33)}, "Error: bootfile longer than 32 characters\nupdate pri_file faild.\n"},
        {{"-E", "nonsense-mac"}, "Error: ethaddr \"nonsense-mac\" is not a MAC address\nupdate eth0 mac faild.\n"},
        {{"-E", "00:11:22:33:44:5g"}, "Error: ethaddr \"00:11:22:33:44:5g\" is not a MAC address\nupdate eth0 mac faild.\n"},
        {{"-W", "00:11:22:33:44"}, "Error: wifimac \"00:11:22:33:44\" is not a MAC address\nupdate wifi0 mac faild.\n"},
        {{"-W", "00:11:22:33:44:55:"}, "Error: wifimac \"00:11:22:33:44:55:\" is not a MAC address\nupdate wifi0 mac faild.\n"},
        {{"--eth0_ip=999.1.1.1"}, "Error: ipaddr \"999.1.1.1\" is not an IPv4 address\nupdate eth0 ip address faild.\n"},
        {{"--serverip", "1.2.3"}, "Error: serverip \"1.2.3\" is not an IPv4 address\nupdate tftpd ip address faild.\n"},
        {{"--eth0_mask", "255.255.255.0.0"},
         "Error: netmask \"255.255.255.0.0\" is not an IPv4 address\nupdate eth0 netmask faild.\n"},
        {{"--eth0_gw", "10.0.0.1 "}, "Error: gateway \"10.0.0.1 \" is not an IPv4 address\nupdate eth0 gateway faild.\n"},
        {{"--wifi0_ip", "1.2.3.0004"}, "Error: wifiip \"1.2.3.0004\" is not an IPv4 address\nupdate wifi0 ip address faild.\n"},
        {{"--wifi0_mask", ""}, "Error: wifinm \"\" is not an IPv4 address\nupdate wifi0 netmask faild.\n"},
        {{"--wifi0_gw", "a.b.c.d"}, "Error: wifigw \"a.b.c.d\" is not an IPv4 address\nupdate wifi0 gateway faild.\n"},
        // Every refused value is named, whatever its place.
        {{"-E", "x", "-D", "256"},
         "Error: ethaddr \"x\" is not a MAC address\nupdate eth0 mac faild.\n"
         "Error: bootdelay \"256\" is not a number from 0 to 255\nupdate bootdelay faild.\n"},
    };
    // Taken once: after all cases neither copy may differ, so no run wrote anything.
    const std::string before = read_file(at("/dev/mtd1")) + read_file(at("/dev/mtd2"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        // Each case runs after a valid -D 7, which the refusal must keep from being stored.
        std::vector<std::string> args = {"-D", "7"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = update(args);
        EXPECT_EQ(r.out, usage_text);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 255);
    }
    EXPECT_EQ(read_file(at("/dev/mtd1")) + read_file(at("/dev/mtd2")), before);
}

TEST_F(FrontTest, NumberOnlyOptionsChangeNothing)
{
    const std::string before = read_file(at("/dev/mtd1")) + read_file(at("/dev/mtd2"));
    // --auto_boot, --auto_dl and --pri_addr accept any value, even "x", and store nothing.
    RunResult r = update({"--auto_boot", "7", "--auto_dl", "x", "--pri_addr", "0x42000000"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(at("/dev/mtd1")) + read_file(at("/dev/mtd2")), before);
}

TEST_F(FrontTest, AParserErrorStopsParsingAndEndsWithTheUsage)
{
    const std::string prog = bin("update-sim");
    struct Case {
        std::vector<std::string> args;
        std::string diagnostic;  // the C library's
    };
    // In each case -N abc comes before the error and -D 5 after it. The exception is the last,
    // where -D 5 comes first and a -D with no value ends the line. The -? case ends the same way
    // but without a library diagnostic.
    const std::vector<Case> cases = {
        {{"-N", "abc", "-x", "-D", "5"}, prog + ": invalid option -- 'x'\n"},
        {{"-N", "abc", "-?", "-D", "5"}, ""},
        {{"-N", "abc", "--bogus", "-D", "5"}, prog + ": unrecognized option '--bogus'\n"},
        {{"-N", "abc", "--wifi0_m", "x", "-D", "5"},
         prog + ": option '--wifi0_m' is ambiguous; possibilities: '--wifi0_mac' '--wifi0_mask'\n"},
        {{"-N", "abc", "--help=x", "-D", "5"}, prog + ": option '--help' doesn't allow an argument\n"},
        {{"-D", "5", "-N", "abc", "-D"}, prog + ": option requires an argument -- 'D'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2]);
        RunResult r = update(c.args);
        EXPECT_EQ(r.out, usage_text);
        EXPECT_EQ(r.err, c.diagnostic + "Error: Unknow option\n");
        EXPECT_EQ(r.status, 255);
        // Options before the error have acted and options after it have not: sn is abc, and
        // bootdelay is 5 only when -D 5 came first.
        EXPECT_EQ(env("sn"), "abc");
        EXPECT_EQ(env("bootdelay"), c.args[0] == "-D" ? "5" : "1");  // the factory value
        // Restores bootdelay to 1 and changes sn, so the next case starts from the same values.
        ASSERT_EQ(update({"-D", "1", "-N", "none"}).status, 0);
    }
}

TEST_F(FrontTest, AFailingOptionLetsTheLaterOnesRunThenEndsWithTheUsage)
{
    // -S 3 fails, --eth0_mask still stores its value, and -S 0 fails again. One failure is enough
    // for the usage and status 255.
    RunResult r = update({"-S", "3", "--eth0_mask", "255.255.255.0", "-S", "0"});
    EXPECT_EQ(r.out, usage_text);
    EXPECT_EQ(r.err,
              "Unknown fs index, please choose 1 or 2\n"
              "switch system faild.\n"
              "Unknown fs index, please choose 1 or 2\n"
              "switch system faild.\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(env("netmask"), "255.255.255.0");
    EXPECT_EQ(shell_log(), "");  // no reboot
}

TEST_F(FrontTest, ASystemIdBeyond32BitsIsNoBankNumber)
{
    // 2^32 + 1 must not wrap round to bank 1 and reboot the camera.
    RunResult r = update({"-S", "4294967297"});
    EXPECT_EQ(r.err, "Unknown fs index, please choose 1 or 2\nswitch system faild.\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(shell_log(), "");
}

TEST_F(FrontTest, ListingTakesTheOnePositionalArgumentElseTheDefault)
{
    // An earlier ResultLog that the listing must leave as it is.
    write_file(at("/mnt/nand/upfw.log"), "earlier run");
    struct Case {
        std::vector<std::string> args;
        std::string path;
    };
    // The image path is the one positional argument, wherever it stands, before or after --list.
    const std::vector<Case> cases = {
        {{"-l"}, default_image},
        {{"-l", "/tmp/one.bin"}, "/tmp/one.bin"},
        {{"/tmp/one.bin", "--list"}, "/tmp/one.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        RunResult r = update(c.args);
        EXPECT_EQ(r.out, "List upfw " + c.path + " infomation.\n");
        // No image exists at the path, so the open fails.
        EXPECT_EQ(r.err, "open output imager: No such file or directory\nList upfw " + c.path +
                             " infomation failed!\n");
        EXPECT_EQ(r.status, 255);
    }
    EXPECT_EQ(read_file(at("/mnt/nand/upfw.log")), "earlier run");
}

// A second image name is a mistake ("update -u *.bin"): refused before any option acts, so
// neither the image at the default path nor any option's variable is touched.
TEST_F(FrontTest, TwoOrMoreImageNamesAreRefusedBeforeAnythingIsDone)
{
    write_file(at(default_image), "whatever sits at the default path");
    const std::string before = read_file(at("/dev/mtd1")) + read_file(at("/dev/mtd2"));
    struct Case {
        std::vector<std::string> args;
        std::string extra;
    };
    // -u and -l take no argument, so a name after them is positional. In the third case a.bin is
    // the image and b.bin is reported as the first extra name, ahead of c.bin.
    const std::vector<Case> cases = {
        {{"-D", "9", "-u", "new.bin", "fw.bin"}, "fw.bin"},
        {{"-l", "a.bin", "b.bin"}, "b.bin"},
        {{"a.bin", "-N", "x", "-l", "b.bin", "c.bin"}, "b.bin"},
        {{"a.bin", "b.bin", "-S", "2"}, "b.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        RunResult r = update(c.args);
        EXPECT_EQ(r.out, usage_text);
        EXPECT_EQ(r.err, "Error: one image file only, \"" + c.extra + "\" is one too many\n");
        EXPECT_EQ(r.status, 255);
    }
    EXPECT_EQ(read_file(at("/dev/mtd1")) + read_file(at("/dev/mtd2")), before);
    EXPECT_FALSE(file_exists(at("/mnt/nand/upfw.log")));
    EXPECT_EQ(shell_log(), "");
}

// A log that captures both streams (as the camera's web front end reads it) shows the run's
// lines in the order they were printed, also when standard output is no terminal.
TEST_F(FrontTest, OneLogOfBothStreamsKeepsTheOrderOfTheRun)
{
    // Both streams are merged into one in write order. The lines must come as the run printed
    // them: stdout, then stderr twice.
    RunResult r = qvtest::run_merged(bin("update-sim"), {"-l"}, root);
    EXPECT_EQ(r.out, "List upfw /dev/shm/updateFM.bin infomation.\n"
                     "open output imager: No such file or directory\n"
                     "List upfw /dev/shm/updateFM.bin infomation failed!\n");
    EXPECT_EQ(r.status, 255);
}

TEST_F(FrontTest, AnImagePathTooLongIsRefusedNotCut)
{
    // 127 bytes starting with '/'. With the extra 'q' the path has 128 bytes and is refused.
    std::string path127(127, 'p');
    path127[0] = '/';
    write_file(at(path127), "an image that must not be read");  // what the cut path would name

    RunResult r = update({"-N", "kept", "-l", path127 + "q"});
    EXPECT_EQ(r.out, usage_text);
    EXPECT_EQ(r.err, "Error: image path too long\n");
    EXPECT_EQ(r.status, 255);
    // The -N before the refused path has been stored, so this refusal comes after the options act,
    // unlike the two-image refusal.
    EXPECT_EQ(env("sn"), "kept");

    // At 127 bytes the path is taken as it stands and read, and the short file fails the size
    // check.
    r = update({"-l", path127});
    EXPECT_EQ(r.out, "List upfw " + path127 + " infomation.\n");
    EXPECT_EQ(r.err, "Bad size: \"" + path127 + "\" is no valid image\nList upfw " + path127 +
                         " infomation failed!\n");
    EXPECT_EQ(r.status, 255);
}

TEST_F(FrontTest, ListingAGoodImage)
{
    write_file(dir / "k", std::string(1536, 'k'));
    // A ker slot of 1536 bytes. The listing shows it at offset 0x800 with size 2 K, as the slot is
    // padded to 2048 bytes.
    RunResult m = run(bin("mkupgrade"), {"--version", "1.7.0.77", "--date", "2021-02-26", "-o",
                                         at(default_image), "ker=" + (dir / "k")});
    ASSERT_EQ(m.status, 0) << m.err;
    RunResult r = update({"-l"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Slots not packed show only their version.
    EXPECT_EQ(r.out,
              "List upfw /dev/shm/updateFM.bin infomation.\n"
              "Image info: \n"
              "cmd: \nversion = 1.7.0.77\n"
              "bld: \nversion = 1.7.0.77\n"
              "ker: \n"
              "offset  = 0x00000800\n"
              "size    = 2 K\n"
              "addr    = 0x00000000\n"
              "flag    = 0x00000000\n"
              "date    = 2021/2/26\n"
              "crc32   = 0x03559DA9\n"
              "version = 1.7.0.77\n"
              "fs: \nversion = 1.7.0.77\n"
              "tool: \nversion = 1.7.0.77\n"
              "bld2: \nversion = 1.7.0.77\n");
    EXPECT_FALSE(file_exists(at("/mnt/nand/upfw.log")));
}

// Runs with an UpgradeImage: the gate, the listing, the analysis and the update, in this order.
class RunTest : public FrontTest {
protected:
    void SetUp() override
    {
        FrontTest::SetUp();
        // A shell script for the cmd slot, which the analysis extracts to /dev/shm/update.
        write_file(dir / "cmd", "#!/bin/sh\necho new tool\n");
        // 5000 and 9000 bytes, recorded after an install as 6144 and 10240, each rounded up to
        // whole 2048-byte units.
        write_file(dir / "ker", std::string(5000, 'k'));
        write_file(dir / "fs", std::string(9000, 'f'));
    }
    // Builds the image at the camera's default path. The mask 0x3f is the 63 the gate prints.
    void pack(const std::string& version, const std::vector<std::string>& slots)
    {
        std::vector<std::string> args = {"--version", version, "--date", "2021-02-26", "--ai-mask", "0x3f",
                                         "-o", at(default_image)};
        for (const std::string& slot : slots)
            args.push_back(slot + "=" + (dir / slot));
        RunResult r = run(bin("mkupgrade"), args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // What the gate prints on this camera (an imx327 sensor, the 8211 PHY) up to the sensor rule
    // and after it.
    static std::string gate_to_sensor(const std::string& version)
    {
        return "\n$$$$$$ ai_val=63 \n\nversion = " + version +
               "\n\n$$$$$$ product=QVZ27R0807TA502G0100P77770000000 \n\n"
               "====ai_upfw_val=63======\n"
               "====update=chipinfo=QVZ27R0807TA502G0100P77770000000======\n";
    }
    static std::string gate(const std::string& version)
    {
        return gate_to_sensor(version) + "=========== new phy 8211 ======= \n";
    }
    // The ResultLog's whole content, both blocks.
    std::string log() { return read_file(at("/mnt/nand/upfw.log")); }
};

TEST_F(RunTest, GateThenListingThenAnalysisWhateverTheOptionOrder)
{
    pack("1.7.0.80", {"cmd"});
    const std::string listing = "List upfw /dev/shm/updateFM.bin infomation.\n"
                                "Image info: \n"
                                "cmd: \n"
                                "offset  = 0x00000800\n"
                                "size    = 2 K\n"
                                "addr    = 0x00000000\n"
                                "flag    = 0x00000000\n"
                                "date    = 2021/2/26\n"
                                "crc32   = 0xECC1E0FE\n"
                                "version = 1.7.0.80\n"
                                "bld: \nversion = 1.7.0.80\n"
                                "ker: \nversion = 1.7.0.80\n"
                                "fs: \nversion = 1.7.0.80\n"
                                "tool: \nversion = 1.7.0.80\n"
                                "bld2: \nversion = 1.7.0.80\n";
    const std::string analysis = "Analysis image /dev/shm/updateFM.bin \n"
                                 "==============name /dev/shm/updateFM.bin=\n"
                                 "Create file: /dev/shm/update \n";
    const std::string cmd = read_file(dir / "cmd");
    // Both orders of -a and -l must print the same thing: the gate, then the listing, then the
    // analysis.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-a", "-l"}, {"-l", "-a"}}) {
        SCOPED_TRACE(args[0]);
        write_file(at("/dev/shm/update"), std::string(4000, 'o'));  // an older, longer tool
        write_file(at("/sim/shell.log"), "");
        RunResult r = update(args);
        EXPECT_EQ(r.out, gate("1.7.0.80") + listing + analysis);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        // The older 4000-byte file is replaced, not overwritten in place. The result is the
        // 2048-byte cmd slot: the script with 0xFF after it.
        EXPECT_EQ(read_file(at("/dev/shm/update")), cmd + std::string(2048 - cmd.size(), '\xFF'));
        // The extracted tool is made executable through the shell, the run's only shell command.
        EXPECT_EQ(shell_log(), "chmod 755 /dev/shm/update\t0\n");
        // A successful analysis writes no ResultLog.
        EXPECT_FALSE(file_exists(at("/mnt/nand/upfw.log")));
    }
}

TEST_F(RunTest, AGateRefusalIsLoggedAndEndsTheRun)
{
    pack("1.7.0.64", {"cmd", "ker", "fs"});
    write_file(at("/mnt/nand/upfw.log"), "earlier run");
    const std::string message = "imx327 Sensor version must >= 65\n";
    // A run that only lists and analyses and a run that installs both hit the gate first.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-l", "-a"}, {"-u", "-l"}}) {
        SCOPED_TRACE(args[0] + args[1]);
        RunResult r = update(args);
        EXPECT_EQ(r.out, gate_to_sensor("1.7.0.64"));
        // The gate's own report (the message, then whatever system error is current), then the
        // message again from the ResultLog writer.
        EXPECT_EQ(r.err.substr(0, message.size() + 2), message + ": ");
        EXPECT_EQ(r.err.substr(r.err.size() - message.size() - 1), "\n" + message);
        // 241 is -15, the ResultLog code, taken as an unsigned 8-bit value.
        EXPECT_EQ(r.status, 241);
        EXPECT_EQ(log(), result_log("-15", message));
        // The gate stops the run before the analysis and before any shell command.
        EXPECT_FALSE(file_exists(at("/dev/shm/update")));
        EXPECT_EQ(shell_log(), "");
    }
}

// A file that is no UpgradeImage is refused before any other work: by the listing with its
// failure code, by the gate (for -a and -u) with one message in the ResultLog; a short file says
// it ended early.
TEST_F(RunTest, AFileThatIsNoUpgradeImageIsRefusedWithOneClearMessage)
{
    std::string kernel(300 * 1024, '\0');
    for (size_t i = 0; i < kernel.size(); ++i)
        kernel[i] = char(i * 7 + (i >> 8));
    write_file(at("/tmp/kernel.bin"), kernel);
    write_file(at("/tmp/short.bin"), kernel.substr(0, 1000));
    const std::string env_before = read_file(at("/dev/mtd1")) + read_file(at("/dev/mtd2"));
    const std::string not_image = "Error: \"/tmp/kernel.bin\" is not an UpgradeImage\n";

    // The listing alone refuses with its own failure line and writes no ResultLog.
    RunResult r = update({"-l", "/tmp/kernel.bin"});
    EXPECT_EQ(r.out, "List upfw /tmp/kernel.bin infomation.\n");
    EXPECT_EQ(r.err, not_image + "List upfw /tmp/kernel.bin infomation failed!\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(file_exists(at("/mnt/nand/upfw.log")));

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"-u", "/tmp/kernel.bin"}, not_image},
        {{"-a", "-l", "/tmp/kernel.bin"}, not_image},
        {{"-u", "/tmp/short.bin"}, "read output imager: the file ended early\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back() + " " + c.args[0]);
        r = update(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message + c.message);  // the gate's report, then the ResultLog writer's
        EXPECT_EQ(r.status, 255);
        // These refusals log code -1; the status 255 is the same value in 8 bits.
        EXPECT_EQ(log(), result_log("-1", c.message));
        EXPECT_EQ(shell_log(), "");
    }
    EXPECT_FALSE(file_exists(at("/dev/shm/update")));
    EXPECT_EQ(read_file(at("/dev/mtd1")) + read_file(at("/dev/mtd2")), env_before);
}

// A web page that retries a refused image must not wear the boot environment: once the gate has
// stored the camera's identity, a refused run writes no flash at all.
TEST_F(RunTest, ARefusedImageWritesNoFlashOnceTheIdentityIsStored)
{
    pack("1.7.0.64", {"ker", "fs"});
    auto writes = [&] { return flash_writes(run(bin("camsim"), {"stats", root}).out); };
    EXPECT_EQ(update({"-u"}).status, 241);  // the first run stores the identity from the EEPROM
    const std::string before = writes();
    // Two more refused runs; the write count must not move.
    for (int i = 0; i < 2; ++i) {
        RunResult r = update({"-u"});
        EXPECT_EQ(r.status, 241);
        EXPECT_EQ(log(), result_log("-15", "imx327 Sensor version must >= 65\n"));
    }
    EXPECT_EQ(writes(), before);
}

// --status on a factory camera, after an install (the switch pending) and after the reboot into
// the new bank: one JSON object, keys in a fixed order.
TEST_F(RunTest, StatusShowsTheBanksBeforeAndAfterAnInstallAndItsReboot)
{
    pack("1.7.0.80", {"ker", "fs"});
    const std::string bank1 = "{\"bank\": 1, \"kernel\": {\"name\": \"ker1\", \"version\": \"1.7.0.73\", \"size\": 524288, "
                              "\"date\": \"2021-03-15\"}, \"rootfs\": {\"name\": \"fs1\", \"version\": \"1.7.0.73\", "
                              "\"size\": 1048576, \"date\": \"2021-03-15\"}, \"security_counter\": 0}";
    const std::string empty2 = "{\"bank\": 2, \"kernel\": {\"name\": \"ker2\", \"version\": \"0.0.0.0\", \"size\": 0, "
                               "\"date\": \"0000-00-00\"}, \"rootfs\": {\"name\": \"fs2\", \"version\": \"0.0.0.0\", "
                               "\"size\": 0, \"date\": \"0000-00-00\"}, \"security_counter\": 0}";
    const std::string new2 = "{\"bank\": 2, \"kernel\": {\"name\": \"ker2\", \"version\": \"1.7.0.80\", \"size\": 6144, "
                             "\"date\": \"2021-02-26\"}, \"rootfs\": {\"name\": \"fs2\", \"version\": \"1.7.0.80\", "
                             "\"size\": 10240, \"date\": \"2021-02-26\"}, \"security_counter\": 0}";
    const std::string uboot =
        "\"boot_loader\": {\"name\": \"uboot\", \"version\": \"1.7.0.73\", \"size\": 131072, \"date\": \"2021-03-15\"}";
    // Everything up to the environment object: banks, boot loader record, trial state and the
    // camera's security counter.
    auto status = [&](int running, int next, const char* pending, const std::string& b2, const std::string& trial,
                      const std::string& last) {
        return "{\"running_bank\": " + std::to_string(running) + ", \"next_bank\": " + std::to_string(next) +
               ", \"switch_pending\": " + pending + ", \"banks\": [" + bank1 + ", " + b2 + "], " + uboot +
               ", \"trial\": " + trial + ", \"last_trial\": " + last + ", \"security_counter\": 0, ";
    };
    // The environment's health comes last (its own test below): the flags move with every save.
    auto check = [&](const std::string& expected) {
        RunResult r = update({"--status"});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.substr(0, expected.size()), expected);
        // The environment object must start right where the expected prefix ends.
        EXPECT_EQ(r.out.find("\"environment\": {\"default\": false, \"copies\": [{\"device\": \"/dev/mtd1\", "),
                  expected.size()) << r.out;
        // The JSON check runs only where python3 exists. Python's json.tool exits non-zero on text
        // that does not parse.
        if (access("/usr/bin/python3", X_OK) == 0) {
            RunResult json = run("/usr/bin/python3", {"-m", "json.tool"}, "", {}, r.out);
            EXPECT_EQ(json.status, 0) << json.err;
        }
    };
    // Factory state: bank 1 runs and comes next, bank 2 is empty, and there is no trial.
    check(status(1, 1, "false", empty2, "null", "null"));
    ASSERT_EQ(update({"-u"}).status, 0);
    // After the install bank 2 is next and the switch is pending. The trial starts at 0 attempts
    // out of a limit of 3.
    check(status(1, 2, "true", new2, "{\"bank\": 2, \"version\": \"1.7.0.80\", \"attempts\": 0, \"limit\": 3}", "null"));
    ASSERT_EQ(run(bin("camsim"), {"boot", root}).status, 0);
    // After the simulated boot into bank 2 the boot has counted one attempt.
    check(status(2, 2, "false", new2, "{\"bank\": 2, \"version\": \"1.7.0.80\", \"attempts\": 1, \"limit\": 3}", "null"));
    ASSERT_EQ(update({"--confirm"}).status, 0);
    // --confirm ends the trial and keeps it as last_trial with the outcome confirmed.
    check(status(2, 2, "false", new2, "null", "{\"outcome\": \"confirmed\", \"bank\": 2, \"version\": \"1.7.0.80\"}"));
}

// Whatever a damaged record holds, the object stays valid JSON; a missing record is null and a
// command line that names no bank gives null.
TEST_F(FrontTest, StatusEscapesDamagedRecordsAndSaysNullForWhatIsMissing)
{
    // Opens the store on this camera, so the sets below go to it.
    env("sn");
    ASSERT_GE(env_store_set("ker2", "name:k\"\\\x01\xff\tver:0x01020304\tsize:5\tdate:0x07e80102 "), 0);
    // An empty fs2 record makes rootfs null.
    ASSERT_GE(env_store_set("fs2", ""), 0);
    // Releases the store so the run below reads what was set.
    env_store_release();
    // With no bank on the command line, running_bank and switch_pending become null.
    write_file(at("/proc/cmdline"), "root=/dev/nfs\n");
    RunResult r = update({"--status"});
    EXPECT_EQ(r.status, 0);
    const std::string expected_bank2 = "{\"bank\": 2, \"kernel\": {\"name\": \"k\\\"\\\\\\u0001\\u00ff\", \"version\": \"1.2.3.4\", "
                                       "\"size\": 5, \"date\": \"2024-01-02\"}, \"rootfs\": null, \"security_counter\": 0}";
    EXPECT_NE(r.out.find(expected_bank2), std::string::npos) << r.out;
    EXPECT_EQ(r.out.rfind("{\"running_bank\": null, \"next_bank\": 1, \"switch_pending\": null, ", 0), 0u) << r.out;
}

// Each bank's recorded security counter and the camera's, each read before it is printed; one
// that is no number is null.
TEST_F(FrontTest, StatusShowsTheRecordedSecurityCounters)
{
    env("sn");
    ASSERT_GE(env_store_set("bank1_security_counter", "7"), 0);
    // "5x" is not a number and shows as null for bank 2.
    ASSERT_GE(env_store_set("bank2_security_counter", "5x"), 0);
    ASSERT_GE(env_store_set("security_counter", "6"), 0);
    env_store_release();
    RunResult r = update({"--status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\"security_counter\": 7}, {\"bank\": 2, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"security_counter\": null}], \"boot_loader\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", \"last_trial\": null, \"security_counter\": 6, \"environment\": "), std::string::npos)
        << r.out;
}

// Standard output holds one JSON object and nothing else, whatever happens: the environment's
// health when it can be read (both copies, or the boot loader's built-in default in force), an
// "error" and a non-zero exit when it cannot.
TEST_F(FrontTest, StatusIsJsonAloneInEveryCase)
{
    // The first copy as it appears when its CRC fails, up to the flag's value.
    const std::string copy0_bad = "{\"device\": \"/dev/mtd1\", \"crc_good\": false, \"flag\": ";
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::vector<std::string> args;
        int status;
        std::string in_out;  // found in the output
    } cases[] = {
        {"both copies good", [] {}, {"--status"}, 0,
         "\"environment\": {\"default\": false, \"copies\": [{\"device\": \"/dev/mtd1\", \"crc_good\": true, "
         "\"flag\": 2, \"in_use\": true, \"failed\": null}, {\"device\": \"/dev/mtd2\", \"crc_good\": true, "
         "\"flag\": 1, \"in_use\": false, \"failed\": null}]}}\n"},
        {"copy 0 damaged", [&] { damage("/dev/mtd1"); }, {"--status"}, 0,
         "\"environment\": {\"default\": false, \"copies\": [" + copy0_bad +
             "2, \"in_use\": false, \"failed\": null}, {\"device\": \"/dev/mtd2\", \"crc_good\": true, \"flag\": 1, "
             "\"in_use\": true, \"failed\": null}]}}\n"},
        // One copy that cannot be read hides nothing: the other is in use, the failed one named.
        {"a bad block at the start of env2", [&] { set_bad_blocks(at("/flash.conf"), 2, "0"); }, {"--status"}, 0,
         "\"environment\": {\"default\": false, \"copies\": [{\"device\": \"/dev/mtd1\", \"crc_good\": true, "
         "\"flag\": 2, \"in_use\": true, \"failed\": null}, {\"device\": \"/dev/mtd2\", \"crc_good\": null, "
         "\"flag\": null, \"in_use\": false, \"failed\": \"has too few good erase blocks in its range\"}]}}\n"},
        {"a bad block inside env1's copy", [&] { set_bad_blocks(at("/flash.conf"), 1, "1"); }, {"--status"}, 0,
         "{\"running_bank\": 1, \"next_bank\": 1, "},
        {"both damaged: the built-in default", [&] { damage("/dev/mtd1"); damage("/dev/mtd2"); }, {"--status"}, 0,
         "\"security_counter\": null, \"environment\": {\"default\": true, \"copies\": [" + copy0_bad},
        {"no environment", [&] { write_file(at("/proc/mtd"), "dev:    size   erasesize  name\n"); }, {"--status"},
         255, "{\"error\": \"the boot environment cannot be read\"}\n"},
        {"a copy closed to the user", [&] { write_file(at("/sim/faults"), "fail open /dev/mtd2 1+ EACCES\n"); },
         {"--status"}, 226, "{\"error\": \"no permission to use /dev/mtd2\"}\n"},
        {"a value refused", [] {}, {"--status", "-D", "300"}, 255,
         "{\"error\": \"options not understood or refused\"}\n"},
    };
    // Damaging copy 0 keeps its flag but moves in_use to the second copy, and damaging both gives
    // the built-in default. A /proc/mtd with only its header leaves no environment and exits with
    // 255. EACCES on /dev/mtd2 gives 226, and a refused option gives the error object and 255.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts on a freshly initialized camera in the same folder.
        SetUp();
        c.setup();
        RunResult r = update(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.out.find(c.in_out), std::string::npos) << r.out;
        // The newline must be the last character and the only one.
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;  // one line
        if (access("/usr/bin/python3", X_OK) == 0) {
            RunResult json = run("/usr/bin/python3", {"-m", "json.tool"}, "", {}, r.out);
            EXPECT_EQ(json.status, 0) << r.out << json.err;
        }
    }
}

TEST_F(RunTest, AFailedAnalysisIsLogged)
{
    pack("1.7.0.80", {"cmd"});
    // A folder in the way cannot be replaced.
    ASSERT_EQ(mkdir(at("/dev/shm/update").c_str(), 0755), 0);
    RunResult r = update({"-a"});
    EXPECT_EQ(r.out, gate("1.7.0.80") +
                         "Analysis image /dev/shm/updateFM.bin \n"
                         "==============name /dev/shm/updateFM.bin=\n"
                         "Create file: /dev/shm/update \n");
    EXPECT_EQ(r.err,
              "write output imager: Is a directory\n"
              "write /dev/shm/update faild\n"
              "Analysis /dev/shm/updateFM.bin faild!\n");
    EXPECT_EQ(r.status, 255);
    // The ResultLog carries the last failure line printed, with code -1.
    EXPECT_EQ(log(), result_log("-1", "Analysis /dev/shm/updateFM.bin faild!\n"));
}

// Anybody who may write to /dev/shm or /mnt/nand can plant a link at the files we write: the
// ResultLog and /dev/shm/update are then created anew, and what the link names stays as it was.
TEST_F(RunTest, PlantedLinksAreReplacedNotWrittenThrough)
{
    pack("1.7.0.80", {"cmd"});
    write_file(at("/etc/passwd"), "root:x:0:0\n");
    write_file(at("/etc/shadow"), "root:*:1:0\n");
    // A symbolic link at the tool's path and a hard link at the ResultLog's path, pointing at the
    // two files that must stay as they are.
    ASSERT_EQ(symlink(at("/etc/passwd").c_str(), at("/dev/shm/update").c_str()), 0);
    ASSERT_EQ(link(at("/etc/shadow").c_str(), at("/mnt/nand/upfw.log").c_str()), 0);
    // A good analysis writes no ResultLog, so the hard link does not come into play; it is removed
    // below.
    EXPECT_EQ(update({"-a"}).status, 0);
    // The tool is the image from byte 2048 on: the header takes the first 2048 bytes and cmd is
    // the only slot.
    EXPECT_EQ(read_file(at("/dev/shm/update")), read_file(at("/dev/shm/updateFM.bin")).substr(2048));
    struct stat st;
    // lstat looks at the link itself, so a regular file here means the link was replaced.
    ASSERT_EQ(lstat(at("/dev/shm/update").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);  // root writes it, anyone runs it

    ASSERT_EQ(unlink(at("/mnt/nand/upfw.log").c_str()), 0);
    ASSERT_EQ(symlink(at("/etc/shadow").c_str(), at("/mnt/nand/upfw.log").c_str()), 0);
    // Without the image the gate refuses and writes the ResultLog at the path of the planted
    // symbolic link.
    remove(at("/dev/shm/updateFM.bin").c_str());
    RunResult r = update({"-a"});  // refused: the ResultLog gets the gate's message
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(log(), result_log("-1", "open output imager!\n"));
    ASSERT_EQ(lstat(at("/mnt/nand/upfw.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(at("/etc/passwd")), "root:x:0:0\n");
    EXPECT_EQ(read_file(at("/etc/shadow")), "root:*:1:0\n");
}

TEST_F(RunTest, ASuccessfulUpdateReplacesTheOldResultLog)
{
    pack("1.7.0.80", {"ker", "fs"});
    // The first update goes into bank 2; after its boot the second goes into bank 1.
    for (bool earlier_log : {false, true}) {
        SCOPED_TRACE(earlier_log);
        // The bank the camera must boot into after this round.
        const char* new_bank = earlier_log ? "ubi.mtd=fs1" : "ubi.mtd=fs2";
        write_file(at("/sim/shell.log"), "");
        if (earlier_log)
            write_file(at("/mnt/nand/upfw.log"), std::string(600, 'x'));
        RunResult r = update({"-u"});
        const std::string begin = gate("1.7.0.80") + "Begin update /dev/shm/updateFM.bin \n\n\nstart UPFW_run_update\n";
        const std::string end = "\n\n end UPFW_run_update \n\n";
        EXPECT_EQ(r.out.substr(0, begin.size()), begin);
        ASSERT_GE(r.out.size(), end.size());
        EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
        // The "update again" note has no newline of its own and runs into the success line.
        EXPECT_EQ(r.err, std::string(earlier_log ? "Has update, update again!" : "") + "update success!\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(log(), result_log("0", "update success!\n"));
        // The old log goes before the run touches anything.
        std::string shell = shell_log();
        // rm -f of the old log must be the very first shell command when the log exists, and
        // absent otherwise. No other rm -f may follow anywhere.
        EXPECT_EQ(shell.rfind("rm -f /mnt/nand/upfw.log\t0\n", 0) == 0, earlier_log) << shell;
        EXPECT_EQ(shell.find("rm -f", 1), std::string::npos);
        RunResult boot = run(bin("camsim"), {"boot", root});
        EXPECT_EQ(boot.status, 0);
        EXPECT_NE(read_file(at("/proc/cmdline")).find(new_bank), std::string::npos);
        EXPECT_EQ(update({"--confirm"}).status, 0);  // the new release runs: its trial ends
    }
}

TEST_F(RunTest, AFailedUpdateIsLoggedWithItsMessage)
{
    struct Case {
        const char* what;
        std::vector<std::string> slots;
        bool damage;
        std::string code;
        std::string message;
        int status;
    };
    // Packing only a kernel leaves the filesystem slot empty: code -9, status 247. One flipped
    // last byte fails verification: code -2, status 254. Each status is its code in 8 bits.
    const std::vector<Case> cases = {
        {"no root filesystem", {"ker"}, false, "-9", "update filesys partition faild!\n", 247},
        {"a damaged component", {"ker", "fs"}, true, "-2", "verify update firmware faild!\n", 254},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pack("1.7.0.80", c.slots);
        if (c.damage) {
            std::string image = read_file(at(default_image));
            image[image.size() - 1] ^= 1;
            write_file(at(default_image), image);
        }
        // Bank 2's kernel and filesystem devices, mtd4 and mtd6; neither may change.
        const std::string flash_before = read_file(at("/dev/mtd4")) + read_file(at("/dev/mtd6"));
        RunResult r = update({"-u"});
        EXPECT_EQ(r.status, c.status);
        ASSERT_GE(r.err.size(), c.message.size());
        EXPECT_EQ(r.err.substr(r.err.size() - c.message.size()), c.message);
        EXPECT_EQ(log(), result_log(c.code, c.message));
        EXPECT_EQ(read_file(at("/dev/mtd4")) + read_file(at("/dev/mtd6")), flash_before);
    }
}

TEST(ResultMessages, KnownCodesHaveTheirTextOthersTheErrCodeForm)
{
    struct Case {
        int32_t code;
        const char* message;
    };
    // Codes 0 to -13 have their own text. Every other code is written as its 32 bits in 8 hex
    // digits: -14 as 0xfffffff2, 0x20E as 0x0000020e, and INT32_MIN as 0x80000000.
    const std::vector<Case> cases = {
        {0, "update success!\n"},
        {-1, "update faild!\n"},
        {-2, "verify update firmware faild!\n"},
        {-3, "analysis update firmware faild!\n"},
        {-4, "update ptb partition faild!\n"},
        {-5, "update bld partition faild!\n"},
        {-6, "update hal partition faild!\n"},
        {-7, "update dsp partition faild!\n"},
        {-8, "update kernel partition faild!\n"},
        {-9, "update filesys partition faild!\n"},
        {-10, "update cmdline faild!\n"},
        {-11, "kernel 1 version mismatch!\n"},
        {-12, "kernel 2 version mismatch!\n"},
        {-13, "ddr dismatch!\n"},
        {-14, "ErrCode(0xfffffff2) \n"},
        {1, "ErrCode(0x00000001) \n"},
        {18, "ErrCode(0x00000012) \n"},
        {0x20E, "ErrCode(0x0000020e) \n"},
        {INT32_MIN, "ErrCode(0x80000000) \n"},
    };
    for (const Case& c : cases) {
        char buf[256];
        upfw_result_message(c.code, buf, sizeof buf);
        EXPECT_STREQ(buf, c.message) << c.code;
    }
}

class ResultLogTest : public FrontTest {
protected:
    // Points the in-process code at this camera, returns what upfw_write_result returns, and hands
    // back its stderr.
    int write_result(int32_t code, const std::string& message, std::string* err)
    {
        setenv("CAMSIM_ROOT", root.c_str(), 1);
        sim_reset();
        testing::internal::CaptureStderr();
        int n = upfw_write_result(code, message.c_str());
        *err = testing::internal::GetCapturedStderr();
        return n;
    }
};

TEST_F(ResultLogTest, TwoBlocksOf256Bytes)
{
    const std::string long_message = std::string(300, 'm') + "\n";
    struct Case {
        int32_t code;
        std::string message;
        std::string first;
    };
    // 0x20E is written in the first block in decimal, as 526. INT32_MIN's message is 301 bytes and
    // is cut to 255.
    const std::vector<Case> cases = {
        {0, "update success!\n", "0"},
        {-15, "imx327 Sensor version must >= 65\n", "-15"},
        {0x20E, "ErrCode(0x0000020e) \n", "526"},
        {INT32_MIN, long_message, "-2147483648"},
        {7, "", "7"},
    };
    // A 2000-byte log. After each write the file must be exactly 512 bytes, so the old tail is cut
    // off.
    write_file(at("/mnt/nand/upfw.log"), std::string(2000, 'x'));  // an older, longer log
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        std::string err;
        // A successful write returns 256, and the message also goes to stderr unchanged.
        EXPECT_EQ(write_result(c.code, c.message, &err), 256);
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(read_file(at("/mnt/nand/upfw.log")), result_log(c.first, c.message));
    }
    struct stat st;
    ASSERT_EQ(stat(at("/mnt/nand/upfw.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 512);
}

// A log that cannot be written is reported, and the run's message still reaches stderr once.
TEST_F(ResultLogTest, FailuresAreReportedAndTheMessageIsShownAllTheSame)
{
    std::string err;
    // With the first write failing, its error comes before the message.
    write_file(at("/sim/faults"), "fail write /mnt/nand/upfw.log 1 EIO\n");
    EXPECT_EQ(write_result(-4, "update ptb partition faild!\n", &err), -1);
    EXPECT_EQ(err, "write /mnt/nand/upfw.log: Input/output error\nupdate ptb partition faild!\n");

    // With the second write failing, the message comes first and the error follows, naming only
    // upfw.log.
    write_file(at("/sim/faults"), "fail write /mnt/nand/upfw.log 2 ENOSPC\n");
    EXPECT_EQ(write_result(-4, "update ptb partition faild!\n", &err), -1);
    EXPECT_EQ(err, "update ptb partition faild!\nwrite upfw.log: No space left on device\n");

    write_file(at("/sim/faults"), "fail open /mnt/nand/upfw.log 1 EACCES\n");
    EXPECT_EQ(write_result(-4, "update ptb partition faild!\n", &err), -1);
    EXPECT_EQ(err, "open /mnt/nand/upfw.log: Permission denied\nupdate ptb partition faild!\n");

    write_file(at("/sim/faults"), "");
    ASSERT_EQ(remove(at("/mnt/nand/upfw.log").c_str()), 0);
    // A directory in the log's place makes the open fail with EISDIR.
    ASSERT_EQ(mkdir(at("/mnt/nand/upfw.log").c_str(), 0755), 0);
    EXPECT_EQ(write_result(-4, "update ptb partition faild!\n", &err), -1);
    EXPECT_EQ(err, "open /mnt/nand/upfw.log: Is a directory\nupdate ptb partition faild!\n");
}

}  // namespace

// An install would overwrite the bank a release on trial falls back to: it is refused, before
// the camera restarted into the release and after, with nothing written, until the release is
// confirmed.
TEST_F(RunTest, AnInstallIsRefusedWhileAReleaseIsOnTrial)
{
    pack("1.7.0.80", {"ker", "fs"});
    // The install puts bank 2 on trial.
    ASSERT_EQ(update({"-u"}).status, 0);
    auto writes = [&] { return flash_writes(run(bin("camsim"), {"stats", root}).out); };
    for (bool rebooted : {false, true}) {
        SCOPED_TRACE(rebooted);
        if (rebooted) {
            ASSERT_EQ(run(bin("camsim"), {"boot", root}).status, 0);
        }
        const std::string before = writes();
        RunResult r = update({"-u"});
        // 230 is -26, the ResultLog code, taken as an unsigned 8-bit value.
        EXPECT_EQ(r.status, 230);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: release 1.7.0.80 of bank 2 is on trial: confirm it (update --confirm) or go back "
                         "(update -S 1) first\nrelease on trial, confirm or fall back first!\n");
        EXPECT_EQ(log(), result_log("-26", "release on trial, confirm or fall back first!\n"));
        // The refusal writes no flash.
        EXPECT_EQ(writes(), before);
    }
    ASSERT_EQ(update({"--confirm"}).status, 0);
    // Once the release is confirmed, an install goes through again.
    RunResult r = update({"-u"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(log(), result_log("0", "update success!\n"));
}

// A release that installs perfectly and never confirms itself: the boot loader alone takes the
// camera back after bootlimit + 1 boots, with the old boot texts and every other variable as
// they were; --status names the release that failed, and --confirm then marks its bank not
// installed, so -S cannot start it again.
TEST_F(RunTest, AReleaseThatNeverConfirmsFallsBackByItself)
{
    pack("1.7.0.80", {"ker", "fs"});
    // The variables part of the --show output, which follows the line that ends the MTD table.
    auto variables = [&] {
        RunResult r = update({"--show"});
        const std::string table_end = "\"lorawanns\"\n";  // the variables follow the MTD table
        return r.out.substr(r.out.find(table_end) + table_end.size());
    };
    const std::string before = variables();
    ASSERT_EQ(update({"-u"}).status, 0);
    // With bootlimit 3 the first three boots run bank 2, and the fourth falls back to bank 1.
    for (int boot = 1; boot <= 4; ++boot) {
        SCOPED_TRACE(boot);
        ASSERT_EQ(run(bin("camsim"), {"boot", root}).status, 0);
        const std::string running = boot <= 3 ? "ubi.mtd=fs2" : "ubi.mtd=fs1";
        EXPECT_NE(read_file(at("/proc/cmdline")).find(running), std::string::npos);
    }
    RunResult status = update({"--status"});
    EXPECT_NE(status.out.find("\"running_bank\": 1, \"next_bank\": 1, \"switch_pending\": false"), std::string::npos);
    EXPECT_NE(status.out.find("\"trial\": null, \"last_trial\": {\"outcome\": \"fell_back\", \"bank\": 2, "
                              "\"version\": \"1.7.0.80\"}"),
              std::string::npos)
        << status.out;

    RunResult settled = update({"--confirm"});
    EXPECT_EQ(settled.out, "Release 1.7.0.80 in bank 2 did not start, bank 1 runs: bank 2 marked not installed\n");
    EXPECT_EQ(settled.status, 0);
    // Bank 1's records, the boot texts and every other variable as before the install; bank 2
    // recorded as empty with no counter, the trial's outcome kept, and the filesize that the
    // fallback's env export leaves, as U-Boot's does.
    std::string after = variables();
    // The three lines the fallback adds are removed first, each once. Inside this loop the local
    // at hides the fixture's at().
    for (const char* kept : {"bootlimit=3\n", "trial_result=failed 2:1.7.0.80\n", "filesize=40000\n"}) {
        const size_t at = after.find(kept);
        ASSERT_NE(at, std::string::npos) << kept << " in " << after;
        after.erase(at, strlen(kept));
    }
    // Ignores ker2, fs2 and chipinfo, which the run may change, and sorts so that order does not
    // matter.
    auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("ker2=", 0) != 0 && line.rfind("fs2=", 0) != 0 && line.rfind("chipinfo=", 0) != 0)
                out.push_back(line);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(lines(after), lines(before));
    // Bank 2 is recorded as empty.
    EXPECT_NE(after.find("ker2=name:ker2\tver:0x00000000\tsize:0\t"), std::string::npos) << after;
    EXPECT_EQ(update({"--confirm"}).out, "No release on trial, nothing to confirm\n");
    // -S 2 is now refused, with its error first on stderr.
    RunResult back = update({"-S", "2"});
    EXPECT_EQ(back.status, 255);
    EXPECT_EQ(back.err.rfind("Error: bank 2 is not installed", 0), 0u) << back.err;
}

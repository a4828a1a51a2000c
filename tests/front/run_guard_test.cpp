// What guards a run before its work: the lock of the runs that write, the progress file of a run
// refused at its options, devices closed to the user, and the options that need no environment.
#include "platform/platform.h"
#include "sim/sim.h"
#include "tests/support/camera.h"
#include "tests/support/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using namespace qvtest;
namespace fs = std::filesystem;

namespace {

class RunGuard : public testing::Test {
protected:
    void SetUp() override
    {
        RunResult r = run(bin("camsim"), {"init", root, "--small"});
        ASSERT_EQ(r.status, 0) << r.err;
        write_file(dir / "ker", std::string(5000, 'k'));
        write_file(dir / "fs", std::string(9000, 'f'));
        r = run(bin("mkupgrade"), {"--version", "1.7.0.80", "ker=" + (dir / "ker"), "fs=" + (dir / "fs"), "-o",
                                   root + "/dev/shm/updateFM.bin"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    RunResult update(const std::vector<std::string>& args)
    {
        return run(bin("update-sim"), args, root, {"UPDATE_PROGRESS=/tmp/progress"});
    }
    std::string flash() { return flash_writes(run(bin("camsim"), {"stats", root}).out); }
    std::string progress() { return read_file(root + "/tmp/progress"); }

    TempDir dir;
    std::string root = dir / "cam";
};

// While another process holds the lock (taken as update takes it), every run that may write is
// refused at once and touches nothing; runs that only read go on.
TEST_F(RunGuard, ASecondRunThatWritesIsRefusedWhileTheFirstHoldsTheLock)
{
    write_file(root + "/tmp/progress", "42 write fs2\n");  // the first run's
    setenv("CAMSIM_ROOT", root.c_str(), 1);
    sim_reset();
    const int lock = pf_lock_file("/dev/mtd1");
    ASSERT_GE(lock, 0);
    const std::string before = flash();
    const std::string refusal =
        "Error: another run of update is writing (it holds /dev/mtd1), try again when it ends\n";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-u"}, {"-a"}, {"-D", "5"}, {"-S", "2"}, {"--confirm"}, {"--sn", "x"}, {"-l", "-u"}}) {
        SCOPED_TRACE(args[0]);
        RunResult r = update(args);
        EXPECT_EQ(r.status, 227);
        EXPECT_EQ(r.err, refusal);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(progress(), "42 write fs2\n");
        EXPECT_FALSE(file_exists(root + "/mnt/nand/upfw.log"));
        EXPECT_EQ(flash(), before);
    }
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--status"}, {"-l"}, {"--check"}, {"--show"}, {"-v"}, {"--help"}}) {
        SCOPED_TRACE(args[0]);
        RunResult r = update(args);
        EXPECT_EQ(r.err.find("another run"), std::string::npos) << r.err;
        EXPECT_NE(r.status, 227);
    }
    pf_close(lock);
    RunResult r = update({"-u"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(progress(), "100 done 0\n");
}

// An install refused before its gate says so in the progress file, over the last run's line;
// runs without -u or -a never touch it.
TEST_F(RunGuard, ARunRefusedBeforeItsGateEndsItsProgressFileWithFailed)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {"two image names", {"-u", "a.bin", "b.bin"}, "0 failed -1\n"},
        {"a value out of range", {"-u", "--delay", "300"}, "0 failed -1\n"},
        {"an unknown option", {"-a", "--upfx"}, "0 failed -1\n"},
        {"an address that is none", {"-u", "--eth0_ip", "1.2.3"}, "0 failed -1\n"},
        {"no -u: untouched", {"--upfx"}, "100 done 0\n"},
        {"a setting: untouched", {"-D", "5"}, "100 done 0\n"},
        {"a listing: untouched", {"-l"}, "100 done 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(root + "/tmp/progress", "100 done 0\n");
        update(c.args);
        EXPECT_EQ(progress(), c.line);
    }
}

// A device the run needs, closed to this user: one line naming it, its own code, nothing
// written, before a probe or the environment could take the refusal for something else.
TEST_F(RunGuard, ADeviceClosedToTheUserIsNamedBeforeAnythingIsConcluded)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* faults;
        const char* device;
    } cases[] = {
        {"the lock on environment copy 0", {"--confirm"}, "fail open /dev/mtd1 1 EACCES\n", "/dev/mtd1"},
        {"environment copy 0", {"-u"}, "fail open /dev/mtd1 1+ EACCES\n", "/dev/mtd1"},
        {"environment copy 1", {"-D", "4"}, "fail open /dev/mtd2 1+ EPERM\n", "/dev/mtd2"},
        {"the other bank's kernel", {"-u"}, "fail open /dev/mtd4 1+ EACCES\n", "/dev/mtd4"},
        {"the other bank's root filesystem", {"-u"}, "fail open /dev/mtd6 1+ EACCES\n", "/dev/mtd6"},
        {"the EEPROM's bus", {"-u"}, "fail open /dev/i2c-3 1+ EACCES\n", "/dev/i2c-3"},
        {"the PHY's registers", {"-a"}, "fail open /dev/mem 1+ EPERM\n", "/dev/mem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(root + "/sim/faults", c.faults);
        const std::string before = flash();
        RunResult r = update(c.args);
        EXPECT_EQ(r.status, 226);
        EXPECT_EQ(r.err.find("Error: no permission to use " + std::string(c.device) + " ("), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(flash(), before);
        EXPECT_FALSE(file_exists(root + "/mnt/nand/upfw.log"));
    }
}

// What a neighbour without the right to write the environment can put in the shared folder
// where the lock once lived (a FIFO, a link, a file or folder of another user, a file it holds
// locked) stops no run: each ends at once with its work done.
TEST_F(RunGuard, NothingPlantedInTheSharedFolderStopsARun)
{
    const std::string planted = root + "/dev/shm/update.lock";
    struct Case {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(planted.c_str(), 0666), 0); }},
        {"a link", [&] { fs::create_symlink(root + "/dev/mtd1", planted); }},
        {"another user's file",
         [&] {
             write_file(planted, "");
             ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
             ASSERT_EQ(chmod(planted.c_str(), 0600), 0);
         }},
        {"another user's folder",
         [&] {
             fs::create_directory(planted);
             ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(planted, ec);
        c.plant();
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"-D", "3"}, {"--confirm"}}) {
            SCOPED_TRACE(args[0]);
            // timeout starts the program itself: through the emulator on another architecture.
            std::vector<std::string> timed{"10"};
            const std::vector<std::string> command = command_line(bin("update-sim"), args);
            timed.insert(timed.end(), command.begin(), command.end());
            RunResult r = run("/usr/bin/timeout", timed, root);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
        }
    }
    // A file there held locked, as a neighbour would hold one.
    std::error_code ec;
    fs::remove_all(planted, ec);
    write_file(planted, "");
    const int held = open(planted.c_str(), O_RDONLY);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    RunResult r = update({"--confirm"});
    EXPECT_EQ(r.status, 0) << r.err;
    close(held);
}

// A build host has no MTD devices: the help and the version need none.
TEST_F(RunGuard, HelpAndVersionNeedNoEnvironment)
{
    TempDir host;
    for (const char* option : {"--help", "-v"}) {
        SCOPED_TRACE(option);
        RunResult r = run(bin("update-sim"), {option}, host.path());
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("Quovera update version: 0.1.0.1\n", 0), 0u) << r.out;
    }
    RunResult r = update({"-v"});  // on a camera the records follow
    EXPECT_NE(r.out.find("version = 1.7.0.73"), std::string::npos) << r.out;
}

}  // namespace

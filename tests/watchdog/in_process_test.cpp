// The daemon's units and libqvstd called in this process, on a simulated camera.
#include "libqvstd/qvstd.h"
#include "platform/platform.h"
#include "sim/sim.h"
#include "tests/watchdog/camera.h"
#include "watchdog/watchdog.h"

#include <cstdlib>
#include <functional>
#include <sys/stat.h>

namespace {

using namespace wdtest;

// Each test runs with TZ at UTC and CAMSIM_ROOT at the Camera fixture's root_, and the simulator
// is reset on the way in and out, so the clock strings expected below read as the epoch.
class InProcess : public Camera {
protected:
    void SetUp() override
    {
        Camera::SetUp();
        // Keeps the caller's TZ for TearDown; an unset TZ leaves old_tz_ empty, and TearDown then
        // unsets TZ again.
        if (const char* tz = getenv("TZ"))
            old_tz_ = tz;
        setenv("TZ", "UTC", 1);
        // tzset makes the C library take up the new TZ; without it, time conversions could keep
        // the zone loaded earlier.
        tzset();
        setenv("CAMSIM_ROOT", root_.c_str(), 1);
        // Runs after CAMSIM_ROOT is set, so the reset happens with this test's root in place.
        sim_reset();
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse order: the root goes first, then the reset, then the zone is
        // restored.
        unsetenv("CAMSIM_ROOT");
        sim_reset();
        if (old_tz_.empty())
            unsetenv("TZ");
        else
            setenv("TZ", old_tz_.c_str(), 1);
        tzset();
    }

    std::string old_tz_;
};

// Each row rewrites or removes proc/uptime and drops whole seconds before splitting. For example,
// 90061.57 gives 90061 = 86400 (1 d) + 3600 (1 h) + 60 (1 min) + 1 s, and 86399.99 stays under a
// day as 23:59:59. An empty or missing file prints zero uptime and still returns 0.
TEST_F(InProcess, UpTimeSplitsWholeSecondsIntoDaysHoursMinutesSeconds)
{
    struct Case {
        const char* uptime;  // nullptr: /proc/uptime missing
        long d, h, m, s;
    };
    const Case cases[] = {
        {"90061.57 1234.00\n", 1, 1, 1, 1},
        {"59.99 0.50\n", 0, 0, 0, 59},
        {"86400.00 1.00\n", 1, 0, 0, 0},
        {"86399.99 1.00\n", 0, 23, 59, 59},
        {"3600 7200\n", 0, 1, 0, 0},
        {"31536000.10 5.00\n", 365, 0, 0, 0},
        {"", 0, 0, 0, 0},
        {nullptr, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uptime ? c.uptime : "missing");
        // Both files are cleared for every row so that the previous row's uptime or log line
        // cannot leak into this one.
        remove("proc/uptime");
        remove("sim/syslog");
        if (c.uptime)
            put("proc/uptime", c.uptime);
        testing::internal::CaptureStdout();
        EXPECT_EQ(printf_sys_up_time(), 0);
        // Flushes stdout so printf output still in the buffer lands in the capture before it is
        // read.
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        auto line = up_time(c.d, c.h, c.m, c.s);
        // The console line carries the clock time, which stays at the epoch because nothing in
        // this test sleeps.
        EXPECT_EQ(out, line.console("1970-01-01 00:00:00.000"));
        EXPECT_EQ(sim_file("syslog"), line.syslog());
    }
}

// The mask is the first integer after leading blanks, and trailing text is ignored. No number, an
// empty file or a missing file gives 1. 99999999999 is clamped to 2147483647, the largest int.
TEST_F(InProcess, DebugMaskIsTheFirstIntegerOfItsFileAndOneByDefault)
{
    const std::pair<const char*, int> cases[] = {
        {"0\n", 0}, {"-3\n", -3}, {"  7 and more\n", 7}, {"12abc", 12}, {"abc\n", 1}, {"", 1},
        {"99999999999\n", 2147483647}, {nullptr, 1},
    };
    for (const auto& [text, mask] : cases) {
        SCOPED_TRACE(text ? text : "missing");
        remove("tmp/qv_debug_mask");
        if (text)
            put("tmp/qv_debug_mask", text);
        EXPECT_EQ(debug_get_mask(), mask);
    }
}

// A FIFO at a file the daemon reads counts as missing and is never waited on: a FIFO at
// /tmp/qvserver would otherwise stop the keepalives at the first liveness check.
TEST_F(InProcess, FifoInPlaceOfAFileCountsAsMissing)
{
    struct Case {
        const char* rel;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"tmp/qvserver", [] { EXPECT_EQ(app_is_alive(), 0); }},
        {"tmp/qv_debug_mask", [] { EXPECT_EQ(debug_get_mask(), 1); }},
        {"mnt/nand/watchdog.conf",
         [] {
             testing::internal::CaptureStdout();
             EXPECT_EQ(read_watchdog_conf(), 1);
             EXPECT_EQ(testing::internal::GetCapturedStdout(), conf_missing);
         }},
        {"proc/uptime",
         [] {
             testing::internal::CaptureStdout();
             EXPECT_EQ(printf_sys_up_time(), 0);
             EXPECT_EQ(testing::internal::GetCapturedStdout(), up_time(0, 0, 0, 0).console("1970-01-01 00:00:00.000"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        remove(c.rel);
        // ASSERT ends the test if the FIFO cannot be made, so no check runs against a plain file
        // or against nothing.
        ASSERT_EQ(mkfifo(path(c.rel).c_str(), 0644), 0);
        qvtest::BlockGuard guard;
        c.check();
        EXPECT_FALSE(guard.fired());
    }
}

// The daemon starts with confirm_after 3; each row is one watchdog.conf.
TEST_F(InProcess, ConfirmAfterTakesADecimalNumberFromZeroTo1440)
{
    struct Case {
        const char* name;
        std::string conf;
        int value;
        std::string bad;  // the line reported as not understood
    };
    const Case cases[] = {
        {"a number", "confirm_after=5\n", 5, ""},
        {"zero", "confirm_after=0\n", 0, ""},
        {"the largest", "confirm_after=1440\n", 1440, ""},
        {"leading zeros", "confirm_after=0007\n", 7, ""},
        {"blanks around the line, CR", "  confirm_after=12  \r\n", 12, ""},
        {"no newline at the end", "confirm_after=9", 9, ""},
        {"among other lines", "# settings\nwatchdog=yes\nconfirm_after=4\nother=1\n", 4, ""},
        {"the last line counts", "confirm_after=1\nconfirm_after=4\n", 4, ""},
        {"past the largest", "confirm_after=1441\n", 3, "confirm_after=1441"},
        {"far past the largest", "confirm_after=99999999999999999999\n", 3, "confirm_after=99999999999999999999"},
        {"negative", "confirm_after=-1\n", 3, "confirm_after=-1"},
        {"hexadecimal", "confirm_after=0x10\n", 3, "confirm_after=0x10"},
        {"trailing letters", "confirm_after=5x\n", 3, "confirm_after=5x"},
        {"empty value", "confirm_after=\n", 3, "confirm_after="},
        {"blanks around the separator", "confirm_after = 5\n", 3, "confirm_after = 5"},
        {"no separator", "confirm_after5\n", 3, "confirm_after5"},
        {"a bad last line undoes a good one", "confirm_after=5\nconfirm_after=x\n", 3, "confirm_after=x"},
        {"value cut at the end of a piece", "confirm_after=5" + std::string(48, ' ') + "6\n", 3, "confirm_after=5"},
        {"key in a later piece of a long line", std::string(63, 'x') + "confirm_after=5\n", 3, ""},
        {"upper-case key", "CONFIRM_AFTER=5\n", 3, ""},
        {"tab before the key", "\tconfirm_after=5\n", 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove("sim/syslog");
        put("mnt/nand/watchdog.conf", c.conf);
        // Resets the value before every row, so a value left by the previous row cannot pass as
        // this row's parse; a rejected line leaves the default of 3.
        confirm_after = confirm_after_default;
        testing::internal::CaptureStdout();
        // read_watchdog_conf returns 1 for every row, whether or not a line was understood.
        EXPECT_EQ(read_watchdog_conf(), 1);
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(confirm_after, c.value);
        if (c.bad.empty()) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(sim_file("syslog"), "");
        } else {
            EXPECT_EQ(out, confirm_conf_bad(c.bad).console("1970-01-01 00:00:00.000"));
            EXPECT_EQ(sim_file("syslog"), confirm_conf_bad(c.bad).syslog());
        }
    }
}

TEST_F(InProcess, RebootInProgressWhileItsFileExists)
{
    // The result follows only whether tmp/qv_rebooting exists; an empty file is enough.
    EXPECT_EQ(qv_is_reboot(), 0);
    put("tmp/qv_rebooting", "");
    EXPECT_EQ(qv_is_reboot(), 1);
}

TEST_F(InProcess, SystemLogAndShellCommands)
{
    _qv_log("ERR:", "first line\n");
    _qv_log("ERR:", "second");
    // The "ERR:" level is written as syslog priority <3>, and a message without a newline gets one
    // added.
    EXPECT_EQ(sim_file("syslog"), "<3>first line\n<3>second\n");

    EXPECT_EQ(qv_system("killall -USR1 qvserver"), 0);  // the factory camera runs qvserver
    remove("tmp/qvserver");
    // With tmp/qvserver gone, the simulated killall finds no qvserver and exits 1. shell.log
    // records each command, a tab and its exit status, with 127 for an unknown command.
    EXPECT_EQ(qv_system("killall -USR1 qvserver"), 1);
    EXPECT_EQ(qv_system("no-such-command"), 127);
    EXPECT_EQ(sim_file("shell.log"), "killall -USR1 qvserver\t0\nkillall -USR1 qvserver\t1\nno-such-command\t127\n");
}

TEST_F(InProcess, TimeWithMillisecondsFollowsTheClock)
{
    char buf[32] = {};
    EXPECT_EQ(time_to_string_ms(buf, sizeof buf), 23);
    EXPECT_STREQ(buf, "1970-01-01 00:00:00.000");
    // 3723045000 µs = 3723.045 s = 3600 + 120 + 3.045, so the clock moves to 01:02:03.045.
    pf_usleep(3723045000);  // 1 h 2 min 3.045 s
    EXPECT_EQ(time_to_string_ms(buf, sizeof buf), 23);
    EXPECT_STREQ(buf, "1970-01-01 01:02:03.045");
    char small[23];
    // The 23 characters need a 24th byte for the terminator, so a 23-byte buffer gets 0 and an
    // empty string.
    EXPECT_EQ(time_to_string_ms(small, sizeof small), 0);
    EXPECT_STREQ(small, "");
}

TEST_F(InProcess, KeepaliveNeedsADescriptorAndStopsDuringAReboot)
{
    EXPECT_EQ(watchdog_keepalive(-1), -1);
    int fd = watchdog_open();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(watchdog_keepalive(fd), 0);
    put("tmp/qv_rebooting", "");
    // Still returns 0 during a reboot, but the log expected below holds a single KEEPALIVE, so
    // this second call sends none. watchdog_open accounts for the open, SETTIMEOUT 45 and
    // GETTIMEOUT 45 lines.
    EXPECT_EQ(watchdog_keepalive(fd), 0);
    pf_close(fd);
    EXPECT_EQ(sim_file("watchdog.log"), "0 open 0\n0 SETTIMEOUT 45 0\n0 GETTIMEOUT 45\n0 KEEPALIVE 0\n0 close 0\n");
}

}  // namespace

// A simulated camera for the watchdog daemon, and the texts the daemon writes.
#pragma once

#include "tests/support/run.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace wdtest {

// Expected verbatim, including the newlines on both sides.
inline const std::string conf_missing = "\n =======open watchdog conf failed ===== \n";
constexpr int sim_pid = 100;  // what the simulated camera gives as our process id

// The 1-based line of watchdog/UNIT.cpp that first contains fragment; 0 when none does.
inline int source_line(const std::string& unit, const std::string& fragment)
{
    // __FILE__ is used to locate the daemon's sources. If "/tests/watchdog/" is absent, rfind
    // gives npos and top becomes the whole path, so the open fails and 0 comes back.
    std::string here = __FILE__;  // .../tests/watchdog/camera.h
    std::string top = here.substr(0, here.rfind("/tests/watchdog/"));
    std::ifstream src(top + "/watchdog/" + unit + ".cpp");
    std::string line;
    // An unopened stream fails the first getline, so a missing file also yields 0.
    for (int n = 1; std::getline(src, line); ++n)
        if (line.find(fragment) != std::string::npos)
            return n;
    return 0;
}

inline std::string trailer(const std::string& func, const std::string& unit, const std::string& fragment)
{
    // Looking the line up keeps the expected text correct after edits to the daemon's source. A
    // fragment that is not found still returns a trailer, with "line:0", after the test failure
    // has been recorded.
    int line = source_line(unit, fragment);
    EXPECT_GT(line, 0) << fragment << " not found in " << unit;
    return "func:" + func + " file:" + unit + " line:" + std::to_string(line) + "\n";
}

// A notice line; time as "YYYY-MM-DD HH:MM:SS".
inline std::string recv_signal(const std::string& time, int sig)
{
    // For example, recv_signal("1970-01-01 00:00:59", 15) gives "[1970-01-01 00:00:59 100] recv
    // signal 15==func:signal_handler file:main line:N" and a newline, where N is looked up in
    // main.cpp.
    return "[" + time + " " + std::to_string(sim_pid) + "] recv signal " + std::to_string(sig) +
           "==" + trailer("signal_handler", "main", "recv signal %d");
}
inline std::string user_signal(const std::string& time, int which)
{
    // The same text serves both as the printed message and as the fragment searched for in
    // main.cpp.
    std::string text = "user" + std::to_string(which) + " signal.";
    return "[" + time + " " + std::to_string(sim_pid) + "] " + text + "==" +
           trailer("signal_handler", "main", text);
}
inline std::string watchdog_no(const std::string& time)
{
    return "[" + time + " " + std::to_string(sim_pid) +
           "] ======== watchdog=no watch dog closed! ============" +
           trailer("read_watchdog_conf", "qv_watchdog", "watchdog=no watch dog closed!");
}

// An error line: the console copy and the system-log copy.
struct ErrorLine {
    // unit defaults to "main" and is given only for qv_watchdog messages. fragment may differ from
    // text because it is matched against the source as written.
    std::string text, func, fragment, unit = "main";
    std::string console(const std::string& time_ms) const
    {
        // The console copy wraps the text in red and default-colour escapes and carries a
        // millisecond time. The syslog copy has no time and starts with the error priority "<3>".
        return "[ERR:" + time_ms + " " + std::to_string(sim_pid) + "] \033[0;31m" + text +
               "\033[0;39m ==" + trailer(func, unit, fragment);
    }
    std::string syslog() const { return "<3>" + text + "==" + trailer(func, unit, fragment); }
};
// "\\033" is a literal backslash and 033. It matches the escape as spelled in the source line,
// which distinguishes this line from others holding the same words.
inline ErrorLine die() { return {"qvserver die.", "main", "qvserver die.\\033"}; }
inline ErrorLine die_reboot() { return {"qvserver die! reboot now...", "main", "qvserver die! reboot now...\\033"}; }
inline ErrorLine up_time(long d, long h, long m, long s)
{
    // For example, up_time(1, 2, 3, 4) gives "#########System up time :1day 2hour 3 minute 4
    // second##########". Note that there is no space before "day" or "hour".
    return {"#########System up time :" + std::to_string(d) + "day " + std::to_string(h) + "hour " +
                std::to_string(m) + " minute " + std::to_string(s) + " second##########",
            "printf_sys_up_time", "System up time :%ldday"};
}

// The start, with the confirm_after in force and the build's default (3 in the tests' builds).
inline std::string started_with(int confirm_after, int build_default = 3)
{
    // The ": update --confirm is left to the application" note appears only when confirm_after is
    // 0.
    return "\n ===== watchdog start 1111111 =========== \n[1970-01-01 00:00:00 " + std::to_string(sim_pid) +
           "] confirm_after=" + std::to_string(confirm_after) + " (this build's default " +
           std::to_string(build_default) + ")" +
           (confirm_after == 0 ? ": update --confirm is left to the application" : "") + "==" +
           trailer("watchdog_start", "qv_watchdog", "confirm_after=%d (this build's default");
}
inline const std::string started = started_with(3);

// The confirmation of the running release.
inline std::string confirmed(const std::string& time, int checks)
{
    return "[" + time + " " + std::to_string(sim_pid) + "] update --confirm done at check " + std::to_string(checks) +
           "==" + trailer("confirm_when_due", "main", "update --confirm done at check");
}
inline ErrorLine confirm_failed(int status, int run)
{
    return {"update --confirm failed with status " + std::to_string(status) + " (run " + std::to_string(run) + " of 4)",
            "confirm_when_due", "update --confirm failed with status %d"};
}
inline ErrorLine confirm_given_up()
{
    return {"update --confirm given up for this boot", "confirm_when_due", "update --confirm given up for this boot\\033"};
}
inline ErrorLine confirm_conf_bad(const std::string& line)
{
    // The fifth field overrides unit, because this message lives in qv_watchdog.cpp.
    return {"watchdog.conf: " + line + " not understood, confirm_after=3 taken", "read_watchdog_conf",
            "not understood, confirm_after=%d taken\\033", "qv_watchdog"};
}
// The time of the Nth liveness check of an undisturbed run, as a notice line shows it.
inline std::string check_time(int n)
{
    // The Nth check falls one second before minute N. For example, n=1 gives 59 s, "00:00:59", and
    // n=61 gives 3659 s, "01:00:59".
    long s = n * 60L - 1;
    char text[32];
    snprintf(text, sizeof text, "1970-01-01 %02ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

// A factory-fresh small camera: qvserver runs as pid 321, /dev/watchdog exists, no
// watchdog.conf, up-time 86.42 s.
class Camera : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own temporary directory, so cameras never share state.
        root_ = dir_ / "camera";
        auto r = qvtest::run(qvtest::bin("camsim"), {"init", root_, "--small"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    std::string path(const std::string& rel) const { return root_ + "/" + rel; }
    void put(const std::string& rel, const std::string& content) const { qvtest::write_file(path(rel), content); }
    // The result of std::remove is ignored, so removing an absent file is harmless.
    void remove(const std::string& rel) const { std::remove(path(rel).c_str()); }
    std::string sim_file(const std::string& name) const
    {
        std::string p = path("sim/" + name);
        // A missing file reads as "", which cannot be told apart from an empty one.
        return qvtest::file_exists(p) ? qvtest::read_file(p) : "";
    }
    // Forgets the logs of earlier runs.
    void clear_logs() const
    {
        for (const char* name : {"watchdog.log", "shell.log", "syslog", "inherited"})
            remove(std::string("sim/") + name);
    }
    // TZ=UTC makes the daemon's times match the 1970-01-01 UTC stamps the expected texts use.
    qvtest::RunResult daemon() const { return qvtest::run(qvtest::bin("qv_watchdog-sim"), {}, root_, {"TZ=UTC"}); }

    qvtest::TempDir dir_;
    std::string root_;
};

// Lines of text that contain fragment.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& fragment)
{
    std::vector<std::string> found;
    size_t pos = 0;
    // A trailing newline does not produce an extra empty line, and a last line without a newline
    // is still checked. An empty fragment matches every line.
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (line.find(fragment) != std::string::npos)
            found.push_back(line);
        pos = end + 1;
    }
    return found;
}

}  // namespace wdtest

// qv_watchdog's files: the pid file of qvserver, /proc/uptime and the configuration file (its
// switch and confirm_after).
//
// Input: pieces cut at "\n----\n": /tmp/qvserver, /proc/uptime, /mnt/nand/watchdog.conf; a file
// whose piece is missing is missing too.
#include "fuzz/fuzz.h"

#include "watchdog/watchdog.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr long alive_pid = 321;  // the factory camera's qvserver: proc/321 is its only process

// The first line as a reader with a buffer of `size` bytes sees it.
std::string first_line(const std::string& text, size_t size)
{
    std::string line = text.substr(0, std::min(text.find('\n'), size - 1));
    return line.c_str();
}

// Blanks, then decimal digits; anything else ends the number, which stops at LONG_MAX.
long leading_number(const std::string& text)
{
    size_t i = text.find_first_not_of(" \t\n\v\f\r");
    long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value > (LONG_MAX - (text[i] - '0')) / 10 ? LONG_MAX : value * 10 + (text[i] - '0');
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t present = 0;
    auto piece = fuzz::pieces(data, size, 3, &present);
    fuzz::Camera& cam = fuzz::Camera::get();
    cam.reset();
    const char* files[] = {"tmp/qvserver", "proc/uptime", "mnt/nand/watchdog.conf"};
    for (size_t i = 0; i < 3; ++i)
        if (i < present)
            cam.plant(files[i], piece[i]);
        else
            cam.remove(files[i]);

    const int alive = app_is_alive();
    const long pid = leading_number(first_line(piece[0], 32));
    fuzz::check(alive == (pid == alive_pid), "the liveness check names another process", first_line(piece[0], 32));

    printf_sys_up_time();
    const std::string& log = cam.read("sim/syslog");
    size_t at = log.rfind("System up time :");
    fuzz::check(at != std::string::npos, "no up-time line");
    long d = -1, h = -1, m = -1, s = -1;
    fuzz::check(sscanf(log.c_str() + at, "System up time :%ldday %ldhour %ld minute %ld second", &d, &h, &m, &s) == 4,
                "an up-time line that does not read", log.substr(at));
    fuzz::check(d >= 0 && h >= 0 && h < 24 && m >= 0 && m < 60 && s >= 0 && s < 60, "an up-time out of range",
                log.substr(at));
    std::string word = first_line(piece[1], 128);
    size_t start = word.find_first_not_of(" \t");
    word = start == std::string::npos ? "" : word.substr(start, word.find_first_of(" \t\n", start) - start);
    const long seconds = leading_number(word);
    fuzz::check(d == seconds / 86400 && ((h * 60 + m) * 60 + s) == seconds % 86400,
                "the up-time shown is not the seconds of /proc/uptime", log.substr(at));

    confirm_after = confirm_after_default;
    const int enabled = read_watchdog_conf();
    fuzz::check(enabled == 0 || enabled == 1, "the configuration gives neither on nor off");
    fuzz::check(confirm_after >= 0 && confirm_after <= 1440, "confirm_after out of its range");
    if (piece[2].find("confirm_after") == std::string::npos)
        fuzz::check(confirm_after == confirm_after_default, "confirm_after set without its line");
    if (enabled == 0)
        fuzz::check(piece[2].find("watchdog") != std::string::npos, "switched off without a watchdog line");
    if (piece[2].rfind("watchdog=no\n", 0) == 0)
        fuzz::check(enabled == 0, "watchdog=no did not switch it off");

    cam.check_closed();
    cam.finish({});
    return 0;
}

/*
 * Small helpers for the daemon, all through the platform calls: local time as text in the caller's
 * buffer (with milliseconds from the wall clock), a debug mask read from a file in /tmp, every log
 * line sent to the system log at error priority, shell commands through shell_run, a reboot check
 * on whether a marker file exists, and trimming a string in place. They share no state; the two
 * paths below are the only link between them and the rest of the system.
 */
#include "libqvstd/qvstd.h"

#include "common/files.h"
#include "common/shell.h"
#include "platform/platform.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr const char* debug_mask_path = "/tmp/qv_debug_mask";
constexpr const char* rebooting_path = "/tmp/qv_rebooting";
// Returned when the mask file is missing, unreadable, empty or starts with no number.
constexpr int default_debug_mask = 1;

int format_local(time_t t, char* buf, size_t size)
{
    // A zero-size buffer is left untouched and gives 0.
    if (size == 0)
        return 0;
    buf[0] = '\0';
    struct tm tm_local {};
    if (!localtime_r(&t, &tm_local))
        return 0;
    size_t len = strftime(buf, size, "%Y-%m-%d %H:%M:%S", &tm_local);
    if (len == 0)
        buf[0] = '\0';  // strftime leaves a text that does not fit undefined
    // The length without the NUL; 0 means buf holds an empty text.
    return static_cast<int>(len);
}

}  // namespace

int time_to_string(time_t t, char* buf, size_t size) { return format_local(t, buf, size); }

int time_to_string_ms(char* buf, size_t size)
{
    struct timespec now {};
    pf_clock_gettime(&now);
    int len = format_local(now.tv_sec, buf, size);
    if (len == 0)
        return 0;
    // The 19-character date needs 4 more bytes for ".mmm" plus a NUL: with size 23, snprintf
    // returns 4, which is not below 23 - 19 = 4, so the whole text is dropped.
    int n = snprintf(buf + len, size - static_cast<size_t>(len), ".%03ld",
                     static_cast<long>(now.tv_nsec / 1000000));
    if (n < 0 || static_cast<size_t>(n) >= size - static_cast<size_t>(len)) {
        buf[0] = '\0';
        return 0;
    }
    return len + n;
}

int debug_get_mask()
{
    int fd = open_regular(debug_mask_path);
    if (fd < 0)
        return default_debug_mask;
    std::array<char, 32> text{};
    // At most 31 bytes, so the array's last zero byte always ends the text for strtol.
    ssize_t n = pf_read(fd, text.data(), text.size() - 1);
    pf_close(fd);
    if (n <= 0)
        return default_debug_mask;

    char* end = nullptr;
    long value = strtol(text.data(), &end, 10);
    if (end == text.data())
        return default_debug_mask;
    // long may be wider than int: clamping keeps a huge value at INT_MAX instead of wrapping.
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

int _qv_log(const char* level, const char* line)
{
    // The daemon logs only errors; the level text is not recorded.
    (void)level;
    pf_syslog(LOG_ERR, line ? line : "");
    return 0;
}

int qv_system(const char* command) { return shell_run(command); }

int qv_is_reboot() { return pf_access(rebooting_path, F_OK) == 0 ? 1 : 0; }

char* qv_string_strip(char* s, char c)
{
    if (!s)
        return s;
    size_t len = strlen(s);
    // Line endings go first, then c from both ends: "  x \n" with c ' ' gives "x".
    while (len > 0 && (s[len - 1] == '\n' || s[len - 1] == '\r'))
        --len;
    while (len > 0 && s[len - 1] == c)
        --len;
    size_t start = 0;
    while (start < len && s[start] == c)
        ++start;
    // The ranges overlap, so memmove rather than memcpy.
    memmove(s, s + start, len - start);
    s[len - start] = '\0';
    return s;
}

// The configuration file and the hardware watchdog device.
#include "watchdog/watchdog.h"

#include "common/files.h"
#include "common/unique_fd.h"
#include "libqvstd/qvstd.h"
#include "platform/platform.h"
#include "watchdog/log.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <string_view>

int watchdog_fd = -1;
int confirm_after = confirm_after_default;

namespace {

constexpr char log_unit[] = "qv_watchdog";
constexpr const char* conf_dir = "/mnt/nand";
constexpr const char* conf_name = "watchdog.conf";
constexpr const char* watchdog_device = "/dev/watchdog";
constexpr int watchdog_timeout_s = 45;

constexpr std::string_view confirm_key = "confirm_after";
// A day of liveness checks; a release that needs longer to prove itself is not meant to be
// confirmed by the daemon.
constexpr int confirm_after_max = 1440;

// "watchdog", any separator, then "no" in any case; what follows does not matter.
bool switches_off(std::string_view line)
{
    return line.size() >= 11 && line.substr(0, 8) == "watchdog" &&
           tolower(static_cast<unsigned char>(line[9])) == 'n' &&
           tolower(static_cast<unsigned char>(line[10])) == 'o';
}

// N of "=N" after the key: decimal digits only, 0 to confirm_after_max; -1 for anything else.
int confirm_value(std::string_view text)
{
    if (text.size() < 2 || text[0] != '=')
        return -1;
    text.remove_prefix(1);
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
        if (value > confirm_after_max)
            return -1;
    }
    return value;
}

}  // namespace

int read_watchdog_conf()
{
    std::array<char, 256> path{};
    snprintf(path.data(), path.size(), "%s/%s", conf_dir, conf_name);
    UniqueFd conf(open_regular(path.data()));
    if (!conf.ok()) {
        printf("\n =======open watchdog conf failed ===== \n");
        return 1;
    }
    // Only a line's first piece can set confirm_after; the last such line counts.
    for (bool line_start = true;;) {
        // A longer line arrives in pieces, each examined on its own.
        std::array<char, 64> line{};
        if (!read_line(conf.get(), line.data(), line.size()))
            return 1;
        const size_t length = strlen(line.data());
        const bool first_piece = line_start;
        // A piece that filled the buffer without reaching the newline goes on in the next one.
        line_start = length + 1 < line.size() || line[length - 1] == '\n';
        qv_string_strip(line.data(), ' ');
        if (switches_off(line.data())) {
            WD_NOTICE("[%s %d] ======== watchdog=no watch dog closed! ============func:%s file:%s line:%d\n");
            return 0;
        }
        std::string_view text(line.data());
        if (!first_piece || text.substr(0, confirm_key.size()) != confirm_key)
            continue;
        // A value cut at the piece's end would be read short.
        int value = line_start ? confirm_value(text.substr(confirm_key.size())) : -1;
        if (value < 0) {
            value = confirm_after_default;
            WD_ERROR("[%s%s %d] \033[0;31mwatchdog.conf: %s not understood, confirm_after=%d taken\033[0;39m ==func:%s file:%s line:%d\n",
                     "watchdog.conf: %s not understood, confirm_after=%d taken==func:%s file:%s line:%d\n",
                     line.data(), value);
        }
        confirm_after = value;
    }
}

int watchdog_start()
{
    if (watchdog_fd >= 0)
        return 1;
    if (read_watchdog_conf() == 0)
        return -1;
    printf("\n ===== watchdog start 1111111 =========== \n");
    // Who confirms a release on trial, for whoever reads the log of a release that fell back.
    WD_NOTICE("[%s %d] confirm_after=%d (this build's default %d)%s==func:%s file:%s line:%d\n", confirm_after,
              confirm_after_default, confirm_after == 0 ? ": update --confirm is left to the application" : "");
    watchdog_fd = watchdog_open();
    return watchdog_fd < 0 ? -1 : 0;
}

int watchdog_open()
{
    // Descriptor 0 is valid: it is what we get when standard input is closed.
    // Close-on-exec: "reboot &" must not keep the device open behind our back.
    int fd = pf_open(watchdog_device, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        printf("watchdog open failed");
        return -1;
    }
    int timeout = watchdog_timeout_s;
    if (pf_ioctl(fd, WDIOC_SETTIMEOUT, &timeout) < 0)
        perror("ioctl");
    if (pf_ioctl(fd, WDIOC_GETTIMEOUT, &timeout) < 0)
        perror("ioctl");
    return fd;
}

int watchdog_keepalive(int fd)
{
    if (fd < 0)
        return -1;
    // Pings stop during a reboot, so the hardware resets the camera if the reboot hangs.
    if (qv_is_reboot())
        return 0;
    int unused = 0;
    return pf_ioctl(fd, WDIOC_KEEPALIVE, &unused);
}

void watchdog_feed()
{
    if (watchdog_fd < 0)
        return;
    int ret = watchdog_keepalive(watchdog_fd);
    if (ret != 0)
        printf("\n ===== watchdog keep alive faield, fd:[%d], ret:[%d] ======== \n", watchdog_fd, ret);
}

void watchdog_close()
{
    // No magic-close character: the hardware keeps counting after we are gone.
    if (watchdog_fd >= 0) {
        pf_close(watchdog_fd);
        watchdog_fd = -1;
    }
}

// qv_watchdog: the hardware watchdog service and the liveness monitor of qvserver.
#pragma once

#include <atomic>

// State shared by the tick loop and the signal handler.
extern int watchdog_fd;                // the open watchdog device, -1 when closed
extern std::atomic<int> exit_flag;     // 1 once SIGINT or SIGTERM arrived
extern std::atomic<int> pause_ticks;   // ticks left during which the liveness check is suspended

// Liveness checks that qvserver passes before the daemon confirms the running release; 0 never.
// The default is the build's (QV_CONFIRM_AFTER), watchdog.conf may set another.
#ifndef QV_CONFIRM_AFTER
#define QV_CONFIRM_AFTER 3
#endif
constexpr int confirm_after_default = QV_CONFIRM_AFTER;
static_assert(confirm_after_default >= 0 && confirm_after_default <= 1440);
extern int confirm_after;              // from watchdog.conf, read at start

// Unit qv_watchdog: configuration file and watchdog device.
int read_watchdog_conf();          // 1 enabled, 0 switched off
int watchdog_start();              // 0 started, 1 already started, -1 switched off or no device
int watchdog_open();               // the device descriptor, or -1
int watchdog_keepalive(int fd);    // -1 bad descriptor, 0 while rebooting, else the request's result
void watchdog_feed();
void watchdog_close();

// Unit main: signals, liveness check, up-time report.
void signal_setup();
void signal_handler(int sig);
// The main flow's share of the signals that arrived since the last call: their notice lines,
// and the suspension requests that may be carried out now.
void signal_dispatch();
// Lowers pause_ticks by one unless it is 0, without undoing a value the handler stored.
void pause_count_down();
int app_is_alive();                // 1 when the process named in /tmp/qvserver exists
// Every tick, live_check when this tick's check found qvserver alive: starts "update --confirm"
// once confirm_after checks have passed, again at later checks while it fails (a limited number
// of times; a refusal because another run of update writes is no failure), and follows the run
// under way, stopping it when it has not ended within 60 s.
void confirm_when_due(bool live_check);
int is_directory(const char* path);
int printf_sys_up_time();          // always 0

# qv_watchdog's init script as `cmake --install` installs it, run by the machine's init.

prepare_initscript() {
    local build=$GUEST_BIN/..
    [ -f "$build/cmake_install.cmake" ] || die "$GUEST_BIN is not the bin folder of a CMake build: nothing to install"
    DESTDIR=$1/root cmake --install "$build" --prefix /usr >/dev/null || die "cmake --install $build failed"
    # at_boot_initscript runs this copy, not the one stage_program checked.
    arch_program_check "$1/root/usr/sbin/qv_watchdog"
    prepare_watchdog "$1"  # the same stand-in application
}

# The one pid in a file of pids; empty when there is not exactly one.
one_pid() { [ "$(wc -w <"$1" 2>/dev/null)" = 1 ] && tr -d ' \n' <"$1"; }

check_initscript() {
    local res=$1/initscript console=$OUT/initscript/console.log
    local boot_pid again_pid start_pid restart_pid
    boot_pid=$(one_pid "$res/pids-boot")
    expect_true "init started one daemon through rcS and the init script" \
        "pids: $(cat "$res/pids-boot" 2>/dev/null | tr '\n' ' '), console: $(grep -m1 qv_watchdog "$console")" \
        grep -q "^qv_watchdog started (pid $boot_pid)" "$console"
    expect_text "status while it runs" "qv_watchdog is running (pid $boot_pid)"$'\n' "$res/status-running.out"
    expect_text "status while it runs: 0" $'0\n' "$res/status-running.rc"
    expect_text "a second start starts no second daemon" \
        "qv_watchdog is already running (pid $boot_pid)"$'\n' "$res/start-again.out"
    expect_text "the daemon after the second start" "$boot_pid"$'\n' "$res/pids-again"
    expect_text "stop" $'qv_watchdog stopped\n' "$res/stop.out"
    expect_text "stop: 0" $'0\n' "$res/stop.rc"
    expect_text "stop: stderr" "" "$res/stop.err"
    expect_text "no daemon after stop" "" "$res/pids-stopped"
    expect_text "status after stop" $'qv_watchdog is not running\n' "$res/status-stopped.out"
    expect_text "status after stop: 3" $'3\n' "$res/status-stopped.rc"
    expect_text "stop when stopped" $'qv_watchdog is not running\n' "$res/stop-again.out"
    expect_text "stop when stopped: 0" $'0\n' "$res/stop-again.rc"
    expect_text "status with a stale pid file" \
        $'qv_watchdog is not running, but /var/run/qv_watchdog.pid exists\n' "$res/status-stale.out"
    expect_text "status with a stale pid file: 1" $'1\n' "$res/status-stale.rc"
    start_pid=$(one_pid "$res/pids-start")
    restart_pid=$(one_pid "$res/pids-restart")
    expect_text "start after a stale pid file" "qv_watchdog started (pid $start_pid)"$'\n' "$res/start.out"
    expect_true "restart leaves one new daemon" \
        "boot $boot_pid, start $start_pid, restart $(cat "$res/pids-restart" 2>/dev/null | tr '\n' ' ')" \
        test -n "$start_pid" -a -n "$restart_pid" -a "$start_pid" != "$boot_pid" -a "$restart_pid" != "$start_pid"
    expect_text "restart" "qv_watchdog stopped"$'\n'"qv_watchdog started (pid $restart_pid)"$'\n' "$res/restart.out"
    expect_text "restart: 0" $'0\n' "$res/restart.rc"
    # Each stop is the daemon's own: SIGTERM noted, the device closed without the magic
    # character (the kernel says so at each close).
    expect_true "the daemon noted both SIGTERMs" "$(grep -c 'recv signal 15' "$res/daemon.log" 2>/dev/null) in its log" \
        test "$(grep -c 'recv signal 15==func:signal_handler' "$res/daemon.log" 2>/dev/null)" = 2
    expect_text "the device was closed once at each stop" $'2\n' "$res/closes-without-magic"

    # Pings of the daemon that init started: keepalives every 5 s (a loaded host stretches the
    # emulated ticks); the kernel's own at the close while stop waits; none after stop
    # returned until the next start, so stop really ended it.
    local report
    report=$(softdog_pings "$res/trace.txt" qv_watchdog | awk -v b="$(trace_mark "$res/trace.txt" rig-boot)" \
        -v s="$(trace_mark "$res/trace.txt" rig-stop)" -v e="$(trace_mark "$res/trace.txt" rig-stopped)" \
        -v r="$(trace_mark "$res/trace.txt" rig-start)" '
        $1 >= b && $1 < s { first[++n] = $1 }
        $1 >= s && $1 < e { closing++ }
        $1 >= e && $1 < r { late++ }
        END {
            if (b == "" || s == "" || e == "" || r == "") { print "marks missing from the trace"; exit 1 }
            if (n < 4) { print "only " n " pings before the stop"; exit 1 }
            for (i = 4; i <= n; i++) if (first[i] - first[i - 1] < 4.9 || first[i] - first[i - 1] > 7) {
                print "ping " i " came " first[i] - first[i - 1] " s after the one before"; exit 1 }
            if (closing < 1) { print "no ping while stop waited: the device was not closed"; exit 1 }
            if (late) { print late " pings after stop returned"; exit 1 }
            print n - 2 " keepalives before the stop, the close, none after it"
        }') && pass "the daemon init started fed softdog ($report)" || fail "the daemon init started fed softdog" "$report"

    expect_true "a dead application still reboots the machine about 60 s after the restart" \
        "restarted at $(cat "$res/restarted" 2>/dev/null), reboot at $(cat "$1/reboot-at" 2>/dev/null)" \
        awk -v a="$(cat "$res/restarted" 2>/dev/null)" -v b="$(cat "$1/reboot-at" 2>/dev/null)" \
        'BEGIN { d = b - a; exit !(a > 0 && d >= 57 && d < 68) }'
    expect_true "the daemon's death notice" "not in its log" grep -q 'qvserver die! reboot now' "$res/daemon.log"
}

# qv_watchdog's installed init script: started by init through rcS, then status, a second
# start, stop, a stale pid file, start and restart; then the application dies and the daemon
# that restart left reboots the machine.
INITSCRIPT=/etc/init.d/S50qv_watchdog

# The tree `cmake --install` made (prepare_initscript) goes into place, beside a stand-in
# application, before rcS runs the init scripts.
at_boot_initscript() {
    root=/rig/data/initscript/root
    mkdir -p /etc/init.d /etc/default /var/run $RESULTS/initscript
    cp $root/usr/sbin/qv_watchdog /usr/sbin/qv_watchdog
    cp $root/etc/init.d/S50qv_watchdog $INITSCRIPT
    echo "QV_WATCHDOG_LOG=/tmp/qv_watchdog.log" >/etc/default/qv_watchdog
    app_start initscript
    softdog_trace_on
    echo rig-boot >/sys/kernel/tracing/trace_marker
}

initscript_pids() {
    for dir in /proc/[0-9]*; do
        [ "$(cat $dir/comm 2>/dev/null)" = qv_watchdog ] && echo ${dir#/proc/}
    done
}

run_initscript() {
    d=$RESULTS/initscript
    mark() { echo "$1" >/sys/kernel/tracing/trace_marker; }
    initscript_pids >$d/pids-boot
    # Two keepalives of the daemon that init started.
    sleep 11
    capture $d status-running $INITSCRIPT status
    capture $d start-again $INITSCRIPT start
    initscript_pids >$d/pids-again
    mark rig-stop
    capture $d stop $INITSCRIPT stop
    mark rig-stopped
    initscript_pids >$d/pids-stopped
    capture $d status-stopped $INITSCRIPT status
    capture $d stop-again $INITSCRIPT stop
    sleep 6
    echo 1 >/var/run/qv_watchdog.pid
    capture $d status-stale $INITSCRIPT status
    mark rig-start
    capture $d start $INITSCRIPT start
    initscript_pids >$d/pids-start
    capture $d restart $INITSCRIPT restart
    initscript_pids >$d/pids-restart
    uptime_s >$d/restarted
    dmesg | grep -c 'watchdog did not stop' >$d/closes-without-magic
    kill $(cat /tmp/qvserver)
    # The daemon's check 60 s after the restart finds no application and reboots; init ends
    # this script while it waits here.
    sleep 90
}

at_reboot_initscript() {
    d=$RESULTS/initscript
    sleep 1
    echo 0 >/sys/kernel/tracing/tracing_on
    cat /sys/kernel/tracing/trace >$d/trace.txt
    cp /tmp/qv_watchdog.log $d/daemon.log
}

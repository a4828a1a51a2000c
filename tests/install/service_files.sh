#!/bin/sh
# The installed service files of qv_watchdog: the init script is plain POSIX sh (BusyBox's ash
# included) and the systemd unit passes systemd-analyze verify without a remark.
# Usage: service_files.sh BUILD_DIR
set -u
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr --component camera >/dev/null || exit 1
failed=0

for shell in sh "busybox sh"; do
    if ! $shell -n "$root/etc/init.d/S50qv_watchdog"; then
        echo "FAIL: the init script does not parse with $shell"
        failed=1
    fi
done
out=$("$root/etc/init.d/S50qv_watchdog" bogus 2>&1)
rc=$?
if [ "$rc" != 2 ] || [ "$out" != "usage: $root/etc/init.d/S50qv_watchdog {start|stop|restart|status}" ]; then
    echo "FAIL: an unknown action gives the usage and 2; got $rc: $out"
    failed=1
fi

# systemd-analyze needs the targets the unit orders itself against inside the root.
cp /usr/lib/systemd/system/*.target "$root/usr/lib/systemd/system/"
out=$(systemd-analyze verify --man=no --root="$root" /usr/lib/systemd/system/qv_watchdog.service 2>&1)
rc=$?
if [ "$rc" != 0 ] || [ -n "$out" ]; then
    echo "FAIL: systemd-analyze verify (status $rc):"
    echo "$out"
    failed=1
fi
[ $failed = 0 ] && echo "service files as expected"
exit $failed

#!/bin/sh
# The installed tree of a build, compared whole: every file and folder with its mode, for the
# prefixes a firmware recipe uses and for each component alone; the programs are of the build's
# architecture, and the service files name the program where it was installed.
# Usage: installed_tree.sh BUILD_DIR ELF_MACHINE
set -u
build=$1 machine=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# check NAME EXPECTED_LISTING INSTALL_ARGS...
check() {
    name=$1 expected=$2
    shift 2
    dest=$work/$name
    if ! DESTDIR=$dest cmake --install "$build" "$@" >"$work/$name.log" 2>&1; then
        echo "FAIL $name: cmake --install $*"
        cat "$work/$name.log"
        failed=1
        return
    fi
    (cd "$dest" && find . -mindepth 1 -printf '%y %m %P\n' | LC_ALL=C sort -k3) >"$work/$name.got"
    printf '%s\n' "$expected" >"$work/$name.want"
    if ! diff -u "$work/$name.want" "$work/$name.got" >"$work/$name.diff"; then
        echo "FAIL $name: the installed tree differs"
        cat "$work/$name.diff"
        failed=1
    fi
}

# expect NAME WHAT COMMAND...: the command succeeds.
expect() {
    name=$1 what=$2
    shift 2
    if ! "$@"; then
        echo "FAIL $name: $what"
        failed=1
    fi
}

# The ELF machine field (bytes 18 and 19, little-endian) of a program, in decimal.
elf_machine() { od -An -tu2 -j18 -N2 "$1" | tr -d ' '; }

check usr "$(cat <<'TREE'
d 755 etc
d 755 etc/init.d
f 755 etc/init.d/S50qv_watchdog
d 755 usr
d 755 usr/bin
f 755 usr/bin/mkupgrade
d 755 usr/lib
d 755 usr/lib/systemd
d 755 usr/lib/systemd/system
f 644 usr/lib/systemd/system/qv_watchdog.service
d 755 usr/sbin
f 755 usr/sbin/qv_watchdog
f 755 usr/sbin/update
d 755 usr/share
d 755 usr/share/man
d 755 usr/share/man/man1
f 644 usr/share/man/man1/mkupgrade.1
d 755 usr/share/man/man8
f 644 usr/share/man/man8/qv_watchdog.8
f 644 usr/share/man/man8/update.8
TREE
)" --prefix /usr
for p in usr/sbin/update usr/sbin/qv_watchdog usr/bin/mkupgrade; do
    [ -f "$work/usr/$p" ] && expect usr "$p is a program for ELF machine $machine, not $(elf_machine "$work/usr/$p")" \
        [ "$(elf_machine "$work/usr/$p")" = "$machine" ]
done
expect usr "the init script starts /usr/sbin/qv_watchdog" \
    grep -qx 'DAEMON=/usr/sbin/qv_watchdog' "$work/usr/etc/init.d/S50qv_watchdog"
expect usr "the unit starts /usr/sbin/qv_watchdog" \
    grep -qx 'ExecStart=/usr/sbin/qv_watchdog' "$work/usr/usr/lib/systemd/system/qv_watchdog.service"
expect usr "no placeholder is left" sh -c "! grep -r '@' '$work/usr/etc' '$work/usr/usr/lib/systemd'"

check usr_local "$(cat <<'TREE'
d 755 usr
d 755 usr/local
d 755 usr/local/bin
f 755 usr/local/bin/mkupgrade
d 755 usr/local/etc
d 755 usr/local/etc/init.d
f 755 usr/local/etc/init.d/S50qv_watchdog
d 755 usr/local/lib
d 755 usr/local/lib/systemd
d 755 usr/local/lib/systemd/system
f 644 usr/local/lib/systemd/system/qv_watchdog.service
d 755 usr/local/sbin
f 755 usr/local/sbin/qv_watchdog
f 755 usr/local/sbin/update
d 755 usr/local/share
d 755 usr/local/share/man
d 755 usr/local/share/man/man1
f 644 usr/local/share/man/man1/mkupgrade.1
d 755 usr/local/share/man/man8
f 644 usr/local/share/man/man8/qv_watchdog.8
f 644 usr/local/share/man/man8/update.8
TREE
)" --prefix /usr/local
expect usr_local "the init script starts /usr/local/sbin/qv_watchdog" \
    grep -qx 'DAEMON=/usr/local/sbin/qv_watchdog' "$work/usr_local/usr/local/etc/init.d/S50qv_watchdog"

# Each component alone: the camera's root filesystem holds its programs and their service
# files, not the build host's mkupgrade nor the manual pages.
check camera "$(cat "$(dirname "$0")/camera_tree.txt")" --prefix /usr --component camera
expect camera "the init script starts /usr/sbin/qv_watchdog" \
    grep -qx 'DAEMON=/usr/sbin/qv_watchdog' "$work/camera/etc/init.d/S50qv_watchdog"

check host "$(cat <<'TREE'
d 755 usr
d 755 usr/local
d 755 usr/local/bin
f 755 usr/local/bin/mkupgrade
TREE
)" --prefix /usr/local --component host

check man "$(cat <<'TREE'
d 755 usr
d 755 usr/share
d 755 usr/share/man
d 755 usr/share/man/man1
f 644 usr/share/man/man1/mkupgrade.1
d 755 usr/share/man/man8
f 644 usr/share/man/man8/qv_watchdog.8
f 644 usr/share/man/man8/update.8
TREE
)" --prefix /usr --component man

# The simulated camera and the test tools come only when asked for.
tools="d 755 usr
d 755 usr/bin
f 755 usr/bin/camsim
f 755 usr/bin/mtd_probe
f 755 usr/bin/mtd_probe-sim
f 755 usr/bin/qv_watchdog-sim"
# rig_envtool works on the host only; the rig's machines run the rest on every architecture.
[ -f "$build/bin/rig_envtool" ] && tools="$tools
f 755 usr/bin/rig_envtool"
tools="$tools
f 755 usr/bin/rig_floor
f 755 usr/bin/rig_hash
f 755 usr/bin/update-sim"
check camsim "$tools" --prefix /usr --component camsim

[ $failed = 0 ] && echo "installed trees as expected"
exit $failed

# Helpers for the scenario scripts inside the rig's virtual machine (busybox sh).
# The rig's configuration (written by the host) is in /rig/config.sh.
. /rig/config.sh

RESULTS=/results

# The value of rig.NAME= on the kernel command line.
cmdline_arg() {
    for word in $(cat /proc/cmdline); do
        case "$word" in "rig.$1="*) echo "${word#rig.$1=}"; return 0 ;; esac
    done
    return 1
}

log() { echo "rig: $*"; }

# (Re)loads the NAND simulator with the camera's partitions and the given bad blocks (block
# numbers of the whole chip, comma-separated; empty for none), and the timing of rig.nand=.
# Flash contents are lost. The timing the kernel took goes to $RESULTS/nandsim_timing.
nandsim_load() {
    if grep -q '^nandsim ' /proc/modules; then
        rmmod nandsim || return 1
    fi
    # shellcheck disable=SC2046 # one parameter a word
    insmod /rig/mod/nandsim.ko id_bytes="$RIG_NAND_ID" parts="$RIG_NAND_PARTS" ${1:+badblocks="$1"} \
        $(cmdline_arg nand | tr ',' ' ') || return 1
    [ -c /dev/mtd$((RIG_PART_COUNT - 1)) ] || mdev -s
    for p in $RIG_NAND_TIMING; do
        echo "$p=$(cat /sys/module/nandsim/parameters/$p)"
    done >"$RESULTS/nandsim_timing"
}

# The sha256 that the kernel's crypto API gives, its highest priority that is not internal:
# "DRIVER PRIORITY MODULE" (MODULE "kernel" when built in); nothing when there is none.
sha256_top() {
    awk -F' *: ' '$1 == "name" { n = $2 } $1 == "driver" { d = $2 } $1 == "module" { m = $2 }
        $1 == "priority" { p = $2 + 0 }
        $1 == "internal" && $2 == "no" && n == "sha256" && (top == "" || p > best) { top = d; best = p; mod = m }
        END { if (top != "") printf "%s %d %s\n", top, best, mod }' /proc/crypto
}

# The staged driver of the CPU's SHA-256 instructions (RIG_SHA_CE, which boot.sh never loads)
# can run here: the rig has one for this architecture and the CPU has its feature.
sha_ce_offered() {
    [ -n "$RIG_SHA_CE" ] && grep '^Features' /proc/cpuinfo | grep -qw "$RIG_SHA_CE_FEATURE"
}

# Inserts RIG_SHA_CE with its dependencies that the boot did not load, in load order.
sha_ce_insert() {
    for m in $RIG_SHA_CE_MODULES; do
        insmod /rig/mod/$m.ko || return 1
    done
}

# Removes what sha_ce_insert inserted, in reverse order.
sha_ce_remove() {
    reversed=
    for m in $RIG_SHA_CE_MODULES; do reversed="$m $reversed"; done
    for m in $reversed; do
        rmmod "$(echo $m | tr - _)" || return 1
    done
}

# Runs a command with its stdout, stderr and exit status saved as DIR/NAME.out, .err, .rc.
capture() {
    dir=$1 name=$2
    shift 2
    mkdir -p "$dir"
    "$@" >"$dir/$name.out" 2>"$dir/$name.err"
    echo $? >"$dir/$name.rc"
}

# Writes FILE to the start of an MTD device after erasing all of it (bad blocks are skipped by
# flash_erase). FILE must be a whole number of pages.
flash_put() {
    dev=$1 file=$2
    /usr/sbin/flash_erase -q "$dev" 0 0 || return 1
    dd if="$file" of="$dev" bs="$RIG_PAGE" 2>/dev/null
}

# Copies the first BYTES bytes of an MTD device to a file.
flash_get() {
    dd if="$1" of="$2" bs="$RIG_BLOCK" count=$(($3 / RIG_BLOCK)) 2>/dev/null
}

# Starts the stand-in application (/rig/data/SCENARIO/qvserver) and waits for its pid file.
app_start() {
    rm -f /tmp/qvserver
    /rig/data/$1/qvserver &
    while [ ! -s /tmp/qvserver ]; do sleep 0.1; done
}

# From now on the kernel's function tracer records every ping that reaches softdog.
softdog_trace_on() {
    t=/sys/kernel/tracing
    echo softdog_ping >$t/set_ftrace_filter
    echo function >$t/current_tracer
    echo 1 >$t/tracing_on
}

# Seconds since boot, with hundredths.
uptime_s() { cut -d' ' -f1 /proc/uptime; }

# Writes everything under /results to the results drive, the host's only way to see it.
results_save() {
    dmesg >"$RESULTS/dmesg.txt" 2>/dev/null
    uptime_s >"$RESULTS/saved-at"
    tar -cf /dev/vda -C "$RESULTS" . && sync
}

# The kernel cannot rename the simulator's partitions: /proc/mtd lists them under the camera's
# names (a bind mount).
proc_mtd_camera_names() {
    i=0
    cp /proc/mtd /tmp/proc_mtd
    for name in $RIG_PART_NAMES; do
        sed -i "s/\"NAND simulator partition $i\"/\"$name\"/" /tmp/proc_mtd
        i=$((i + 1))
    done
    mount --bind /tmp/proc_mtd /proc/mtd
}

#!/bin/sh
# Brings the machine up: file systems, modules, the NAND simulator with the camera's partitions
# (listed under the camera's names in /proc/mtd), the software watchdog.
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/shm /tmp /mnt/nand /results
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /tmp
mount -t tracefs tracefs /sys/kernel/tracing 2>/dev/null
. /rig/vm/lib.sh

for m in $(cat /rig/mod/order); do
    case "$m" in
    nandsim) nandsim_load "$(cmdline_arg badblocks)" || echo "rig: nandsim did not load" ;;
    softdog) insmod /rig/mod/softdog.ko soft_noboot=1 ;;
    *) insmod /rig/mod/$m.ko ;;
    esac
done

proc_mtd_camera_names

# The sha256 that the kernel's crypto API gives (its highest priority), in the log and the results.
sha256_top | while read -r driver priority module; do
    echo "$driver (priority $priority)"
done >"$RESULTS/sha256"
echo "rig: sha256 by $(cat "$RESULTS/sha256")"

# What a scenario puts in place before init goes on (init scripts for rcS.sh, for example).
for s in $(cmdline_arg scenarios | tr ',' ' '); do
    . /rig/scenarios/$s.vm.sh
    type at_boot_$s >/dev/null 2>&1 && at_boot_$s
done

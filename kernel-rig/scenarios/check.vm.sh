# update --check on a real kernel: the machine as the rig lays it out meets the reference board;
# with a name listed twice in /proc/mtd it does not. Neither run writes the environment.

run_check() {
    d=$RESULTS/check
    data=/rig/data/check
    mkdir -p $d
    flash_put /dev/mtd1 $data/copy0.bin
    flash_put /dev/mtd2 $data/copy1.bin
    cat /sys/class/mtd/mtd1/offset /sys/class/mtd/mtd2/offset >$d/offsets 2>&1
    capture $d good update --check
    sed 's/"cfg"/"fs2"/' /proc/mtd >/tmp/proc_mtd_twice
    mount --bind /tmp/proc_mtd_twice /proc/mtd
    capture $d twice update --check
    umount /proc/mtd
    flash_get /dev/mtd1 $d/mtd1 524288
    flash_get /dev/mtd2 $d/mtd2 524288
}

# update -u on another chip: nandsim reloaded as a 128 MiB chip of 4096-byte pages, 128-byte
# OOB and 256 KiB erase blocks (the id bytes of install_4k.host.sh), the camera's partitions at
# the same sizes in its blocks; then ker2, fs2 and both environment copies read back.
run_install_4k() {
    d=$RESULTS/install_4k
    data=/rig/data/install_4k
    mkdir -p $d /dev/shm /mnt/nand
    umount /proc/mtd
    rmmod nandsim || return 1
    insmod /rig/mod/nandsim.ko id_bytes="$(cat $data/id)" parts="$(cat $data/parts)" || return 1
    mdev -s
    proc_mtd_camera_names
    cp /proc/mtd $d/proc_mtd
    for f in writesize oobsize erasesize type; do
        cat /sys/class/mtd/mtd4/$f >$d/$f
    done
    for n in 1 2; do
        /usr/sbin/flash_erase -q /dev/mtd$n 0 0
        dd if=$data/copy$((n - 1)).bin of=/dev/mtd$n bs=4096 2>/dev/null
    done
    rm -f /mnt/nand/upfw.log
    cp $data/update.bin /dev/shm/updateFM.bin
    capture $d install update -u
    cp /mnt/nand/upfw.log $d/upfw.log
    for n in 1 2 4 6; do
        dd if=/dev/mtd$n of=$d/mtd$n bs=262144 count=4 2>/dev/null
    done
}

# update -u on real NAND with a bad block inside env1 past the copy's two blocks (the phase's
# extra bad block): the copies stay where they are, the install succeeds as on a good chip, and
# update --status and update --check afterwards say so.
run_install_envbad() {
    d=$RESULTS/install_envbad
    data=/rig/data/install_envbad
    mkdir -p $d /dev/shm /mnt/nand
    flash_put /dev/mtd1 $data/copy0-only.bin
    flash_put /dev/mtd2 $data/copy1-only.bin
    rm -f /mnt/nand/upfw.log
    cp $data/update.bin /dev/shm/updateFM.bin
    capture $d install update -u
    capture $d status update --status
    capture $d check update --check
    flash_get /dev/mtd1 $d/mtd1 524288
    flash_get /dev/mtd2 $d/mtd2 524288
}

# Signed images on a real kernel: the key installed, a tampered image refused with every
# partition left as it was, then the signed image installed.

# Checksums of the camera's partitions (not the rig's scratch partition, whose bad block
# cannot be read).
signed_sums() {
    n=0
    while [ $n -lt $((RIG_PART_COUNT - 1)) ]; do
        md5sum /dev/mtd$n
        n=$((n + 1))
    done >$1
}

# signed_refused NAME IMAGE
signed_refused() {
    capture $d $1 update -u $2
    mv /mnt/nand/upfw.log $d/$1.log
    ls /mnt/nand/fyi2/FYI_config.bin >$d/$1.tool 2>&1
    signed_sums $d/$1.sums
}

run_signed() {
    d=$RESULTS/signed
    data=/rig/data/signed
    mkdir -p $d /etc/update/keys /mnt/nand
    flash_put /dev/mtd1 $data/copy0.bin
    flash_put /dev/mtd2 $data/copy1.bin
    flash_put /dev/mtd4 $data/old.bin
    flash_put /dev/mtd6 $data/old.bin
    cp $data/pub.pem /etc/update/keys/owner.pem
    rm -rf /mnt/nand/upfw.log /mnt/nand/fyi2
    signed_sums $d/before.sums
    signed_refused component $data/component.bin
    signed_refused header $data/header.bin
    capture $d list update -l $data/update.bin
    capture $d install update -u $data/update.bin
    mv /mnt/nand/upfw.log $d/install.log
    flash_get /dev/mtd4 $d/mtd4 1048576
    flash_get /dev/mtd6 $d/mtd6 1048576
    flash_get /dev/mtd1 $d/mtd1 524288
    flash_get /dev/mtd2 $d/mtd2 524288
}

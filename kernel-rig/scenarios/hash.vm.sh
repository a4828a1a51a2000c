# The kernel's SHA-256 as update uses it: rig_hash's digests by the kernel's engine and by
# BearSSL, then update --check's engine with algif_hash loaded and after it is removed.

run_hash() {
    d=$RESULTS/hash
    data=/rig/data/hash
    mkdir -p $d
    capture $d digests /rig/bin/rig_hash $data/input
    flash_put /dev/mtd1 $data/copy0.bin
    flash_put /dev/mtd2 $data/copy1.bin
    capture $d check_kernel update --check
    rmmod algif_hash
    capture $d check_bearssl update --check
    capture $d digests_bearssl /rig/bin/rig_hash $data/input
    insmod /rig/mod/algif_hash.ko
}

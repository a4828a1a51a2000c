# The kernel's SHA-256 as update uses it: rig_hash's digests by the kernel's engine and by
# BearSSL, then update --check's engine with algif_hash loaded and after it is removed; then,
# where the architecture has a driver of the CPU's SHA-256 instructions (RIG_SHA_CE), the same
# with it inserted, and it removed again.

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
    [ -n "$RIG_SHA_CE" ] && hash_ce
}

hash_ce() {
    grep -c "^$RIG_SHA_CE " /proc/modules >$d/ce_at_start
    grep -m1 '^Features' /proc/cpuinfo >$d/cpu_features
    if ! sha_ce_offered; then
        echo no >$d/ce_offered
        return
    fi
    echo yes >$d/ce_offered
    capture $d ce_insert sha_ce_insert
    sha256_top >$d/ce_top
    capture $d digests_ce /rig/bin/rig_hash $data/input
    capture $d check_ce update --check
    capture $d ce_remove sha_ce_remove
    sha256_top >$d/ce_after
}

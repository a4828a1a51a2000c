# Benchmark (rig.sh --bench): update -u of a kernel and a root filesystem into bank 2 on the
# boot's NAND timing, against rig_floor doing the same erases, page writes and read-back from
# the same image. A pair is four runs: the unsigned install, the same image signed with its key
# in place hashed by the kernel (algif_hash loaded) and by BearSSL (algif_hash removed, so that
# update's probe finds no AF_ALG), and the floor; every other pair runs them in the reverse
# order. Where the rig has a driver of the CPU's SHA-256 instructions (RIG_SHA_CE) and the CPU
# offers them, a fifth run after the kernel's: signed, hashed by the kernel with that driver
# inserted just before it and removed just after. Every update starts from the same environment.

bench_run() {  # NAME PAIR COMMAND...
    name=$1.$2
    shift 2
    grep -c '^algif_hash ' /proc/modules >$d/$name.algif_hash
    [ -z "$ce" ] || grep -c "^$RIG_SHA_CE " /proc/modules >$d/$name.sha_ce
    sync
    t0=$(uptime_s)
    "$@" >$d/$name.out 2>$d/$name.err
    echo $? >$d/$name.rc
    echo "$name $t0 $(uptime_s)" >>$d/times
}

bench_env() {
    flash_put /dev/mtd1 $data/copy0.bin
    flash_put /dev/mtd2 $data/copy1.bin
    rm -f /mnt/nand/upfw.log
}

bench_update() {  # PAIR unsigned|kernel|kernel_ce|bearssl
    bench_env
    if [ $2 = unsigned ]; then
        bench_run update $1 update -u
        return
    fi
    mkdir -p /etc/update/keys
    cp $data/pub.pem /etc/update/keys/bench.pem
    [ $2 = bearssl ] && rmmod algif_hash
    [ $2 = kernel_ce ] && sha_ce_insert
    bench_run $2 $1 update -u $data/signed.bin  # in RAM as /dev/shm is
    [ $2 = kernel_ce ] && sha_ce_remove
    [ $2 = bearssl ] && insmod /rig/mod/algif_hash.ko
    rm -r /etc/update/keys  # no folder at all: an empty one refuses every image
}

run_install_bench() {
    d=$RESULTS/install_bench
    data=/rig/data/install_bench
    mkdir -p $d /mnt/nand
    cp $data/kib $d/
    cp $data/update.bin /dev/shm/updateFM.bin
    rm -f $d/times
    # The engine update names with and without algif_hash.
    bench_env
    capture $d check_kernel update --check
    rmmod algif_hash
    capture $d check_bearssl update --check
    insmod /rig/mod/algif_hash.ko
    ce=
    if [ -n "$RIG_SHA_CE" ]; then
        grep -m1 '^Features' /proc/cpuinfo >$d/cpu_features
        if sha_ce_offered; then
            ce=kernel_ce
            sha_ce_insert
            capture $d check_ce update --check
            sha256_top >$d/ce_top
            sha_ce_remove
        fi
        echo ${ce:-not offered} >$d/ce_run
    fi
    i=1
    while [ $i -le $(cat $data/pairs) ]; do
        if [ $((i % 2)) = 1 ]; then
            bench_update $i unsigned
            bench_update $i kernel
            [ -z "$ce" ] || bench_update $i kernel_ce
            bench_update $i bearssl
            bench_run floor $i /rig/bin/rig_floor /dev/shm/updateFM.bin
        else
            bench_run floor $i /rig/bin/rig_floor /dev/shm/updateFM.bin
            bench_update $i bearssl
            [ -z "$ce" ] || bench_update $i kernel_ce
            bench_update $i kernel
            bench_update $i unsigned
        fi
        i=$((i + 1))
    done
}

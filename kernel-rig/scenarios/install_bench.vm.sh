# Benchmark (rig.sh --bench): update -u of a 6 MiB kernel and a 40 MiB root filesystem into bank
# 2, against rig_floor doing the same erases, page writes and read-back from the same image.
# Pairs alternate which of the two runs first; every update starts from the same environment.
# Each pair also installs the image signed, its key in place (the unsigned one runs without).
BENCH_PAIRS=5

bench_run() {  # NAME PAIR COMMAND...
    name=$1.$2
    shift 2
    sync
    t0=$(uptime_s)
    "$@" >$d/$name.out 2>$d/$name.err
    echo $? >$d/$name.rc
    echo "$name $t0 $(uptime_s)" >>$d/times
}

bench_update() {  # PAIR [signed]
    flash_put /dev/mtd1 $data/copy0.bin
    flash_put /dev/mtd2 $data/copy1.bin
    rm -f /mnt/nand/upfw.log
    if [ "$2" = signed ]; then
        mkdir -p /etc/update/keys
        cp $data/pub.pem /etc/update/keys/bench.pem
        bench_run signed $1 update -u $data/signed.bin  # in RAM as /dev/shm is
        rm -r /etc/update/keys  # no folder at all: an empty one refuses every image
    else
        bench_run update $1 update -u
    fi
}

run_install_bench() {
    d=$RESULTS/install_bench
    data=/rig/data/install_bench
    mkdir -p $d /mnt/nand
    cp $data/update.bin /dev/shm/updateFM.bin
    rm -f $d/times
    i=1
    while [ $i -le $BENCH_PAIRS ]; do
        if [ $((i % 2)) = 1 ]; then
            bench_update $i
            bench_update $i signed
            bench_run floor $i /rig/bin/rig_floor /dev/shm/updateFM.bin
        else
            bench_run floor $i /rig/bin/rig_floor /dev/shm/updateFM.bin
            bench_update $i signed
            bench_update $i
        fi
        i=$((i + 1))
    done
}

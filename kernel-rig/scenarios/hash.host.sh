# The kernel's SHA-256 (scenarios/hash.vm.sh): both engines agree with the host's sha256sum on
# every size, and update --check names the kernel's driver while algif_hash is loaded, BearSSL
# once it is gone.
. "$RIG/scenarios/env.host.sh"

HASH_SIZES="0 1 55 56 63 64 65 4095 4096 4097 65535 65536 65537 $(((1 << 20) + 3))"

prepare_hash() {
    env_units "$1"
    head -c $(((1 << 20) + 3)) /dev/urandom >"$1/input"
    stage_program "$GUEST_BIN/rig_hash" /rig/bin/rig_hash
}

# The engine's line of the update --check run RESULTS/NAME, kept as RESULTS/NAME.engine.
hash_check_line() { grep 'SHA-256 by ' "$1/$2.out" >"$1/$2.engine"; }

check_hash() {
    local res=$1/hash input=$STAGE/rig/data/hash/input driver size sum
    driver=$(sed 's/ (priority .*//' "$1/sha256" 2>/dev/null)
    expect_true "the kernel's sha256 is not its generic code (${driver:-none})" "$(cat "$1/sha256" 2>/dev/null)" \
        bash -c '[ -n "$0" ] && [[ "$0" != *-generic ]]' "$driver"
    expect_text "rig_hash: exit status 0" $'0\n' "$res/digests.rc"
    expect_file "the kernel's digests and BearSSL's are the host's sha256sum for every size" <(
        echo "engine $driver"
        for size in $HASH_SIZES; do
            sum=$(head -c "$size" "$input" | sha256sum | cut -d' ' -f1)
            echo "$size $sum $sum"
        done) "$res/digests.out"
    hash_check_line "$res" check_kernel
    expect_text "update --check with algif_hash: the kernel's driver" \
        "ok    SHA-256 by the kernel's $driver (AF_ALG)"$'\n' "$res/check_kernel.engine"
    hash_check_line "$res" check_bearssl
    expect_text "update --check without algif_hash: BearSSL" \
        "ok    SHA-256 by BearSSL: no AF_ALG hash socket for $driver: No such file or directory"$'\n' \
        "$res/check_bearssl.engine"
    expect_text "rig_hash without algif_hash finds no kernel engine" \
        "rig_hash: no kernel engine: no AF_ALG hash socket for $driver: No such file or directory"$'\n' \
        "$res/digests_bearssl.err"
}

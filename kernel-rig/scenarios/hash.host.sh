# The kernel's SHA-256 (scenarios/hash.vm.sh): both engines agree with the host's sha256sum on
# every size, and update --check names the kernel's driver while algif_hash is loaded, BearSSL
# once it is gone. Where ARCHES has a SHA_CE module: the boot left it out, and inserted it is
# the kernel's sha256, agrees with sha256sum and is update's engine, until it is removed.
. "$RIG/scenarios/env.host.sh"

HASH_SIZES="0 1 55 56 63 64 65 4095 4096 4097 65535 65536 65537 $(((1 << 20) + 3))"

prepare_hash() {
    env_units "$1"
    head -c $(((1 << 20) + 3)) /dev/urandom >"$1/input"
    stage_program "$GUEST_BIN/rig_hash" /rig/bin/rig_hash
}

# The engine's line of the update --check run RESULTS/NAME, kept as RESULTS/NAME.engine.
hash_check_line() { grep 'SHA-256 by ' "$1/$2.out" >"$1/$2.engine"; }

# rig_hash's output when DRIVER is the kernel's engine: every size's sha256sum twice.
hash_digests() {
    local size sum
    echo "engine $1"
    for size in $HASH_SIZES; do
        sum=$(head -c "$size" "$STAGE/rig/data/hash/input" | sha256sum | cut -d' ' -f1)
        echo "$size $sum $sum"
    done
}

check_hash() {
    local res=$1/hash driver
    driver=$(sed 's/ (priority .*//' "$1/sha256" 2>/dev/null)
    expect_true "the kernel's sha256 is not its generic code (${driver:-none})" "$(cat "$1/sha256" 2>/dev/null)" \
        bash -c '[ -n "$0" ] && [[ "$0" != *-generic ]]' "$driver"
    expect_text "rig_hash: exit status 0" $'0\n' "$res/digests.rc"
    expect_file "the kernel's digests and BearSSL's are the host's sha256sum for every size" \
        <(hash_digests "$driver") "$res/digests.out"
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
    [ -z "$ARCH_SHA_CE_MODULE" ] || check_hash_ce "$1"
}

check_hash_ce() {
    local res=$1/hash mod=$ARCH_SHA_CE_MODULE ce_driver ce_priority ce_module boot_priority
    expect_text "$mod was not loaded before the scenario inserted it" $'0\n' "$res/ce_at_start"
    if [ "$(cat "$res/ce_offered" 2>/dev/null)" != yes ]; then
        expect_true "$mod not offered: the CPU lacks $ARCH_SHA_CE_FEATURE; its checks skipped" \
            "$(cat "$res/cpu_features" 2>/dev/null)" bash -c '[ -s "$0" ] && ! grep -qw "$1" "$0"' \
            "$res/cpu_features" "$ARCH_SHA_CE_FEATURE"
        return
    fi
    expect_text "$mod and its dependencies inserted" $'0\n' "$res/ce_insert.rc"
    read -r ce_driver ce_priority ce_module <"$res/ce_top" 2>/dev/null
    boot_priority=$(sed -n 's/.*(priority \([0-9]*\))$/\1/p' "$1/sha256")
    expect_true "with $mod inserted the kernel's sha256 is its ${ce_driver:-none} (priority ${ce_priority:-none}), above the boot's $(cat "$1/sha256")" \
        "$(cat "$res/ce_top")" test "$ce_module" = "$mod" -a "${ce_priority:-0}" -gt "${boot_priority:-0}"
    expect_text "rig_hash with $mod: exit status 0" $'0\n' "$res/digests_ce.rc"
    expect_file "the kernel's digests by ${ce_driver:-none} and BearSSL's are the host's sha256sum for every size" \
        <(hash_digests "$ce_driver") "$res/digests_ce.out"
    hash_check_line "$res" check_ce
    expect_text "update --check with $mod: ${ce_driver:-none}" \
        "ok    SHA-256 by the kernel's $ce_driver (AF_ALG)"$'\n' "$res/check_ce.engine"
    expect_text "$mod removed" $'0\n' "$res/ce_remove.rc"
    expect_true "after its removal the boot's sha256 again" "$(cat "$res/ce_after" 2>/dev/null)" \
        test "$(cut -d' ' -f1,2 "$res/ce_after" 2>/dev/null)" = "$(sed 's/ (priority \(.*\))$/ \1/' "$1/sha256")"
}

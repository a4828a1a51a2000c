# Benchmark (rig.sh --bench): each pair's install against the floor's, the signed install hashed
# by the kernel's boot driver, by the driver of the CPU's SHA-256 instructions (SHA_CE, where
# there is one and the CPU offers it) and by BearSSL against the unsigned one, and the median of
# each ratio. The goals hold on the typical NAND profile only: at most 1.10 for the install and
# for the signed install hashed by the fastest kernel driver the machine offers (SHA_CE's where
# it ran, else the boot's). The other figures are reported.
. "$RIG/scenarios/env.host.sh"

BENCH_GOAL=1.10
BENCH_PAIRS=${RIG_BENCH_PAIRS:-3}


prepare_install_bench() {
    local kib
    env_units "$1" blank  # as a camera's boot loader leaves them
    read -r -a kib <<<"${RIG_BENCH_KIB:-$ARCH_BENCH_KIB}"
    head -c $((kib[0] << 10)) /dev/urandom >"$1/kernel.bin"
    head -c $((kib[1] << 10)) /dev/urandom >"$1/rootfs.bin"
    head -c 5000 /dev/urandom >"$1/tool.bin"
    "$BIN/mkupgrade" --version 1.7.0.80 --date 2026-12-01 -o "$1/update.bin" \
        ker="$1/kernel.bin" fs="$1/rootfs.bin" tool="$1/tool.bin"
    { openssl ecparam -genkey -name prime256v1 -noout -out "$1/key.pem" &&
        openssl ec -in "$1/key.pem" -pubout -out "$1/pub.pem"; } 2>/dev/null ||
        die "install_bench: openssl could not make the key pair"
    "$BIN/mkupgrade" --version 1.7.0.80 --date 2026-12-01 --sign "$1/key.pem" -o "$1/signed.bin" \
        ker="$1/kernel.bin" fs="$1/rootfs.bin" tool="$1/tool.bin"
    rm "$1/kernel.bin" "$1/rootfs.bin" "$1/tool.bin" "$1/key.pem"
    echo "$BENCH_PAIRS" >"$1/pairs"
    echo "${kib[*]}" >"$1/kib"
    stage_program "$GUEST_BIN/rig_floor" /rig/bin/rig_floor
}

# bench_ratio TIMES RUN BASE LABEL [GOAL WHAT]: every pair's RUN time against its BASE time and
# the median of the ratios (LABEL), which goes to BENCH_MEDIAN; with GOAL a check that the median
# is at most GOAL.
bench_ratio() {
    local times=$1 run=$2 base=$3 label=$4 goal=${5:-} what=${6:-}
    awk -v run="$run" -v base="$base" '{ t[$1] = $3 - $2 }
        END {
            for (k in t) if (index(k, run ".") == 1) { p = substr(k, length(run) + 2); r[++n] = t[k] / t[base "." p];
                printf "  pair %s: %s %.2f s, %s %.2f s, ratio %.3f\n", p, run, t[k], base, t[base "." p], r[n] > "/dev/stderr" }
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (r[j] < r[i]) { x = r[i]; r[i] = r[j]; r[j] = x }
            printf "%.3f\n", r[int((n + 1) / 2)]
        }' "$times" 2>&1 >"$OUT/bench-$run-median" | sort
    BENCH_MEDIAN=$(cat "$OUT/bench-$run-median")
    if [ -z "$goal" ]; then
        echo "  $label, median of the pairs: $BENCH_MEDIAN (reported only)"
        return
    fi
    echo "  $label, median of the pairs: $BENCH_MEDIAN (goal: at most $goal)"
    expect_true "$what at most $goal times the $base (median $BENCH_MEDIAN)" "" \
        awk -v m="$BENCH_MEDIAN" -v g="$goal" 'BEGIN { exit !(m <= g) }'
}

# The SHA-256 line of an update --check (RESULTS NAME), without its status word.
bench_engine() { sed -n 's/^[a-zA-Z]* *\(SHA-256 by .*\)/\1/p' "$1/$2.out" 2>/dev/null | head -1; }

check_install_bench() {
    local res=$1/install_bench kind n bad=0 goal ce= mod=$ARCH_SHA_CE_MODULE
    [ -n "$mod" ] && [ "$(cat "$res/ce_run" 2>/dev/null)" = kernel_ce ] && ce=kernel_ce
    for kind in update kernel $ce bearssl floor; do
        n=$(grep -c "^$kind\." "$res/times" 2>/dev/null)
        expect_true "$BENCH_PAIRS runs of $kind" "$(cat "$res/times" 2>/dev/null)" test "${n:-0}" -eq "$BENCH_PAIRS"
    done
    for f in "$res"/*.rc; do
        [ "$(cat "$f")" = 0 ] || { bad=1; fail "$(basename "$f" .rc) exited with $(cat "$f")" "$(tail -3 "${f%.rc}.err")"; }
    done
    [ $bad = 0 ] && pass "every update -u and every floor run succeeded"
    local ones zeros
    ones=$(printf '1%.0s' $(seq "$BENCH_PAIRS"))
    zeros=$(printf '0%.0s' $(seq "$BENCH_PAIRS"))
    expect_true "algif_hash was loaded for every kernel run and removed for every BearSSL run" \
        "$(grep -H . "$res"/kernel.*.algif_hash ${ce:+"$res"/kernel_ce.*.algif_hash} "$res"/bearssl.*.algif_hash 2>/dev/null)" \
        bash -c '[ "$(cat "$0"/kernel.*.algif_hash ${1:+"$0"/$1.*.algif_hash} "$0"/bearssl.*.algif_hash | tr -d "\n")" = "$2" ]' \
        "$res" "$ce" "$ones${ce:+$ones}$zeros"
    [ -z "$ce" ] || expect_true "$mod was inserted for every kernel_ce run and for no other run" \
        "$(grep -H . "$res"/*.sha_ce 2>/dev/null)" bash -c '[ "$(cat "$0"/kernel_ce.*.sha_ce | tr -d "\n")" = "$1" ] &&
            [ "$(cat "$0"/{update,kernel,bearssl,floor}.*.sha_ce | tr -d "\n")" = "$2" ]' \
        "$res" "$ones" "$zeros$zeros$zeros$zeros"

    local kernel_engine bearssl_engine ce_engine driver ce_driver ce_priority ce_module
    driver=$(sed 's/ (priority .*//' "$1/sha256" 2>/dev/null)
    kernel_engine=$(bench_engine "$res" check_kernel)
    bearssl_engine=$(bench_engine "$res" check_bearssl)
    echo "  NAND profile $PHASE_NAND, image $(sed 's/ / KiB and /' "$res/kib" 2>/dev/null) KiB," \
        "the kernel's sha256: $(cat "$1/sha256" 2>/dev/null)"
    echo "  update --check with algif_hash: ${kernel_engine:-no SHA-256 line}"
    echo "  update --check without algif_hash: ${bearssl_engine:-no SHA-256 line}"
    expect_true "update --check: the kernel's $driver with algif_hash, BearSSL without" "" \
        test "$kernel_engine" = "SHA-256 by the kernel's $driver (AF_ALG)" -a "${bearssl_engine%%:*}" = "SHA-256 by BearSSL"
    if [ -n "$ce" ]; then
        read -r ce_driver ce_priority ce_module <"$res/ce_top" 2>/dev/null
        ce_engine=$(bench_engine "$res" check_ce)
        echo "  update --check with $mod inserted: ${ce_engine:-no SHA-256 line}"
        expect_true "update --check with $mod inserted: the kernel's ${ce_driver:-none}, $mod's driver" \
            "the kernel's sha256 then: $(cat "$res/ce_top" 2>/dev/null)" \
            test "$ce_module" = "$mod" -a "$ce_engine" = "SHA-256 by the kernel's $ce_driver (AF_ALG)"
    elif [ -n "$mod" ]; then
        expect_true "$mod not offered: the CPU lacks $ARCH_SHA_CE_FEATURE; no run with it" \
            "$(cat "$res/cpu_features" 2>/dev/null)" bash -c '[ -s "$0" ] && ! grep -qw "$1" "$0"' \
            "$res/cpu_features" "$ARCH_SHA_CE_FEATURE"
    fi
    goal=
    [ "$PHASE_NAND" = typical ] && goal=$BENCH_GOAL
    local floor kernel kernel_ce=- bearssl
    bench_ratio "$res/times" update floor "install / floor" "$goal" "the install takes"
    floor=$BENCH_MEDIAN
    if [ -n "$ce" ]; then
        echo "  the signed goal is judged on the fastest kernel hash the machine offers, $ce_driver;" \
            "the boot's $driver is reported"
        bench_ratio "$res/times" kernel update "signed (kernel's $driver) / unsigned"
        kernel=$BENCH_MEDIAN
        bench_ratio "$res/times" kernel_ce update "signed (kernel's $ce_driver) / unsigned" "$goal" \
            "a signed install hashed by the kernel's $ce_driver takes"
        kernel_ce=$BENCH_MEDIAN
    else
        bench_ratio "$res/times" kernel update "signed (kernel) / unsigned" "$goal" \
            "a signed install hashed by the kernel takes"
        kernel=$BENCH_MEDIAN
    fi
    bench_ratio "$res/times" bearssl update "signed (BearSSL) / unsigned"
    bearssl=$BENCH_MEDIAN
    BENCH_TABLE+=("$(printf '%-7s %-8s %13s %17s %13s %18s   %s' "$RIG_ARCH" "$PHASE_NAND" "$floor" "$kernel" "$kernel_ce" \
        "$bearssl" "$driver${ce:+, $ce_driver}")")
}

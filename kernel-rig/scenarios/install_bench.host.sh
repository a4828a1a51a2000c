# Benchmark (rig.sh --bench): the install's time against the floor's, pair by pair, and the
# median of the ratios. The goal is at most 1.10. Beside them the same image signed, installed
# with its key in place: its time against the unsigned install's, goal at most 1.25.
. "$RIG/scenarios/env.host.sh"

BENCH_GOAL=1.10
BENCH_SIGNED_GOAL=1.25

prepare_install_bench() {
    env_units "$1"
    head -c $((6 << 20)) /dev/urandom >"$1/kernel.bin"
    head -c $((40 << 20)) /dev/urandom >"$1/rootfs.bin"
    head -c 5000 /dev/urandom >"$1/tool.bin"
    "$BIN/mkupgrade" --version 1.7.0.80 --date 2026-12-01 -o "$1/update.bin" \
        ker="$1/kernel.bin" fs="$1/rootfs.bin" tool="$1/tool.bin"
    { openssl ecparam -genkey -name prime256v1 -noout -out "$1/key.pem" &&
        openssl ec -in "$1/key.pem" -pubout -out "$1/pub.pem"; } 2>/dev/null ||
        die "install_bench: openssl could not make the key pair"
    "$BIN/mkupgrade" --version 1.7.0.80 --date 2026-12-01 --sign "$1/key.pem" -o "$1/signed.bin" \
        ker="$1/kernel.bin" fs="$1/rootfs.bin" tool="$1/tool.bin"
    rm "$1/kernel.bin" "$1/rootfs.bin" "$1/tool.bin" "$1/key.pem"
    stage_program "$GUEST_BIN/rig_floor" /rig/bin/rig_floor
}

# bench_ratio TIMES RUN BASE GOAL WHAT: every pair's RUN time against its BASE time, and a check
# that the median of the ratios is at most GOAL.
bench_ratio() {
    local times=$1 run=$2 base=$3 goal=$4 what=$5 median
    awk -v run="$run" -v base="$base" '{ t[$1] = $3 - $2 }
        END {
            for (k in t) if (index(k, run ".") == 1) { p = substr(k, length(run) + 2); r[++n] = t[k] / t[base "." p];
                printf "  pair %s: %s %.2f s, %s %.2f s, ratio %.3f\n", p, run, t[k], base, t[base "." p], r[n] > "/dev/stderr" }
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (r[j] < r[i]) { x = r[i]; r[i] = r[j]; r[j] = x }
            printf "%.3f\n", r[int((n + 1) / 2)]
        }' "$times" 2>&1 >"$OUT/bench-$run-median" | sort
    median=$(cat "$OUT/bench-$run-median")
    echo "  $run / $base, median of the pairs: $median (goal: at most $goal)"
    expect_true "$what at most $goal times the $base (median $median)" "" \
        awk -v m="$median" -v g="$goal" 'BEGIN { exit !(m <= g) }'
}

check_install_bench() {
    local res=$1/install_bench
    local n bad=0
    n=$(grep -c '^update\.' "$res/times" 2>/dev/null)
    expect_true "five pairs ran" "$(cat "$res/times" 2>/dev/null)" test "${n:-0}" -ge 5
    n=$(grep -c '^signed\.' "$res/times" 2>/dev/null)
    expect_true "five signed installs ran" "$(cat "$res/times" 2>/dev/null)" test "${n:-0}" -ge 5
    for f in "$res"/*.rc; do
        [ "$(cat "$f")" = 0 ] || { bad=1; fail "$(basename "$f" .rc) exited with $(cat "$f")" "$(tail -3 "${f%.rc}.err")"; }
    done
    [ $bad = 0 ] && pass "every update -u and every floor run succeeded"
    bench_ratio "$res/times" update floor "$BENCH_GOAL" "the install takes"
    bench_ratio "$res/times" signed update "$BENCH_SIGNED_GOAL" "a signed install takes"
}

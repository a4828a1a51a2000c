#!/bin/bash
# The real boot loader as the judge: U-Boot, built for the host as its sandbox with the camera's
# NAND, its redundant environment and its boot count in the environment, boots the simulated
# camera after `update` has written to it, and the scenarios check what it started and saved.
# Each scenario also runs with the simulated boot loader (`camsim boot`) in U-Boot's place, and
# the two must agree step by step. One line per scenario and build, `ok` or `FAIL`; a closing
# `N passed, N failed`; exit status 0 only when all pass.
#
#   bash scripts/uboot-judge.sh [--bin DIR] [SCENARIO...]
#
# --bin DIR takes camsim, update-sim and mkupgrade from DIR instead of building build/bin.
# U-Boot's source (Debian's, checked against its SHA-256) and the builds are cached in
# build-uboot/, which no commit holds; uboot-judge/README.md says what is built and why.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
WORK=$ROOT/build-uboot
JUDGE=$ROOT/uboot-judge
BIN=
only=()
while [ $# -gt 0 ]; do
    case "$1" in
    --bin) BIN=$(cd "$2" && pwd); shift 2 ;;
    -h | --help) sed -n '2,12p' "$0"; exit 0 ;;
    *) only+=("$1"); shift ;;
    esac
done
if [ -z "$BIN" ]; then
    bash scripts/build.sh >/dev/null
    BIN=$ROOT/build/bin
fi

. "$ROOT/kernel-rig/lib/host.sh"
. "$JUDGE/fetch.sh"
. "$JUDGE/boot.sh"
. "$JUDGE/scenarios.sh"

uboot_fetch
uboot_build_all
for b in "${BUILDS[@]}"; do
    IFS='|' read -r name parser _ <<<"$b"
    echo "judge: $name: $("$WORK/builds/$name/u-boot" -d "$JUDGE_DTB" --help 2>/dev/null | grep -m1 '^U-Boot ' || true), parser $parser"
done

rm -rf "$WORK/runs"
passed=0 failed=0
start=$SECONDS
for s in "${SCENARIOS[@]}"; do
    [ ${#only[@]} -eq 0 ] || [[ " ${only[*]} " == *" $s "* ]] || continue
    scenario_sim "$s"
    # The builds' runs are independent cameras: as many at a time as there are cores.
    running=0
    for b in "${BUILDS[@]}"; do
        IFS='|' read -r name _ <<<"$b"
        (if scenario_run "$s" "$name"; then echo ok; else echo FAIL; fi >"$WORK/runs/$s.$name.verdict") &
        running=$((running + 1))
        if [ $running -ge "$(nproc)" ]; then
            wait -n || true
            running=$((running - 1))
        fi
    done
    wait
    for b in "${BUILDS[@]}"; do
        IFS='|' read -r name _ <<<"$b"
        if [ "$(cat "$WORK/runs/$s.$name.verdict" 2>/dev/null)" = ok ]; then
            echo "ok $s ($name)"
            passed=$((passed + 1))
        else
            echo "FAIL $s ($name): $(cat "$WORK/runs/$s.$name/why" 2>/dev/null)"
            failed=$((failed + 1))
        fi
    done
done
echo "judge: the scenarios took $((SECONDS - start)) s"
echo "judge: $passed passed, $failed failed"
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]

#!/bin/bash
# Fuzzes each target with libFuzzer (clang 14, AddressSanitizer and UndefinedBehaviorSanitizer)
# for SECONDS seconds, one after the other, starting from the seed corpus (fuzz/corpus/NAME)
# and the inputs earlier runs found (build-fuzz/corpus/NAME). A search goes on for its whole time
# after an input that breaks a property or crashes; such inputs are kept in build-fuzz/findings/
# and the script fails at the end.
# Usage: fuzz.sh [SECONDS [TARGET...]]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(image env mtd gate watchdog keys)
bash scripts/install-deps.sh cmake make clang-14 libclang-rt-14-dev llvm-14

out=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON -DQV_TESTS=OFF >/dev/null
cmake --build "$out" -j"$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null

# Inputs past these sizes only slow the search down: an image with its header and two small
# components, two environment copies' worth of variables, a few pages of text, a key file just
# past what the camera reads of one.
declare -A max_len=([image]=16384 [env]=8192 [mtd]=4096 [gate]=2048 [watchdog]=1024 [keys]=6144)
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# libFuzzer's workers end without clearing up: their cameras go into one folder, removed at the end.
QV_FUZZ_DIR=$(mktemp -d /dev/shm/qv-fuzz-run.XXXXXX 2>/dev/null || mktemp -d)
export QV_FUZZ_DIR
trap 'rm -rf "$QV_FUZZ_DIR"' EXIT
status=0
printf '%-10s %10s %8s %10s %s\n' target runs exec/s corpus findings
for t in "${targets[@]}"; do
    work=$out/corpus/$t
    findings=$out/findings/$t
    mkdir -p "$work" "$findings"
    log=$out/fuzz-$t.log
    start=$SECONDS
    # One worker process at a time, so that a finding is kept and the search goes on.
    "$out/bin/fuzz_$t" -fork=1 -ignore_crashes=1 -close_fd_mask=3 -max_total_time="$seconds" \
        -max_len="${max_len[$t]}" -artifact_prefix="$findings/" "$work" "fuzz/corpus/$t" >"$log" 2>&1 || status=1
    elapsed=$((SECONDS - start))
    runs=$(grep -o '^#[0-9]*:' "$log" | tail -1 | tr -d '#:')
    found=$(find "$findings" -type f | wc -l)
    printf '%-10s %10d %8d %10d %d\n' "$t" "${runs:-0}" $((${runs:-0} / (elapsed > 0 ? elapsed : 1))) \
        "$(find "$work" -type f | wc -l)" "$found"
    [ "$found" -eq 0 ] || status=1
done
[ $status -eq 0 ] || echo "fuzzing found inputs that break a property or crash: see $out/findings/" >&2
exit $status

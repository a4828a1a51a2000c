#!/bin/bash
# Line coverage of what each fuzz target reaches: replays its seed corpus and the inputs the
# fuzzing found (build-fuzz/corpus/NAME) through a coverage build (clang, build-cov/) and prints
# the line coverage of the sources in the target's share.
# Usage: fuzz-coverage.sh [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(image env mtd gate watchdog keys)
bash scripts/install-deps.sh cmake make clang-14 llvm-14

# The sources each target is there to search, and the functions of them (a pattern; all when
# not given): the watchdog's units also hold its signal handling and tick loop, which no file
# input reaches.
declare -A functions=([watchdog]="app_is_alive|printf_sys_up_time|leading_long|is_directory|read_watchdog_conf|switches_off")
declare -A share=(
    [image]="update/image/image.cpp update/image/signature.cpp update/upgrade/upgrade.cpp update/compat/gate.cpp"
    [env]="update/env/env_store.cpp update/env/env_vars.cpp update/env/env_show.cpp"
    [mtd]="update/flash/mtd.cpp"
    [gate]="update/compat/gate.cpp update/compat/probes.cpp"
    [watchdog]="watchdog/main.cpp watchdog/qv_watchdog.cpp"
    [keys]="update/image/manifest.cpp update/image/signature.cpp"
)
out=build-cov
CC=clang-14 CXX=clang++-14 cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Debug -DQV_COVERAGE=ON >/dev/null
cmake --build "$out" -j"$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null
for t in "${targets[@]}"; do
    inputs=(fuzz/corpus/$t)
    [ -d "build-fuzz/corpus/$t" ] && inputs+=("build-fuzz/corpus/$t")
    rm -f "$out"/fuzz-$t.profraw
    LLVM_PROFILE_FILE=$out/fuzz-$t.profraw "$out/bin/fuzz_$t" "${inputs[@]}" >/dev/null 2>&1
    llvm-profdata-14 merge -o "$out/fuzz-$t.profdata" "$out/fuzz-$t.profraw"
    # shellcheck disable=SC2086
    llvm-cov-14 report -show-functions "$out/bin/fuzz_$t" -instr-profile="$out/fuzz-$t.profdata" ${share[$t]} |
        awk -v pat="${functions[$t]:-.}" -v t="$t" -v n="$(find "${inputs[@]}" -type f | wc -l)" '
            /^File / { file = $2; gsub(/[\x27:]/, "", file); sub(".*/(update|watchdog)/", "", file) }
            NF >= 10 && $1 !~ /^(Name|TOTAL)$/ && $1 ~ pat && $(NF-5) ~ /^[0-9]+$/ {
                lines[file] += $(NF-5); missed[file] += $(NF-4); all += $(NF-5); miss += $(NF-4) }
            END {
                for (f in lines)
                    printf "%-10s %-22s lines %5d  covered %6.2f%%\n", t, f, lines[f], 100 * (lines[f] - missed[f]) / lines[f]
                printf "%-10s %-22s lines %5d  covered %6.2f%%  (%d inputs)\n", t, "all", all, 100 * (all - miss) / all, n
            }'
done

#!/bin/bash
# Prints the sizes of the camera programs, update and qv_watchdog, built for x86_64 (build/) and
# for the camera, armhf (build-armhf/): code and data (text + data, as `size` counts them), which
# the budgets hold, and the stripped file beside it. The stripped file grows in page steps, so
# it does not decide. Fails when a program is over its budget. The armhf budgets are the
# camera's: update 80 KiB, qv_watchdog 24 KiB. The x86_64 build is a host build that never runs
# on a camera; its update carries 64-bit code and a larger C++ runtime share, and gets 108 KiB.
# Usage: sizes.sh [X86_64_BUILD_DIR [ARMHF_BUILD_DIR]]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh cmake make g++ libgtest-dev zlib1g-dev binutils libbearssl-dev \
    g++-arm-linux-gnueabihf libc6-dev-armhf-cross binutils-arm-linux-gnueabihf googletest

host=${1:-build}
armhf=${2:-build-armhf}
programs=(update qv_watchdog)
bash scripts/armhf-deps.sh
declare -A budget_x86_64=([update]=110592 [qv_watchdog]=24576)
declare -A budget_armhf=([update]=81920 [qv_watchdog]=24576)

# Configured as scripts/build.sh and scripts/test.sh configure them; only the two are built.
cmake -S . -B "$host" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake -S . -B "$armhf" --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake >/dev/null
for dir in "$host" "$armhf"; do
    cmake --build "$dir" -j"$(nproc)" --target "${programs[@]}" >/dev/null
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stripped_size() {  # strip-command program
    "$1" -o "$work/stripped" "$2"
    stat -c %s "$work/stripped"
}
code_and_data() {  # size-command program
    "$1" -B "$2" | awk 'NR == 2 { print $1 + $2 }'
}

status=0
printf '%-12s %10s %14s %10s %10s %14s %10s\n' program x86_64 'x86_64 budget' stripped armhf 'armhf budget' stripped
for p in "${programs[@]}"; do
    x86=$(code_and_data size "$host/bin/$p")
    arm=$(code_and_data arm-linux-gnueabihf-size "$armhf/bin/$p")
    printf '%-12s %10d %14d %10d %10d %14d %10d\n' "$p" "$x86" "${budget_x86_64[$p]}" \
        "$(stripped_size strip "$host/bin/$p")" "$arm" "${budget_armhf[$p]}" \
        "$(stripped_size arm-linux-gnueabihf-strip "$armhf/bin/$p")"
    [ "$x86" -le "${budget_x86_64[$p]}" ] || status=1
    [ "$arm" -le "${budget_armhf[$p]}" ] || status=1
done
echo "(bytes: text + data, and the stripped file)"
[ $status -eq 0 ] || echo "over budget" >&2
exit $status

#!/bin/bash
# Runs the benchmarks (Google Benchmark, not part of the test run): the project's CRC-32 against
# zlib's on x86_64 and, under qemu-arm, built for the camera (armhf); then the install on the
# simulated camera. Installs what they need; the armhf libraries are unpacked by
# scripts/armhf-deps.sh.
#
#   bash scripts/bench.sh [crc] [install]     (default: both)
#
# The rig's install benchmark on a real kernel is `bash kernel-rig/rig.sh --bench`.
set -euo pipefail
cd "$(dirname "$0")/.."
what=("$@")
[ ${#what[@]} -gt 0 ] || what=(crc install)

bash scripts/install-deps.sh cmake make g++ libgtest-dev zlib1g-dev binutils libbenchmark-dev libbearssl-dev \
    g++-arm-linux-gnueabihf libc6-dev-armhf-cross qemu-user googletest
bash scripts/armhf-deps.sh
deps=$PWD/build-armhf-deps

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target crc32_bench install_bench
for w in "${what[@]}"; do
    case "$w" in
    crc)
        cmake -S . -B build-armhf --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake \
            -DQV_ARMHF_DEPS="$deps" >/dev/null
        cmake --build build-armhf -j"$(nproc)" --target crc32_bench
        echo "== crc32 against zlib's (x86_64)"
        build/bin/crc32_bench
        echo "== crc32 against zlib's (armhf, under qemu-arm)"
        qemu-arm -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH="$deps/usr/lib/arm-linux-gnueabihf" \
            build-armhf/bin/crc32_bench
        ;;
    install)
        echo "== the install on the simulated camera"
        build/bin/install_bench
        ;;
    *) echo "unknown benchmark: $w" >&2; exit 2 ;;
    esac
done

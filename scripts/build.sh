#!/bin/bash
# Builds everything into build/ (the binaries land in build/bin/), or with the argument armhf
# the camera's build (32-bit ARM) into build-armhf/, with the armhf libraries that it links
# statically unpacked into build-armhf-deps/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh cmake make g++ libgtest-dev zlib1g-dev binutils libbearssl-dev openssl
case "${1:-}" in
"")
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build -j"$(nproc)"
    ;;
armhf)
    bash scripts/install-deps.sh g++-arm-linux-gnueabihf libc6-dev-armhf-cross \
        binutils-arm-linux-gnueabihf googletest
    bash scripts/armhf-deps.sh
    cmake -S . -B build-armhf --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake >/dev/null
    cmake --build build-armhf -j"$(nproc)"
    ;;
*) echo "usage: build.sh [armhf]" >&2; exit 2 ;;
esac

#!/bin/bash
# Builds and runs the whole test suite: the normal build (with the replay of the fuzz corpus),
# a minute of fuzzing for each fuzz target, the camera's build (armhf), the real-kernel rig on
# both architectures, U-Boot judging what the programs write, the sizes, then the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer beside the armhf suite under qemu-user.
# Any failure, sanitizer report or program over its size budget fails it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
# The install tests lint and render the manual pages and check the service files.
bash scripts/install-deps.sh mandoc man-db groff-base systemd busybox-static
echo "== tests (x86_64)"
(cd build && ctest --output-on-failure -j"$(nproc)")

echo "== fuzzing each parser for a minute (libFuzzer, clang)"
bash scripts/fuzz.sh 60

echo "== armhf build (the camera's)"
bash scripts/build.sh armhf

echo "== the camera programs on real Linux kernels, x86_64 and armhf, with nandsim and softdog (qemu)"
bash kernel-rig/rig.sh --arch x86_64,armhf --bin build/bin --bin-armhf build-armhf/bin

echo "== the real boot loader as the judge (U-Boot's sandbox boots the simulated camera)"
bash scripts/uboot-judge.sh --bin build/bin

echo "== stripped sizes"
bash scripts/sizes.sh

# The two suites' longest tests are single processes: side by side they keep both cores busy.
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer, and (armhf) under qemu-arm"
bash scripts/install-deps.sh qemu-user
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:exitcode=86
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=87
# ctest starts the armhf tests, and they their child programs, through the emulator that
# cmake/armhf.cmake names.
(cd build-armhf && ctest --output-on-failure -j"$(nproc)") >build-armhf/ctest.log 2>&1 &
armhf=$!
asan_status=0
(cd build-asan && ctest --output-on-failure -j"$(nproc)") || asan_status=$?
armhf_status=0
wait $armhf || armhf_status=$?
echo "== tests (armhf, under qemu-arm)"
cat build-armhf/ctest.log
[ $asan_status -eq 0 ] && [ $armhf_status -eq 0 ]

#!/bin/bash
# Unpacks the camera's (armhf) libraries that the armhf build links statically into
# build-armhf-deps/: BearSSL for update and mkupgrade, zlib and Google Benchmark for the
# benchmarks. Debian's armhf packages, downloaded and unpacked, never installed: installed beside
# the cross C library, armhf libraries of another version would be loaded by the armhf tests
# under qemu-arm too, and break them. Idempotent: with everything unpacked it needs no network.
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(libbearssl-dev:armhf zlib1g-dev:armhf zlib1g:armhf libbenchmark-dev:armhf libbenchmark1debian:armhf)
deps=$PWD/build-armhf-deps
if [ "$(cat "$deps/ready" 2>/dev/null)" = "${packages[*]}" ]; then
    exit 0
fi
rm -rf "$deps"
mkdir -p "$deps/debs"
arches=(-o APT::Architectures::=amd64 -o APT::Architectures::=armhf)
apt-get "${arches[@]}" update -qq || echo "armhf-deps: apt-get update failed; trying with the package index at hand" >&2
(cd "$deps/debs" && apt-get "${arches[@]}" download "${packages[@]}")
for deb in "$deps"/debs/*.deb; do
    dpkg -x "$deb" "$deps"
done
echo "${packages[*]}" >"$deps/ready"

#!/bin/bash
# Installs the Debian packages named on the command line that are not installed yet.
# Idempotent: with everything present it does nothing and needs no network.
set -euo pipefail
missing=()
for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq || echo "install-deps: apt-get update failed; trying with the package index at hand" >&2
if ! apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    for pkg in "${missing[@]}"; do
        apt-cache policy "$pkg" 2>/dev/null | grep -q 'Candidate: [^(]' ||
            echo "install-deps: no Debian package $pkg in the package index (is Debian's archive reachable?)" >&2
    done
    echo "install-deps: could not install ${missing[*]}" >&2
    exit 1
fi

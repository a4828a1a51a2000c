#!/bin/sh
# The commands of the README's "Signed images" section, run in their order as a release engineer
# would type them, with stand-ins for the kernel and the root filesystem: each one must succeed.
# Usage: readme_signing.sh SOURCE_DIR BIN_DIR
set -u
src=$1
bin=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The indented blocks from the section's heading to the next one of its level.
awk '/^## /{in_section = $0 == "## Signed images"; next} in_section && /^    /{print substr($0, 5)}' \
    "$src/README.md" >"$work/commands.sh"
for expected in "--sign key.pem" "--digest-out digest.bin" "pkeyutl -sign" "dgst -sha256 -sign" "--signature-in" \
    "--verify updateFM.bin --public-key owner.pem --public-key owner2.pem"; do
    grep -q -e "$expected" "$work/commands.sh" || {
        echo "FAIL: no command with '$expected' in the README's Signed images"
        exit 1
    }
done

cd "$work" || exit 1
head -c 5000 /dev/urandom >uImage
head -c 9000 /dev/urandom >rootfs.ubi
if ! PATH="$bin:$PATH" sh -e -x commands.sh >log 2>&1; then
    echo "FAIL: a command of the README's Signed images failed:"
    cat log
    exit 1
fi

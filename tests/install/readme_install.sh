#!/bin/sh
# The README's Install commands, run as they stand on a fresh clone of the repository's HEAD:
# they must build the camera's programs for armhf and install them stripped, and nothing else.
# Usage: readme_install.sh SOURCE_DIR
set -u
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A source tree that is no git repository (an unpacked archive) has no HEAD to clone.
if ! git -C "$src" rev-parse --verify -q HEAD >/dev/null 2>&1; then
    echo "skipped: $src is no git repository"
    exit 77
fi
if ! git clone -q "$src" "$work/clone" 2>"$work/clone.log"; then
    echo "FAIL: git clone $src"
    cat "$work/clone.log"
    exit 1
fi
# The section's first indented block: the commands a recipe follows.
awk '/^## /{in_section = $0 == "## Install"; next}
     in_section && /^    /{print substr($0, 5); seen = 1; next}
     in_section && seen && /^[^ ]/{exit}' "$work/clone/README.md" >"$work/commands.sh"
if ! [ -s "$work/commands.sh" ]; then
    echo "FAIL: no commands in the README's Install section"
    exit 1
fi

cd "$work/clone" || exit 1
if ! bash -e -x "$work/commands.sh" >"$work/log" 2>&1; then
    echo "FAIL: a command of the README's Install failed:"
    tail -n 60 "$work/log"
    exit 1
fi

failed=0
rootfs=$work/clone/rootfs
if ! [ -d "$rootfs" ]; then
    echo "FAIL: the commands installed nothing into rootfs/"
    cat "$work/commands.sh"
    exit 1
fi
(cd "$rootfs" && find . -mindepth 1 -printf '%y %m %P\n' | LC_ALL=C sort -k3) >"$work/got"
cp "$(dirname "$0")/camera_tree.txt" "$work/want"
if ! diff -u "$work/want" "$work/got"; then
    echo "FAIL: the installed tree is not the camera's programs and their files"
    failed=1
fi
for p in usr/sbin/update usr/sbin/qv_watchdog; do
    [ -f "$rootfs/$p" ] || continue
    # ELF, 32-bit (class 1), machine 40 (ARM): bytes 4 and 18-19 of the header.
    magic=$(od -An -c -N4 "$rootfs/$p" | tr -d ' ')
    class=$(od -An -tu1 -j4 -N1 "$rootfs/$p" | tr -d ' ')
    machine=$(od -An -tu2 -j18 -N2 "$rootfs/$p" | tr -d ' ')
    if [ "$magic" != '177ELF' ] || [ "$class" != 1 ] || [ "$machine" != 40 ]; then
        echo "FAIL: $p is not a 32-bit ARM ELF program (magic $magic, class $class, machine $machine)"
        failed=1
    fi
    if readelf -S "$rootfs/$p" | grep -q '\.symtab'; then
        echo "FAIL: $p is not stripped: it has a symbol table"
        failed=1
    fi
done
[ $failed = 0 ] && echo "the README's Install builds and installs the camera's programs"
exit $failed

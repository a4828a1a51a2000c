#!/bin/bash
# Builds everything, then runs the main job on a simulated camera: a factory-fresh camera, an
# UpgradeImage packed from component files, update listing and installing it into the bank that
# is not running, update --status before and after, the camera's next power-on starting the
# new bank with its release on trial, and the release confirming itself.
#
#   bash scripts/demo.sh [--powercut SVG]
#
# --powercut also installs the same image once for every flash mutation with a power cut at each
# (camsim powercut): the table of outcomes, and the picture of the sweep written to SVG.
set -euo pipefail
cd "$(dirname "$0")/.."
svg=
if [ "${1:-}" = --powercut ] && [ -n "${2:-}" ]; then
    svg=$(realpath -m "$2")
elif [ $# -gt 0 ]; then
    sed -n '6,9p' "$0" >&2
    exit 2
fi
bash scripts/build.sh >/dev/null
bin=$PWD/build/bin
work=$(mktemp -d /tmp/camera-demo.XXXXXX)
cam=$work/camera

echo "== a factory-fresh simulated camera in $cam"
"$bin/camsim" init "$cam" --small

echo "== an UpgradeImage with a new kernel and root filesystem"
head -c 300000 /dev/urandom >"$work/kernel.bin"
head -c 900000 /dev/urandom >"$work/rootfs.bin"
mkdir -p "$cam/dev/shm"
"$bin/mkupgrade" --version 1.7.0.80 -o "$cam/dev/shm/updateFM.bin" \
    ker="$work/kernel.bin" fs="$work/rootfs.bin"

echo "== update --status: bank 1 runs and starts next, bank 2 is empty"
CAMSIM_ROOT=$cam "$bin/update-sim" --status

echo "== update -l"
CAMSIM_ROOT=$cam "$bin/update-sim" -l

echo "== update -u: into bank 2, read back, recorded, then the boot arguments switch"
CAMSIM_ROOT=$cam "$bin/update-sim" -u

echo "== the ResultLog"
tr -d '\0' <"$cam/mnt/nand/upfw.log"

echo "== update --status: the switch to bank 2 is pending"
CAMSIM_ROOT=$cam "$bin/update-sim" --status

echo "== camsim boot: the next power-on; the boot loader counts the new release's first boot"
"$bin/camsim" boot "$cam"

echo "== update --status: bank 2 runs, its release on trial"
CAMSIM_ROOT=$cam "$bin/update-sim" --status

echo "== update --confirm: the release runs well and keeps its place (qv_watchdog does this on a camera)"
CAMSIM_ROOT=$cam "$bin/update-sim" --confirm

echo "== update --status: bank 2 runs, confirmed"
CAMSIM_ROOT=$cam "$bin/update-sim" --status

if [ -n "$svg" ]; then
    echo "== camsim powercut: the same install cut at every flash mutation, on a fresh camera each time"
    cp "$cam/dev/shm/updateFM.bin" "$work/updateFM.bin"
    (cd "$work" && "$bin/camsim" powercut updateFM.bin --small --svg "$svg")
fi

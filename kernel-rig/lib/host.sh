# Host-side helpers of the rig: the kernel cache, the initramfs, booting, and the checks.
# Sourced by kernel-rig/rig.sh, which sets ROOT, RIG, WORK, BIN (the host's programs), ARCHES
# and ARCH_BIN (each architecture's camera programs).

# The camera's flash on the NAND simulator: a 128 MiB chip (2048-byte pages, 64-byte OOB,
# 128 KiB blocks), the camera's eleven partitions in blocks, and the rest of the chip as a
# twelfth partition that the rig's own probes may use freely.
RIG_NAND_ID=0x20,0xf1,0x00,0x15
RIG_PAGE=2048
RIG_OOB=64
RIG_BLOCK=131072
RIG_PART_NAMES="uboot env1 env2 ker1 ker2 fs1 fs2 cfg oem rsd lorawanns rigscratch"
RIG_PART_BLOCKS="8 4 4 64 64 320 320 32 32 32 8 136"
RIG_SCRATCH_MTD=11
RIG_SCRATCH_BAD=2  # erase block index inside the scratch partition

# nand_profile NAME: the NAND_PROFILES row NAME (rig.sh) as nandsim's parameters, comma-separated
# (the machine's rig.nand=); nothing for no name.
nand_profile() {
    [ -n "$1" ] || return 0
    local row
    row=$(printf '%s\n' "${NAND_PROFILES[@]}" | awk -F'|' -v n="$1" '$1 == n { print $2 }')
    [ -n "$row" ] || die "unknown NAND profile $1"
    paste -d= <(tr ' ' '\n' <<<"$NAND_TIMING") <(tr ' ' '\n' <<<"$row") | paste -sd,
}

# The chip block where partition N starts.
part_first_block() {
    local i=0 at=0
    for b in $RIG_PART_BLOCKS; do
        [ "$i" -eq "$1" ] && { echo "$at"; return; }
        at=$((at + b)) i=$((i + 1))
    done
}
part_blocks() { echo "$RIG_PART_BLOCKS" | cut -d' ' -f$(($1 + 1)); }

log() { echo "rig: $*"; }
die() { echo "rig: $*" >&2; exit 1; }

# --- the architectures --------------------------------------------------------------------

# arch_load ARCH: the ARCH_* settings of one row of ARCHES (rig.sh) and that architecture's
# folders: $WORK/ARCH keeps its package index, kernel, user space, staging tree and initramfs,
# $WORK/out/ARCH/PHASE each boot's console log and results.
arch_load() {
    local row
    row=$(printf '%s\n' "${ARCHES[@]}" | awk -F'|' -v a="$1" '$1 == a')
    [ -n "$row" ] || die "unknown architecture $1 (known: $(printf '%s\n' "${ARCHES[@]}" | cut -d'|' -f1 | xargs))"
    IFS='|' read -r RIG_ARCH ARCH_DEB ARCH_ELF ARCH_QEMU_PKG ARCH_QEMU ARCH_CONSOLE ARCH_DRIVE \
        ARCH_KERNEL ARCH_IMAGE ARCH_MODULES ARCH_MDIO ARCH_BUILD ARCH_BENCH_KIB ARCH_SHA_CE <<<"$row"
    read -r ARCH_SHA_CE_MODULE ARCH_SHA_CE_FEATURE <<<"$ARCH_SHA_CE"
    if [ "$RIG_ARCH" = "${BACKPORTS_QEMU_ARCH:-}" ] && [ -n "${BACKPORTS_QEMU:-}" ]; then
        ARCH_QEMU="$BACKPORTS_QEMU ${ARCH_QEMU#* }"
    fi
    ARCH_WORK=$WORK/$RIG_ARCH
    APT_DIR=$ARCH_WORK/apt
    STAGE=$ARCH_WORK/stage
    OUT=$WORK/out/$RIG_ARCH
    GUEST_BIN=${ARCH_BIN[$RIG_ARCH]:-}
}

# The camera's user space in the machine, from the architecture's Debian packages: busybox,
# flash_erase and the C library the camera programs link.
RIG_USERLAND="busybox-static mtd-utils libc6"

# apt for the architecture, with a state of its own under $APT_DIR: the host's package sources,
# this architecture only, nothing installed. The host's dpkg architectures stay as they are.
arch_apt() { apt_in "$APT_DIR" "$ARCH_DEB" "$@"; }

# apt_in STATE DEBIAN_ARCH TOOL ARGS...: apt with its lists, cache and status under STATE.
apt_in() {
    local state=$1 arch=$2 tool=$3
    shift 3
    "$tool" -o APT::Architecture="$arch" -o APT::Architectures="$arch" \
        -o Dir::State::Lists="$state/lists" -o Dir::Cache="$state/cache" \
        -o Dir::State::status="$state/status" -o APT::Sandbox::User=root "$@"
}

# Refreshes the architecture's package index; without the network, what is cached serves.
arch_apt_update() {
    mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
    touch "$APT_DIR/status"
    arch_apt apt-get update -qq >"$APT_DIR/update.log" 2>&1 ||
        log "$RIG_ARCH: the package index was not refreshed (${APT_DIR#$ROOT/}/update.log); using what is cached"
}

# The version of a package that apt would fetch; nothing when the index does not know it.
arch_candidate() {
    arch_apt apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ { if ($2 != "(none)") print $2; exit }'
}

# Fetches qemu-system-x86 from Debian's bookworm-backports into $WORK/qemu-backports once (its
# libraries are those of bookworm's qemu, which the rig installs) and sets BACKPORTS_QEMU to the
# command that runs it with its own firmware.
backports_qemu_fetch() {
    local dir=$WORK/qemu-backports
    local apt=$dir/apt
    local opts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null)
    local host
    host=$(dpkg --print-architecture)
    if [ ! -x "$dir/root/usr/bin/qemu-system-x86_64" ]; then
        log "fetching qemu-system-x86 from bookworm-backports"
        rm -rf "$dir"
        mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$dir/debs"
        echo "deb http://deb.debian.org/debian bookworm-backports main" >"$apt/sources.list"
        touch "$apt/status"
        { apt_in "$apt" "$host" apt-get "${opts[@]}" update -qq &&
            (cd "$dir/debs" && apt_in "$apt" "$host" apt-get "${opts[@]}" download -q qemu-system-x86 \
                qemu-system-common qemu-system-data); } >"$dir/fetch.log" 2>&1 ||
            die "cannot fetch qemu from bookworm-backports: $(grep -m3 -e '^E:' -e '^W:' "$dir/fetch.log")"
        local deb
        for deb in "$dir"/debs/*.deb; do
            dpkg -x "$deb" "$dir/root"
        done
    fi
    BACKPORTS_QEMU="$dir/root/usr/bin/qemu-system-x86_64 -L $dir/root/usr/share/qemu"
}

# deb_unpack DIR PKG...: downloads the architecture's packages and unpacks them into DIR/root.
deb_unpack() {
    local dir=$1 deb
    shift
    rm -rf "$dir"
    mkdir -p "$dir/debs" "$dir/root"
    if ! (cd "$dir/debs" && arch_apt apt-get download -q "$@" >"$dir/download.log" 2>&1); then
        die "cannot fetch the $ARCH_DEB packages $*:" \
            "$(grep -m3 -e '^E:' -e '^W:' "$dir/download.log")" \
            "(the rig needs Debian's package archive once; later runs use ${dir#$ROOT/})"
    fi
    for deb in "$dir"/debs/*.deb; do
        dpkg -x "$deb" "$dir/root"
    done
    rm -rf "$dir/debs" "$dir/root/usr/share"
}

# --- the kernel ---------------------------------------------------------------------------

# Fetches the architecture's current Debian kernel once (again when ARCHES names other modules)
# into $ARCH_WORK/kernel/VERSION: the image qemu boots (image), the modules the rig loads, in
# load order (mod/order), and the SHA_CE module with the dependencies the boot does not load
# (mod/staged, in load order); then points $ARCH_WORK/kernel/current at it.
kernel_fetch() {
    local pkg dir want
    # ready names the modules taken: a changed list takes the kernel again.
    want=$ARCH_MODULES${ARCH_SHA_CE_MODULE:+ staged: $ARCH_SHA_CE_MODULE}
    pkg=$(arch_apt apt-cache depends "$ARCH_KERNEL" 2>/dev/null |
        awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
    if [ -z "$pkg" ]; then
        # No package index: a kernel fetched earlier with the same modules still does.
        dir=$(grep -lxF "$want" "$ARCH_WORK"/kernel/*/ready 2>/dev/null | tail -1)
        [ -n "$dir" ] || die "$RIG_ARCH: Debian's package index names no $ARCH_KERNEL, and no kernel with the modules $want is cached"
        ln -sfn "$(basename "$(dirname "$dir")")" "$ARCH_WORK/kernel/current"
        return
    fi
    local version=${pkg#linux-image-}
    dir=$ARCH_WORK/kernel/$version
    if [ "$(cat "$dir/ready" 2>/dev/null)" != "$want" ]; then
        log "$RIG_ARCH: fetching kernel $pkg"
        kernel_unpack "$pkg" "$version" "$dir" "$want"
    fi
    ln -sfn "$version" "$ARCH_WORK/kernel/current"
}

# kernel_unpack PACKAGE VERSION DIR READY: the image and the modules of one kernel package into
# DIR, READY into DIR/ready.
kernel_unpack() {
    local pkg=$1 version=$2 dir=$3 ready=$4
    local tmp=$ARCH_WORK/kernel/tmp
    deb_unpack "$tmp" "$pkg"
    rm -rf "$dir"
    mkdir -p "$dir/mod"
    local vmlinuz=$tmp/root/boot/vmlinuz-$version
    case "$ARCH_IMAGE" in
    vmlinuz) cp "$vmlinuz" "$dir/image" ;;
    vmlinux)
        # The bzImage carries the kernel xz-compressed; xz complains about the bytes after the
        # stream, so judge the result, not its exit status.
        local at
        at=$(grep -abo $'\xfd7zXZ\x00' "$vmlinuz" | head -1 | cut -d: -f1)
        [ -n "$at" ] || die "no xz stream in $vmlinuz"
        tail -c +$((at + 1)) "$vmlinuz" | xz -dc >"$dir/image" 2>/dev/null || true
        [ "$(head -c 4 "$dir/image" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] ||
            die "could not extract vmlinux"
        ;;
    *) die "$RIG_ARCH: unknown kernel image kind $ARCH_IMAGE" ;;
    esac
    depmod -b "$tmp/root" "$version"
    : >"$dir/mod/order"
    : >"$dir/mod/staged"
    local m
    for m in $ARCH_MODULES; do
        modprobe -d "$tmp/root" -S "$version" --show-depends "$m" >"$tmp/depends" ||
            die "$RIG_ARCH: kernel $version has no module $m"
        kernel_take "$tmp/depends" "$dir/mod" order
    done
    if [ -n "$ARCH_SHA_CE_MODULE" ]; then
        modprobe -d "$tmp/root" -S "$version" --show-depends "$ARCH_SHA_CE_MODULE" >"$tmp/depends" ||
            die "$RIG_ARCH: kernel $version has no module $ARCH_SHA_CE_MODULE, the driver of the CPU's SHA-256 instructions (SHA_CE in ARCHES)"
        kernel_take "$tmp/depends" "$dir/mod" staged
    fi
    rm -rf "$tmp"
    echo "$ready" >"$dir/ready"
}

# kernel_take DEPENDS MODDIR LIST: copies the modules of a modprobe --show-depends output into
# MODDIR and adds their names to MODDIR/LIST, but for those that order or staged has already.
kernel_take() {
    local line ko name
    while read -r line; do
        # Built into this kernel: "builtin NAME".
        [[ "$line" == insmod* ]] || continue
        ko=${line#insmod }
        ko=${ko%% *}
        name=$(basename "$ko" .ko)
        grep -qx "$name" "$2/order" "$2/staged" && continue
        cp "$ko" "$2/"
        echo "$name" >>"$2/$3"
    done <"$1"
}

# --- the machine's user space -------------------------------------------------------------

# Fetches RIG_USERLAND once into $ARCH_WORK/userland/root, again when Debian has newer versions.
userland_fetch() {
    local dir=$ARCH_WORK/userland want="" p v
    for p in $RIG_USERLAND; do
        v=$(arch_candidate "$p")
        # Not in the index (no network): the cached one still does.
        [ -n "$v" ] || v=$(tr ' ' '\n' <"$dir/ready" 2>/dev/null | sed -n "s/^$p=//p")
        [ -n "$v" ] || die "$RIG_ARCH: Debian's package index has no $ARCH_DEB package $p, and none is cached"
        want+="$p=$v "
    done
    [ -f "$dir/ready" ] && [ "$(cat "$dir/ready")" = "$want" ] && return
    log "$RIG_ARCH: fetching $RIG_USERLAND"
    deb_unpack "$dir" $RIG_USERLAND
    echo "$want" >"$dir/ready"
}

# --- the initramfs ------------------------------------------------------------------------

# Stops the rig unless PROG is a program of the architecture.
arch_program_check() {
    [ -x "$1" ] || die "$1 is missing"
    readelf -h "$1" 2>/dev/null | grep -q "Machine: *$ARCH_ELF" || die "$1 is not a program for $RIG_ARCH"
}

# Copies a program of the architecture into the staging tree; the shared libraries it needs
# must be in the machine's C library.
stage_program() {
    local prog=$1 dest=$2 lib
    arch_program_check "$prog"
    install -D -m 755 "$prog" "$STAGE$dest"
    for lib in $(readelf -d "$prog" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
        [ -n "$(find "$STAGE"/lib* -name "$lib" -print -quit)" ] ||
            die "$prog needs $lib, which the $RIG_ARCH machine lacks"
    done
}

# Builds $ARCH_WORK/initramfs.cpio: busybox, the C library, the modules, flash_erase, the
# camera programs, the rig's scripts and the input data of every scenario that runs
# (prepare_NAME).
initramfs_build() {
    local user=$ARCH_WORK/userland/root
    rm -rf "$STAGE"
    mkdir -p "$STAGE"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,mnt/nand,results,etc,rig/bin,rig/mod,rig/data}
    cp -a "$user"/lib* "$STAGE/"
    cp "$user/bin/busybox" "$STAGE/bin/busybox"
    ln -s busybox "$STAGE/bin/sh"
    ln -s bin/busybox "$STAGE/init"
    cp "$ARCH_WORK"/kernel/current/mod/*.ko "$ARCH_WORK/kernel/current/mod/order" "$STAGE/rig/mod/"
    local staged=
    if [ -n "$ARCH_SHA_CE_MODULE" ]; then
        staged=$(cat "$ARCH_WORK/kernel/current/mod/staged" 2>/dev/null)
        # staged has the modules' file names, which may spell _ as -.
        tr - _ <<<"$staged" | grep -qx "$ARCH_SHA_CE_MODULE" ||
            die "$RIG_ARCH: the cached kernel has no staged $ARCH_SHA_CE_MODULE"
    fi
    stage_program "$user/usr/sbin/flash_erase" /usr/sbin/flash_erase
    stage_program "$GUEST_BIN/update" /usr/bin/update
    stage_program "$GUEST_BIN/qv_watchdog" /usr/bin/qv_watchdog
    stage_program "$GUEST_BIN/mtd_probe" /rig/bin/mtd_probe
    cp "$RIG/vm/inittab" "$STAGE/etc/inittab"
    mkdir -p "$STAGE/rig/vm" "$STAGE/rig/scenarios"
    cp "$RIG"/vm/*.sh "$STAGE/rig/vm/"
    cp "$RIG"/scenarios/*.vm.sh "$STAGE/rig/scenarios/"
    cat >"$STAGE/rig/config.sh" <<CONF
RIG_ARCH=$RIG_ARCH
RIG_NAND_ID=$RIG_NAND_ID
RIG_NAND_PARTS=$(echo $RIG_PART_BLOCKS | tr ' ' ',')
RIG_PART_NAMES="$RIG_PART_NAMES"
RIG_PART_COUNT=$(echo $RIG_PART_NAMES | wc -w)
RIG_PAGE=$RIG_PAGE
RIG_BLOCK=$RIG_BLOCK
RIG_SCRATCH_MTD=$RIG_SCRATCH_MTD
RIG_SCRATCH_BAD=$RIG_SCRATCH_BAD
RIG_NAND_TIMING="$NAND_TIMING"
RIG_SHA_CE=$ARCH_SHA_CE_MODULE
RIG_SHA_CE_FEATURE=$ARCH_SHA_CE_FEATURE
RIG_SHA_CE_MODULES="$(echo $staged)"
CONF
    local s
    for s in $RUN_SCENARIOS; do
        if type "prepare_$s" >/dev/null 2>&1; then
            mkdir -p "$STAGE/rig/data/$s"
            "prepare_$s" "$STAGE/rig/data/$s"
        fi
    done
    (cd "$STAGE" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) >"$ARCH_WORK/initramfs.cpio"
}

# --- booting ------------------------------------------------------------------------------

# boot_phase PHASE BADBLOCKS SCENARIOS [NAND]: boots the architecture's machine once, the runner
# doing SCENARIOS (comma-separated) with the NAND simulator's bad blocks BADBLOCKS and its
# timing NAND (nand_profile); the console goes to $OUT/PHASE/console.log and the results drive
# is unpacked into $OUT/PHASE/results.
# RIG_TIMEOUT (seconds, default 600) and RIG_QEMU_OPTS (more qemu options) may be set.
boot_phase() {
    local phase=$1 bad=$2 scen=$3 nand=${4:-}
    local out=$OUT/$phase
    rm -rf "$out"
    mkdir -p "$out/results"
    truncate -s 64M "$out/results.img"
    local t0=$SECONDS
    local rc=0
    # ARCH_QEMU and RIG_QEMU_OPTS are commands/options lists: split on purpose.
    # shellcheck disable=SC2086
    timeout "${RIG_TIMEOUT:-600}" $ARCH_QEMU ${RIG_QEMU_OPTS:-} \
        -kernel "$ARCH_WORK/kernel/current/image" -initrd "$ARCH_WORK/initramfs.cpio" \
        -append "console=$ARCH_CONSOLE quiet panic=-1 ubi.mtd=fs1 rig.phase=$phase rig.badblocks=$bad rig.scenarios=$scen${nand:+ rig.nand=$nand}" \
        -display none -serial "file:$out/console.log" -monitor none -no-reboot -m 512M \
        -accel tcg -nic none -drive "file=$out/results.img,format=raw,if=none,id=results" \
        -device "$ARCH_DRIVE,drive=results" </dev/null >"$out/qemu.log" 2>&1 || rc=$?
    echo $rc >"$out/qemu.rc"
    tar -xf "$out/results.img" -C "$out/results" 2>/dev/null || true
    log "$RIG_ARCH phase $phase: $((SECONDS - t0)) s"
}

# How the machine of a phase ended, from its console: poweroff, reboot, panic or unknown.
phase_end() {
    local c=$OUT/$1/console.log
    if grep -q 'Kernel panic' "$c"; then echo panic
    elif grep -q 'reboot: Restarting system' "$c"; then echo reboot
    elif grep -q 'reboot: Power down' "$c"; then echo poweroff
    else echo unknown; fi
}

# --- checks -------------------------------------------------------------------------------

PASSED=0
FAILED=0
FAILED_NAMES=()

pass() { PASSED=$((PASSED + 1)); echo "  ok    $CHECKING: $1"; }
fail() {
    FAILED=$((FAILED + 1))
    FAILED_NAMES+=("$RIG_ARCH $CHECKING: $1")
    echo "  FAIL  $CHECKING: $1"
    shift
    local line
    for line in "$@"; do printf '%s\n' "$line" | sed 's/^/        /'; done
}

# expect_file WHAT EXPECTED_FILE ACTUAL_FILE: the two files are equal, byte for byte.
expect_file() {
    # EXPECTED_FILE may be a pipe (<(...)), which reads once: cmp would leave diff nothing.
    local want
    want=$(mktemp)
    cat "$2" >"$want"
    if [ ! -f "$3" ]; then
        fail "$1" "missing: ${3#$WORK/}"
    elif cmp -s "$want" "$3"; then
        pass "$1"
    else
        local d
        d=$(diff -u --label expected --label actual "$want" "$3" | head -40 | cat -A | sed 's/\$$//')
        fail "$1" "${3#$WORK/} differs:" "$d"
    fi
    rm -f "$want"
}

# expect_text WHAT EXPECTED_TEXT ACTUAL_FILE
expect_text() {
    local f
    f=$(mktemp)
    printf '%s' "$2" >"$f"
    expect_file "$1" "$f" "$3"
    rm -f "$f"
}

# expect_true WHAT DETAIL COMMAND...: the command succeeds.
expect_true() {
    local what=$1 detail=$2
    shift 2
    if "$@"; then pass "$what"; else fail "$what" "$detail"; fi
}

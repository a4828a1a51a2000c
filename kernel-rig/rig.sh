#!/bin/bash
# The real-kernel rig: boots Debian's kernel under qemu with the NAND simulator and the software
# watchdog, runs the camera programs against real MTD devices, real flash_erase and a real
# /dev/watchdog, and checks on the host what they left behind. Exit status 0 when every check
# passes.
#
#   bash kernel-rig/rig.sh [--arch ARCH]... [--bin DIR] [--bin-ARCH DIR] [--no-boot] [--bench]
#                          [SCENARIO...]
#
# --arch ARCH boots that architecture's machine: x86_64 (the default) or armhf (the camera's);
#   given more than once (or as a comma-separated list), the boots of all share one queue.
# --bin DIR takes the host's programs (the rig's tools, and the camera programs for x86_64) from
#   DIR instead of building build/bin with scripts/build.sh.
# --bin-ARCH DIR takes ARCH's camera programs from DIR instead of building them.
# --no-boot checks the results of the last boots again without booting.
# --bench runs only the install benchmark (scenarios/install_bench.*), in a boot of its own.
# Naming scenarios runs only the phases (boots) that contain them.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
RIG=$ROOT/kernel-rig
WORK=$ROOT/build-rig
BIN=
declare -A ARCH_BIN=()
boot=1
bench=0
only=()
arches=()
while [ $# -gt 0 ]; do
    case "$1" in
    --arch) IFS=, read -ra a <<<"$2"; arches+=("${a[@]}"); shift 2 ;;
    --bin) BIN=$(cd "$2" && pwd); shift 2 ;;
    --bin-*) ARCH_BIN[${1#--bin-}]=$(cd "$2" && pwd); shift 2 ;;
    --no-boot) boot=0; shift ;;
    --bench) bench=1; shift ;;
    -h | --help) sed -n '2,17p' "$0"; exit 0 ;;
    *) only+=("$1"); shift ;;
    esac
done
[ ${#arches[@]} -gt 0 ] || arches=(x86_64)

. "$RIG/lib/host.sh"

# What differs from one architecture to the other, and nothing else, one row each:
# NAME|DEBIAN_ARCH|ELF_MACHINE|QEMU_PACKAGE|QEMU|CONSOLE|RESULTS_DRIVE|KERNEL_PACKAGE|IMAGE|MODULES|MDIO|BUILD|BENCH|SHA_CE
# QEMU: the command with the board and qemu's max CPU, whose features (PCLMULQDQ and AVX2 on
# x86_64, NEON on armhf) the kernel's sha256 drivers and crc32 use, as real ones have them.
# IMAGE: vmlinux is unpacked from the bzImage (qemu boots it through its PVH entry, faster than
# the bzImage), vmlinuz is booted as it is. MODULES: what the machine loads, in this order, each
# after its dependencies (the ARM kernel has MTD, the NAND core and the watchdog core built in).
# algif_hash gives update the kernel's hashes; the architecture's sha256 driver is what udev
# would load for this CPU on Debian (on armhf the NEON one: the camera's ARMv7 core has no
# ARMv8 crypto instructions, which sha2_arm_ce would use).
# MDIO: what the camera's MDIO window is on this machine's /dev/mem (scenarios/gate.host.sh).
# BUILD: the camera programs' build (scripts/build.sh BUILD; empty: the host's build).
# BENCH: the install benchmark's kernel and root filesystem, KiB: the camera's own on armhf, a
# quarter of them on x86_64, where nandsim's busy-waits cost some 20 s of wall time for each
# second of the machine's instruction-counting clock (armhf: 5-7): at the camera's size its
# two boots with delays would take some 45 and 55 minutes.
# SHA_CE: MODULE FEATURE, the sha256 driver of the CPU's own SHA-256 instructions and the
# /proc/cpuinfo feature it needs, or empty. Staged with its dependencies but never loaded at
# boot, so that every phase models the camera's core; the hash scenario and the bench insert it
# for their own runs (on armhf an ARMv8 core running 32-bit code, as many camera SoCs have; the
# x86_64 machine's qemu offers no SHA-NI).
# The slower machine comes first, so that its long boots start first.
ARCHES=(
    "armhf|armhf|ARM|qemu-system-arm|qemu-system-arm -M virt -cpu max|ttyAMA0|virtio-blk-device|linux-image-armmp|vmlinuz|nandsim watchdog softdog virtio_mmio virtio_blk algif_hash sha256_arm|busy|armhf|6144 40960|sha2_arm_ce sha2"
    "x86_64|amd64|Advanced Micro Devices X86-64|qemu-system-x86|qemu-system-x86_64 -cpu max|ttyS0|virtio-blk-pci|linux-image-amd64|vmlinux|mtd bch nandcore nand nandsim watchdog softdog virtio_blk virtio_pci algif_hash sha256_ssse3|nomap||1536 10240|"
)

# The NAND simulator's timing, one profile a row: NAME|the values of NAND_TIMING, nandsim's
# parameters. As these kernels apply them (measured in a boot): access_delay (microseconds) and
# input_cycle (nanoseconds a byte) are spent on every page read, programm_delay (microseconds)
# and output_cycle (nanoseconds a byte) on every page program (the two cycles work the other way
# round from their descriptions), erase_delay (milliseconds) on every block erase; a cycle counts
# the page's 2048 data bytes, not its spare area, in whole microseconds. All of them busy-wait on
# the machine's one CPU, and only with do_delays=1.
# - memory: no delays; the flash works at the speed of memory.
# - typical: a 1 Gbit SLC NAND of 2 KiB pages at its datasheet's figures: page read (tR) 25 us,
#   page program (tPROG, typical) 200 us, block erase (tBERS, typical) 2 ms; the bus at 25 ns a
#   byte both ways (51 us a page): the read and write cycle (tRC, tWC) of ONFI timing mode 4,
#   which such parts declare and a camera SoC's 8-bit controller is set up with.
# - fast: a fast SLC part of the same size on a controller that runs ONFI timing mode 5: tR
#   25 us, tPROG 200 us, tBERS 0.7 ms rounded up to 1 ms, 20 ns a byte (40 us a page).
NAND_TIMING="do_delays access_delay programm_delay erase_delay input_cycle output_cycle"
NAND_PROFILES=(
    "memory|0 0 0 0 0 0"
    "typical|1 25 200 2 25 25"
    "fast|1 25 200 1 20 20"
)

# One boot each: NAME|EXTRA_BAD_BLOCKS|SCENARIOS|HOW_IT_ENDS|NAND_PROFILE. Every boot's NAND
# simulator has the scratch partition's bad block; a scenario that needs other bad blocks
# reloads it. NAND_PROFILE names a row of NAND_PROFILES; without one nandsim does not delay.
# A new scenario joins a phase here or brings its own, with kernel-rig/scenarios/NAME.vm.sh and
# NAME.host.sh; every architecture runs every phase.
PHASES=(
    # confirm's release on trial is confirmed by watchdog's daemon at 60 s: no other scenario of
    # the phase may touch the environment devices.
    "main||watchdog,confirm,nand_rules|poweroff"
    "wd_dead||watchdog_dead|reboot"
    "initscript||initscript|reboot"
    "switch||switch|reboot"
    "gate||check,gate,env,env_bad,hash|poweroff"
    "install|81,467|install|poweroff"  # ker2's block 1 and fs2's block 3 (scenarios/install.host.sh)
    "signed||signed|poweroff"
    "install_4k||install_4k|poweroff"
    "install_envbad|10|install_envbad|poweroff"  # env1's third block (scenarios/install_envbad.host.sh)
)
if [ $bench = 1 ]; then
    # The slow flash first: its boots are the long ones. RIG_BENCH_PROFILES picks some.
    PHASES=()
    for profile in ${RIG_BENCH_PROFILES:-typical fast memory}; do
        PHASES+=("bench_$profile||install_bench|poweroff|$profile")
    done
    RIG_TIMEOUT=3600
    # The machine's clock counts executed instructions (one a nanosecond), so its times do not
    # depend on what else runs on the host.
    RIG_QEMU_OPTS="-icount shift=0"
    # x86_64's bench boots Debian's newer qemu (bookworm-backports): bookworm's 7.2 emulates no
    # SHA instructions on x86 (TCG refuses +sha-ni), so its kernel could only hash with AVX2
    # there, while the camera's kernel meets the ARMv8 ones. The other phases keep bookworm's.
    BACKPORTS_QEMU_ARCH=x86_64
fi
ALL_SCENARIOS=$(for p in "${PHASES[@]}"; do echo "$p" | cut -d'|' -f3 | tr ',' '\n'; done)
for s in $ALL_SCENARIOS; do
    . "$RIG/scenarios/$s.host.sh"
done

# The requested architectures in the order of ARCHES.
run_arches=()
for row in "${ARCHES[@]}"; do
    a=${row%%|*}
    for want in "${arches[@]}"; do
        if [ "$want" = "$a" ]; then
            run_arches+=("$a")
            break
        fi
    done
done
for want in "${arches[@]}"; do arch_load "$want"; done

run_phases=()
for p in "${PHASES[@]}"; do
    IFS='|' read -r name extra scen ends nand <<<"$p"
    if [ ${#only[@]} -gt 0 ]; then
        want=0
        for s in "${only[@]}"; do [[ ",$scen," == *",$s,"* ]] && want=1; done
        [ $want = 1 ] || continue
    fi
    run_phases+=("$p")
done
[ ${#run_phases[@]} -gt 0 ] || die "no phase runs the scenarios ${only[*]}"
# Only these get their inputs made: another phase's may need what this run was not given.
RUN_SCENARIOS=$(for p in "${run_phases[@]}"; do echo "$p" | cut -d'|' -f3 | tr ',' '
'; done)

t_start=$SECONDS
packages=(binutils busybox-static cpio kmod openssl xz-utils)
for a in "${run_arches[@]}"; do
    arch_load "$a"
    packages+=("$ARCH_QEMU_PKG")
done
bash scripts/install-deps.sh "${packages[@]}" || die "could not install the host packages ${packages[*]}"
if [ -z "$BIN" ]; then
    bash scripts/build.sh >/dev/null
    BIN=$ROOT/build/bin
fi
for p in mtd_probe-sim rig_envtool mkupgrade; do
    [ -x "$BIN/$p" ] || die "$BIN/$p is missing"
done

if [ $boot = 1 ]; then
    for a in "${run_arches[@]}"; do
        [ "$a" = "${BACKPORTS_QEMU_ARCH:-}" ] && backports_qemu_fetch
        arch_load "$a"
        if [ -z "$GUEST_BIN" ]; then
            if [ -z "$ARCH_BUILD" ]; then
                ARCH_BIN[$a]=$BIN
            else
                bash scripts/build.sh "$ARCH_BUILD" >/dev/null
                ARCH_BIN[$a]=$ROOT/build-$ARCH_BUILD/bin
            fi
            arch_load "$a"
        fi
        mkdir -p "$ARCH_WORK"
        arch_apt_update
        kernel_fetch
        userland_fetch
        log "$a: kernel $(readlink "$ARCH_WORK/kernel/current"), programs from ${GUEST_BIN#$ROOT/}"
        initramfs_build
    done

    # Two boots at a time (the machine has two cores), in the order of PHASES and, within a
    # phase, of ARCHES: the long ones first.
    running=0
    for p in "${run_phases[@]}"; do
        IFS='|' read -r name extra scen ends nand <<<"$p"
        for a in "${run_arches[@]}"; do
            arch_load "$a"
            if [ $running -ge 2 ]; then
                wait -n || true
                running=$((running - 1))
            fi
            scratch_bad=$(($(part_first_block $RIG_SCRATCH_MTD) + RIG_SCRATCH_BAD))
            boot_phase "$name" "$scratch_bad${extra:+,$extra}" "$scen" "$(nand_profile "$nand")" &
            running=$((running + 1))
        done
    done
    wait
fi

# The checks go on after a failed command: each reports its own failure.
set +e +o pipefail
summary=()
BENCH_TABLE=()
for a in "${run_arches[@]}"; do
    arch_load "$a"
    passed_before=$PASSED failed_before=$FAILED
    for p in "${run_phases[@]}"; do
        IFS='|' read -r name extra scen ends nand <<<"$p"
        out=$OUT/$name
        CHECKING=$name
        echo "== $a phase $name"
        got=$(phase_end "$name")
        if [ "$got" = "$ends" ]; then
            pass "the machine ended by $ends"
        else
            fail "the machine ended by $ends" "it ended by: $got (console: ${out#$ROOT/}/console.log)" \
                "$(tail -5 "$out/console.log" | tr -d '\r')"
        fi
        [ -s "$out/results/sha256" ] && echo "  the kernel's sha256: $(cat "$out/results/sha256")"
        PHASE_NAND=$nand
        [ -z "$nand" ] || expect_text "nandsim took the $nand profile's timing" \
            "$(nand_profile "$nand" | tr ',' '\n')"$'\n' "$out/results/nandsim_timing"
        for s in $(echo "$scen" | tr ',' ' '); do
            CHECKING=$s
            "check_$s" "$out/results"
        done
    done
    summary+=("rig $a: $((PASSED - passed_before)) passed, $((FAILED - failed_before)) failed")
done

if [ ${#BENCH_TABLE[@]} -gt 0 ]; then
    echo "== bench: medians of the pairs"
    echo "arch    profile  install/floor  signed(kernel)/u  signed(CE)/u  signed(BearSSL)/u   kernel's SHA-256 (boot's, CE)"
    printf '%s\n' "${BENCH_TABLE[@]}"
fi
echo "== rig: $((SECONDS - t_start)) s"
for f in "${FAILED_NAMES[@]+"${FAILED_NAMES[@]}"}"; do echo "  failed: $f"; done
printf '%s\n' "${summary[@]}"
echo "rig: $PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]

# The judge's scenarios. Sourced by scripts/uboot-judge.sh.
#
# A scenario is a function of steps on the camera $CAM: `upd` runs update-sim, `boot` powers the
# camera on with the boot loader of this run ($BOOTER: uboot or sim), `want` checks a condition.
# Every step writes what it saw into the run's transcript: the exit status of `update`, the bank
# a boot started, `update --status` and the variables of the copy in use, sorted. Each scenario
# runs once with U-Boot and once with the simulated boot loader; the checks must pass with
# U-Boot and the two transcripts must be the same.

SCENARIOS=(install never-confirms confirms texts-at-limits flag-wrap bad-blocks range-bad-blocks)

# The programs of the camera: a range-* scenario's are built for the board with a range.
UPDATE=update-sim-judge
CAMSIM=camsim

# The camera's factory boot command loads the kernel at 0x42000000, past the sandbox's 256 MiB
# of memory; the judge's camera loads it at 0x1000000, the same text otherwise.
JUDGE_BOOTCMD="nand read 0x1000000 ker1 200000; bootm 0x1000000"

upd() {
    local rc=0
    CAMSIM_ROOT=$CAM "$BIN/$UPDATE" "$@" >"$RUN/update.out" 2>&1 || rc=$?
    printf 'update %s -> %d\n' "$*" "$rc" >>"$RUN/transcript"
    return 0
}
upd_rc() { sed -n '$s/.* -> //p' "$RUN/transcript"; }

status() { CAMSIM_ROOT=$CAM "$BIN/$UPDATE" --status 2>/dev/null || true; }

# The variables of the copy in use, sorted (U-Boot writes them sorted, the simulated boot loader
# in the order it read them). The copy is gathered from the good erase blocks of its partition,
# in order, as both boot loaders place it.
env_in_use() {
    local dev name es bad i=0 blocks=0
    dev=$(status | grep -o '"device": "/dev/mtd[0-9]*", "crc_good": true, "flag": [0-9]*, "in_use": true' |
        grep -o 'mtd[0-9]*')
    [ -n "$dev" ] || return 0
    read -r name _ _ es bad <<<"$(awk -v d="$dev" '$1 == d { print $2, $3, $3, $4, $8 }' "$CAM/flash.conf")"
    es=$((es))
    bad=${bad#bad=}
    : >"$RUN/copy.bin"
    while [ $((blocks * es)) -lt $((0x40000)) ] && [ $i -lt 64 ]; do
        if [[ ",$bad," != *",$i,"* ]]; then
            dd if="$CAM/dev/$dev" bs="$es" skip=$i count=1 status=none >>"$RUN/copy.bin"
            blocks=$((blocks + 1))
        fi
        i=$((i + 1))
    done
    "$BIN/rig_envtool" show "$RUN/copy.bin" | tail -n +3 | sort
}
env_get() { env_in_use | sed -n "s/^$1=//p"; }

BANK=
boot() {
    if [ "$BOOTER" = uboot ]; then
        judge_boot "$CAM" "$UBOOT" || { echo "boot: $(cat "$CAM/uboot/result")" >>"$RUN/transcript"; BANK=error; return 0; }
        BANK=$(sed -n 's/^bank //p' "$CAM/uboot/result")
    else
        BANK=$(CAMSIM_ROOT= "$BIN/$CAMSIM" boot "$CAM" 2>/dev/null | sed -n 's/^bank //p')
    fi
    {
        echo "boot -> bank $BANK"
        status
        env_in_use
    } >>"$RUN/transcript"
}

# want CONDITION WHY: the condition is a command; failing, WHY is the run's verdict.
want() {
    if ! eval "$1"; then
        [ -s "$RUN/why" ] || echo "$2" >"$RUN/why"
        return 1
    fi
}

cam_new() {
    "$BIN/$CAMSIM" init "$CAM" >/dev/null
    mkdir -p "$CAM/dev/shm"
    # Made the same way every time, so that both runs' records and CRCs agree.
    yes kernel | head -c 300000 >"$RUN/kernel.bin"
    yes rootfs | head -c 900000 >"$RUN/rootfs.bin"
    "$BIN/mkupgrade" --version 1.7.0.80 --date 2026-01-02 -o "$CAM/dev/shm/up.bin" \
        ker="$RUN/kernel.bin" fs="$RUN/rootfs.bin" >/dev/null
    upd --bootcmd "$JUDGE_BOOTCMD"
    # No second spent waiting for a key at every boot.
    upd -D 0
}

trial_attempts() { status | grep -o '"trial": {[^}]*"attempts": [0-9]*' | grep -o '[0-9]*$'; }
no_trial() { status | grep -q '"trial": null'; }

# After `update -u` and after `-S`, U-Boot takes the copy update wrote last and starts the bank
# it switched to, counting the trial.
sc_install() {
    cam_new
    upd -u /dev/shm/up.bin
    want '[ "$(upd_rc)" = 0 ]' "update -u failed" || return 1
    boot
    want '[ "$BANK" = 2 ]' "after update -u: bank $BANK started, not 2" || return 1
    want '[ "$(trial_attempts)" = 1 ]' "the first boot of the trial was not counted" || return 1
    upd --confirm
    boot
    want '[ "$BANK" = 2 ] && no_trial' "after --confirm: bank $BANK, or a trial still running" || return 1
    upd -S 1
    boot
    want '[ "$BANK" = 1 ]' "after -S 1: bank $BANK started, not 1" || return 1
    want '[ "$(trial_attempts)" = 1 ]' "the first boot after -S 1 was not counted" || return 1
}

# A release that never confirms: counted boot by boot, then altbootcmd puts back the old texts
# byte for byte and starts the old bank, which is counted no further; --confirm acknowledges.
sc_never_confirms() {
    cam_new
    local args cmd i
    args=$(env_get bootargs)
    cmd=$(env_get bootcmd)
    upd -u /dev/shm/up.bin
    for i in 1 2 3; do
        boot
        want '[ "$BANK" = 2 ] && [ "$(trial_attempts)" = $i ]' "boot $i: bank $BANK, attempts $(trial_attempts)" || return 1
    done
    boot
    want '[ "$BANK" = 1 ]' "past bootlimit: bank $BANK started, not 1" || return 1
    want '[ "$(env_get bootargs)" = "$args" ]' "the fallback's bootargs differ: $(env_get bootargs)" || return 1
    want '[ "$(env_get bootcmd)" = "$cmd" ]' "the fallback's bootcmd differs: $(env_get bootcmd)" || return 1
    want '[ "$(cat "$CAM/proc/cmdline")" = "$args" ]' "the old kernel got other bootargs" || return 1
    want 'status | grep -q "\"last_trial\": {\"outcome\": \"fell_back\", \"bank\": 2"' "no fallback recorded" || return 1
    boot
    want '[ "$BANK" = 1 ] && no_trial' "after the fallback: bank $BANK, or still counting" || return 1
    upd --confirm
    want '[ "$(upd_rc)" = 0 ]' "--confirm did not acknowledge the fallback" || return 1
    boot
    want '[ "$BANK" = 1 ]' "after the acknowledgement: bank $BANK started" || return 1
}

# A release that confirms after two boots: no further count, no fallback.
sc_confirms() {
    cam_new
    upd -u /dev/shm/up.bin
    boot
    boot
    want '[ "$BANK" = 2 ] && [ "$(trial_attempts)" = 2 ]' "two boots: bank $BANK, attempts $(trial_attempts)" || return 1
    upd --confirm
    want '[ "$(upd_rc)" = 0 ]' "--confirm failed" || return 1
    local i
    for i in 1 2 3 4; do
        boot
        want '[ "$BANK" = 2 ] && no_trial' "boot $i after --confirm: bank $BANK, or a trial" || return 1
    done
}

# Boot texts at the limits: 511 characters, 40 words, `;`, `$`, quotes and a tab in bootargs,
# which the fallback restores byte for byte (docs/boot-trial.md).
LIMIT_ARGS=""
limit_args() {
    local base="mem=64M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs rw"
    local t="$base	quiet;reboot=\$bootfile x=\"a\" y='b' panic=\${x}"
    local n=9 i=0
    while [ $n -lt 39 ]; do
        t+=" w$i=abcdef"
        n=$((n + 1)) i=$((i + 1))
    done
    # The last word fills the text to 511 characters.
    local pad=$((511 - ${#t} - 1))
    t+=" z=$(head -c "$pad" /dev/zero | tr '\0' 'z')"
    LIMIT_ARGS=${t:0:511}
}
sc_texts_at_limits() {
    cam_new
    limit_args
    upd --bootargs "$LIMIT_ARGS"
    want '[ "$(upd_rc)" = 0 ]' "update --bootargs refused the text" || return 1
    local want_args
    want_args=$(env_get bootargs)
    upd -u /dev/shm/up.bin
    boot
    boot
    boot
    want '[ "$BANK" = 2 ]' "the trial's boots: bank $BANK" || return 1
    boot
    want '[ "$BANK" = 1 ]' "past bootlimit: bank $BANK started, not 1 (bootargs $(env_get bootargs | head -c 80)...)" || return 1
    want '[ "$(env_get bootargs)" = "$want_args" ]' "the fallback's bootargs differ: $(env_get bootargs)" || return 1
    want '[ "$(env_get bootcmd)" = "$JUDGE_BOOTCMD" ]' "the fallback's bootcmd differs: $(env_get bootcmd)" || return 1
}

# The flag wraps from 255 to 0 while update's saves and U-Boot's count saves take turns.
sc_flag_wrap() {
    cam_new
    local i flag
    for ((i = 0; i < 248; i++)); do
        CAMSIM_ROOT=$CAM "$BIN/$UPDATE" -D $((i % 2 + 1)) >/dev/null 2>&1
    done
    flag=$(status | grep -o '"flag": [0-9]*, "in_use": true' | grep -o '[0-9]*' | head -1)
    echo "flag before the install: $flag" >>"$RUN/transcript"
    upd -u /dev/shm/up.bin
    boot
    boot
    want '[ "$BANK" = 2 ] && [ "$(trial_attempts)" = 2 ]' "across the wrap: bank $BANK, attempts $(trial_attempts)" || return 1
    upd --confirm
    boot
    want '[ "$BANK" = 2 ] && no_trial' "after --confirm across the wrap: bank $BANK" || return 1
    upd -S 1
    boot
    want '[ "$BANK" = 1 ]' "-S 1 across the wrap: bank $BANK" || return 1
    status | grep -q '"flag": 0,\|"flag": [1-9],\|"flag": 1[0-9],' ||
        { echo "the flags did not wrap" >"$RUN/why"; return 1; }
}

# Factory bad blocks in the environment partitions, on the reference camera (a copy of 256 KiB,
# no range: U-Boot's default, the copy's size): one past env1's copy changes nothing; one at
# env2's start, inside its copy, leaves env2 a failed copy, which U-Boot passes over as update
# does. At every boot U-Boot starts the bank update said would start next.
next_bank() { status | grep -o '"next_bank": [0-9a-z]*' | grep -o '[0-9a-z]*$'; }
boot_as_said() {
    local said
    said=$(next_bank)
    boot
    want '[ "$BANK" = "$said" ]' "update said bank $said would start, U-Boot started $BANK" || return 1
}
mark_bad() { sed -i "/^mtd[0-9]* $1 /s/\$/ bad=$2/" "$CAM/flash.conf"; }
sc_bad_blocks() {
    cam_new
    mark_bad env1 3
    upd -u /dev/shm/up.bin
    want '[ "$(upd_rc)" = 0 ]' "update -u refused a camera with a bad block past env1's copy" || return 1
    boot_as_said || return 1
    want '[ "$BANK" = 2 ] && [ "$(trial_attempts)" = 1 ]' "past env1's copy: bank $BANK, attempts $(trial_attempts)" || return 1
    upd --confirm
    boot_as_said || return 1
    mark_bad env2 0
    boot_as_said || return 1
    want 'status | grep -q "\"device\": \"/dev/mtd2\"[^}]*\"failed\": \""' "env2 with a bad first block is not a failed copy" || return 1
    upd -S 1
    want '[ "$(upd_rc)" != 0 ]' "-S saved with a failed copy" || return 1
    boot_as_said || return 1
}

# A boot loader with a range (the builds' -range twins), and the programs of its board: the copies
# where it keeps them. Bad blocks are marked where a copy is not in use, then a save of update's
# places it past them: env2 past its first block; env1 on its first and third blocks, its second
# bad. U-Boot must read each copy where update wrote it, and update each where U-Boot saved it.
sc_range_bad_blocks() {
    cam_new
    mark_bad env2 0
    upd -D 0
    want '[ "$(upd_rc)" = 0 ]' "a save with env2's first block bad failed" || return 1
    boot_as_said || return 1
    mark_bad env1 1
    upd -u /dev/shm/up.bin
    want '[ "$(upd_rc)" = 0 ]' "update -u failed with bad blocks in both copies' ranges" || return 1
    local i
    for i in 1 2; do
        boot_as_said || return 1
        want '[ "$BANK" = 2 ] && [ "$(trial_attempts)" = $i ]' "boot $i: bank $BANK, attempts $(trial_attempts)" || return 1
    done
    upd --confirm
    want '[ "$(upd_rc)" = 0 ]' "--confirm failed" || return 1
    boot_as_said || return 1
    want 'no_trial' "after --confirm a trial is still counted" || return 1
}

scenario_programs() {
    if [[ $1 == range-* ]]; then
        UPDATE=update-sim-judge-range CAMSIM=camsim-judge-range
    else
        UPDATE=update-sim-judge CAMSIM=camsim
    fi
}

# scenario_sim NAME: the scenario with the simulated boot loader, once for all builds.
scenario_sim() {
    local sim=$WORK/runs/$1.sim
    rm -rf "$sim"
    mkdir -p "$sim"
    RUN=$sim CAM=$sim/cam BOOTER=sim
    scenario_programs "$1"
    "sc_${1//-/_}" || true
}

# scenario_run NAME BUILD: the scenario with U-Boot's build BUILD, its transcript compared with
# scenario_sim's.
scenario_run() {
    local s=$1 build=$2
    local dir=$WORK/runs/$s.$build sim=$WORK/runs/$1.sim
    rm -rf "$dir"
    mkdir -p "$dir"
    RUN=$dir CAM=$dir/cam BOOTER=uboot UBOOT=$WORK/builds/$build/u-boot
    scenario_programs "$s"
    [[ $s != range-* ]] || UBOOT=$WORK/builds/$build-range/u-boot
    "sc_${s//-/_}" || return 1
    if ! diff "$sim/transcript" "$dir/transcript" >"$dir/sim.diff"; then
        echo "the simulated boot loader differs (build-uboot/runs/$s.$build/sim.diff): $(grep -m1 '^[<>]' "$dir/sim.diff" | cut -c1-160)" >"$dir/why"
        return 1
    fi
}

# The judge's boot: one power-on of the simulated camera ROOT by a real U-Boot. Sourced by
# scripts/uboot-judge.sh.
#
# judge_boot ROOT UBOOT: the camera's env1 and env2 (factory bad blocks marked) are written into the
# sandbox's emulated NAND and loaded by `env load` before U-Boot reads bootdelay and counts
# the boot; U-Boot then runs bootcmd or altbootcmd as it would on the camera. Once it stops at
# its prompt (it cannot start a kernel), what it saved is read back block by block into the
# camera's devices, and proc/cmdline becomes the bootargs it handed to bootm. Leaves
# ROOT/uboot/console (U-Boot's output) and ROOT/uboot/result (`bank N` or `bank none`,
# `kernel PART` or `kernel none`, `altbootcmd yes|no`).

JUDGE_LOAD=0x2000000   # a buffer in the sandbox's 256 MiB of memory

# The chip offset and erase size of a partition, from the camera's own files.
judge_part() { # ROOT NAME -> "INDEX OFFSET ERASESIZE BAD"
    local root=$1 name=$2 line idx
    line=$(awk -v n="$name" '$2 == n' "$root/flash.conf")
    [ -n "$line" ] || return 1
    idx=$(awk '{ sub("mtd", "", $1); print $1 }' <<<"$line")
    echo "$idx $(cat "$root/sys/class/mtd/mtd$idx/offset") $(( $(awk '{ print $4 }' <<<"$line") )) $(grep -o 'bad=[0-9,]*' <<<"$line" | cut -d= -f2)"
}

judge_boot() {
    local root=$1 uboot=$2
    local dir=$root/uboot
    rm -rf "$dir"
    mkdir -p "$dir"
    # Read back line by line: a board's console buffer may be as short as 256 bytes.
    local place="" readback=() name idx off es bad b
    for name in env1 env2; do
        read -r idx off es bad <<<"$(judge_part "$root" "$name")"
        cp "$root/dev/mtd$idx" "$dir/$name.bin"
        local size
        size=$(stat -c %s "$dir/$name.bin")
        place+="load hostfs - $JUDGE_LOAD $name.bin; nand write $JUDGE_LOAD $(printf 0x%x "$off") $(printf 0x%x "$size"); "
        # Read back only good blocks, each into its own place: a bad block keeps what it held.
        readback+=("load hostfs - $JUDGE_LOAD $name.bin")
        local i
        for ((i = 0; i * es < size; i++)); do
            if [[ ",$bad," == *",$i,"* ]]; then
                place+="nand markbad $(printf 0x%x $((off + i * es))); "
            else
                readback+=("nand read $(printf 0x%x $((JUDGE_LOAD + i * es))) $(printf 0x%x $((off + i * es))) $(printf 0x%x "$es")")
            fi
        done
        readback+=("save hostfs - $JUDGE_LOAD $name.out $(printf 0x%x "$size")")
    done
    local start="${place}env load"

    # U-Boot reads a terminal: `script` gives it one, fed from a FIFO that stays silent until
    # it has stopped at its prompt, so no byte of ours can stop its autoboot.
    mkfifo "$dir/in"
    exec {feed}<>"$dir/in"
    (cd "$dir" && exec timeout 60 script -qfec "$(printf '%q ' "$uboot" -d "$JUDGE_DTB" -c "$start" -i)" /dev/null \
        <"$dir/in" >"$dir/raw" 2>&1) &
    local pid=$! waited=0
    until grep -q '^=> ' "$dir/raw" 2>/dev/null; do
        sleep 0.1
        waited=$((waited + 1))
        if [ $waited -gt 400 ] || ! kill -0 $pid 2>/dev/null; then
            exec {feed}>&-
            wait $pid 2>/dev/null || true
            tr -d '\r' <"$dir/raw" >"$dir/console"
            echo "judge: U-Boot did not stop at its prompt" >"$dir/result"
            return 1
        fi
    done
    # The bootargs bootm was given, exported as they are: no console line limits them.
    printf '%s\r' "env export -t $JUDGE_LOAD bootargs" "save hostfs - $JUDGE_LOAD bootargs.txt \${filesize}" \
        "${readback[@]}" "poweroff" >&$feed
    wait $pid 2>/dev/null || true
    exec {feed}>&-
    tr -d '\r' <"$dir/raw" >"$dir/console"

    # What U-Boot saved goes back onto the camera's flash.
    for name in env1 env2; do
        read -r idx off es bad <<<"$(judge_part "$root" "$name")"
        [ -f "$dir/$name.out" ] || { echo "judge: no read-back of $name" >"$dir/result"; return 1; }
        cp "$dir/$name.out" "$root/dev/mtd$idx"
    done
    local args
    args=$(tr -d '\0' <"$dir/bootargs.txt" 2>/dev/null | sed -n 's/^bootargs=//p')
    printf '%s\n' "$args" >"$root/proc/cmdline"

    # The kernel U-Boot would have started: the partition of the last `nand read` before bootm.
    local boot_off kernel=none bank=none
    boot_off=$(awk '/^NAND read: device 0 offset/ { sub(",", "", $6); off = $6 } /bootm|Booting kernel/ && off != "" { print off; exit }' "$dir/console")
    if [ -n "$boot_off" ]; then
        local f
        for f in "$root"/sys/class/mtd/mtd*/offset; do
            if [ "$(cat "$f")" -eq $((boot_off)) ]; then
                idx=${f%/offset}; idx=${idx##*mtd}
                kernel=$(awk -v m="mtd$idx" '$1 == m { print $2 }' "$root/flash.conf")
            fi
        done
    fi
    local fs
    fs=$(grep -o 'ubi\.mtd=[^ ]*' <<<"$args" | cut -d= -f2)
    if [[ $kernel =~ ^ker([12])$ ]] && [ "$fs" = "fs${BASH_REMATCH[1]}" ]; then
        bank=${BASH_REMATCH[1]}
    fi
    {
        echo "bank $bank"
        echo "kernel $kernel rootfs ${fs:-none}"
        grep -q '^Hit any key' "$dir/console" || echo "autoboot none"
    } >"$dir/result"
}

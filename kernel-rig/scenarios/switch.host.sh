# update -S 2 from bank 1: bootargs and bootcmd are stored in one save with the trial of bank 2's
# release, which falls back to bank 1's texts (so the counters go from 5 and 7 to 8 and 9), the
# announcement is printed, and after the 3-second pause the real reboot ends the machine.

prepare_switch() { env_units "$1"; }

check_switch() {
    local res=$1/switch tmp=$WORK/out/expect-switch
    mkdir -p "$tmp"
    expect_true "the reboot came from update -S (shutdown ran)" "no reboot-at in the results" \
        test -f "$1/reboot-at"
    if [ -f "$1/reboot-at" ] && [ -f "$res/update-started" ]; then
        expect_true "the reboot came after the 3-second pause" \
            "update started at $(cat "$res/update-started"), reboot at $(cat "$1/reboot-at")" \
            awk -v a="$(cat "$res/update-started")" -v b="$(cat "$1/reboot-at")" \
            'BEGIN { d = b - a; exit !(d >= 3 && d < 15) }'
    fi
    expect_text "update -S 2: stdout" $'\tFilesys will switch to fs2 after reboot!\n' "$res/S.out"
    expect_text "update -S 2: stderr" "" "$res/S.err"
    # The release on trial is bank 2's kernel record (0x01060012); a switch records no counter.
    env_vars 3 | grep -v '^boot\(args\|cmd\)=' >"$tmp/vars"
    trial_switch_vars 1 2 1.6.0.18 >>"$tmp/vars"
    local dev flag
    for dev in mtd1 mtd2; do
        flag=8
        [ $dev = mtd2 ] && flag=9
        [ -f "$res/$dev" ] && "$BIN/rig_envtool" show "$res/$dev" >"$res/$dev.show"
        expect_file "$dev holds the switched boot arguments and the trial of bank 2, counter $flag" \
            <(expected_copy $flag <"$tmp/vars") "$res/$dev.show"
    done
}

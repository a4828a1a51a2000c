# update --confirm as qv_watchdog runs it on a real kernel: the environment holds release
# 1.7.0.73 of bank 1 on trial (switched to from bank 2, whose release was confirmed at security
# counter 5; the new one brings 7, recorded for release 1:1.7.0.73), and the machine runs bank 1. At the daemon's first liveness
# check (the watchdog scenario's daemon, confirm_after=1) one save ends the trial, records it as
# confirmed and raises the camera's counter; update --status before and after shows both states.

# The environment as the camera boots it: bootlimit kept from the earlier trial, the switching
# save's texts and trial variables at the end, and the boot that runs counted by the boot loader.
confirm_vars_before() {
    env_vars 3 | grep -v '^boot\(args\|cmd\)='
    echo "bootlimit=3"
    echo "bank2_security_counter=5"
    echo "bank2_counter_release=2:1.6.0.18"
    echo "trial_result=confirmed 2:1.6.0.18"
    echo "security_counter=5"
    trial_switch_vars 2 1 1.7.0.73 7 | grep -v '^bootlimit=' | sed 's/^bootcount=0$/bootcount=1/'
}

# After the confirmation: the trial's variables gone, bootlimit and the bank counters kept, the
# result and the camera's counter defined again, so at the end.
confirm_vars_after() {
    env_vars 3 | grep -v '^boot\(args\|cmd\)='
    echo "bootlimit=3"
    echo "bank2_security_counter=5"
    echo "bank2_counter_release=2:1.6.0.18"
    env_bank_texts 1
    echo "bank1_security_counter=7"
    echo "bank1_counter_release=1:1.7.0.73"
    echo "trial_result=confirmed 1:1.7.0.73"
    echo "security_counter=7"
}

prepare_confirm() {
    confirm_vars_before >"$1/vars"
    "$BIN/rig_envtool" make "$1/copy0.bin" 5 "$1/vars" 1
    "$BIN/rig_envtool" make "$1/copy1.bin" 7 "$1/vars" 2
}

# update --status of env_vars's banks: TRIAL, LAST_TRIAL, the counters of bank 1 and of the
# camera, and the flags of the two copies (copy 1 in use) vary.
confirm_status() {
    printf '{"running_bank": 1, "next_bank": 1, "switch_pending": false, "banks": ['
    printf '{"bank": 1, "kernel": {"name": "ker1", "version": "1.7.0.73", "size": 4194304, "date": "2021-03-15"}, '
    printf '"rootfs": {"name": "fs1", "version": "1.7.0.73", "size": 20971520, "date": "2021-03-15"}, "security_counter": %s}, ' "$3"
    printf '{"bank": 2, "kernel": {"name": "ker2", "version": "1.6.0.18", "size": 4063232, "date": "2020-12-31"}, '
    printf '"rootfs": {"name": "fs2", "version": "1.6.0.18", "size": 18874368, "date": "2020-12-31"}, "security_counter": 5}], '
    printf '"boot_loader": {"name": "uboot", "version": "1.7.0.73", "size": 393216, "date": "2021-03-15"}, '
    printf '"trial": %s, "last_trial": %s, "security_counter": %s, ' "$1" "$2" "$4"
    printf '"environment": {"default": false, "copies": [{"device": "/dev/mtd1", "crc_good": true, "flag": %s, "in_use": false, "failed": null}, ' "$5"
    printf '{"device": "/dev/mtd2", "crc_good": true, "flag": %s, "in_use": true, "failed": null}]}}\n' "$6"
}

check_confirm() {
    local res=$1/confirm wd=$1/watchdog tmp=$WORK/out/expect-confirm
    mkdir -p "$tmp"
    expect_text "update --status on trial: exit status 0" $'0\n' "$res/status-before.rc"
    expect_text "update --status on trial: stdout" "$(confirm_status \
        '{"bank": 1, "version": "1.7.0.73", "attempts": 1, "limit": 3}' \
        '{"outcome": "confirmed", "bank": 2, "version": "1.6.0.18"}' 7 5 5 7)"$'\n' "$res/status-before.out"
    expect_text "update --status on trial: stderr" "" "$res/status-before.err"

    # update's own line in the daemon's log, right before the daemon's notice of its success.
    expect_true "the daemon's log: update's confirmation, then the daemon's notice" \
        "$(grep -a -m3 -e 'confirm' "$wd/wd.out" 2>/dev/null | cat -A)" \
        sh -c "grep -a -A1 -x 'Release 1.7.0.73 in bank 1 confirmed' '$wd/wd.out' | tail -n +2 |
               grep -qE '^\[[^]]+ [0-9]+\] update --confirm done at check 1==func:confirm_when_due file:main line:[0-9]+\$'"

    # One save from counters 5 and 7.
    confirm_vars_after >"$tmp/vars"
    local dev flag
    for dev in mtd1 mtd2; do
        flag=8
        [ $dev = mtd2 ] && flag=9
        [ -f "$res/$dev" ] && "$BIN/rig_envtool" show "$res/$dev" >"$res/$dev.show"
        expect_file "$dev: the trial ended as confirmed 1:1.7.0.73, security_counter=7, counter $flag" \
            <(expected_copy $flag <"$tmp/vars") "$res/$dev.show"
        expect_true "the second half of $dev's erase unit is unchanged" \
            "bytes 0x40000-0x7ffff of $dev changed" "$BIN/rig_envtool" tail "$res/$dev" $((${dev#mtd}))
    done

    expect_text "update --status after the confirmation: exit status 0" $'0\n' "$res/status-after.rc"
    expect_text "update --status after the confirmation: stdout" "$(confirm_status null \
        '{"outcome": "confirmed", "bank": 1, "version": "1.7.0.73"}' 7 7 8 9)"$'\n' "$res/status-after.out"
    expect_text "update --status after the confirmation: stderr" "" "$res/status-after.err"
}

# The environment with the first erase block of env1 bad. A copy has no spare block on the
# reference board (no range set: the copy's two blocks), so copy 0 is a failed copy: env2 is the
# environment in use for every reading view, every save is refused with a line naming env1, an
# install and a switch are refused by the board check, and neither copy is touched.

prepare_env_bad() {
    env_units "$1"
    part_first_block 1 >"$1/env1-first-block"
    install_pack "$1"
}

check_env_bad() {
    local res=$1/env_bad data=$STAGE/rig/data/env_bad
    expect_text "real flash_erase over env1's bad block: exit status 0" $'0\n' "$res/flash_erase.rc"

    local refusal='Error: environment copy in env1 (/dev/mtd1) has too few good erase blocks in its range: nothing saved'
    expect_text "update -D 7: exit status 255" $'255\n' "$res/delay.rc"
    expect_text "update -D 7: stderr" "Too few good blocks within range
$refusal
Error: can't write fw_env to flash
update bootdelay faild.
" "$res/delay.err"
    expect_true "update -D 7: stdout is the usage text" "$(head -3 "$res/delay.out")" \
        grep -q '^Usage:$' "$res/delay.out"

    expect_text "update --show: exit status 0" $'0\n' "$res/show.rc"
    expect_true "update --show: env2's variables" "$(cat "$res/show.out")" grep -q '^bootdelay=3$' "$res/show.out"
    expect_text "update --show: stderr" $'Too few good blocks within range\n' "$res/show.err"

    expect_text "update --status: exit status 0" $'0\n' "$res/status.rc"
    expect_true "update --status: env2 in use, env1 a failed copy" "$(cat "$res/status.out")" grep -qF \
        '"copies": [{"device": "/dev/mtd1", "crc_good": null, "flag": null, "in_use": false, "failed": "has too few good erase blocks in its range"}, {"device": "/dev/mtd2", "crc_good": true, "flag": 7, "in_use": true, "failed": null}]}}' \
        "$res/status.out"

    expect_text "update --check: exit status 228" $'228\n' "$res/check.rc"
    expect_true "update --check: env1 named" "$(grep FAIL "$res/check.out")" grep -qxF \
        'FAIL  environment copy in env1: has too few good erase blocks in its range (stderr says why)' "$res/check.out"

    expect_text "update -u: exit status 224" $'224\n' "$res/install.rc"
    expect_text "update -u: stderr" "Too few good blocks within range
FAIL  environment copy in env1: has too few good erase blocks in its range (stderr says why)
FAIL  environment range of env1: 1 of 2 erase blocks bad, 2 needed
Error: the camera does not meet its board \"reference\" (update --check), nothing written
camera does not meet its board description!
" "$res/install.err"
    expect_text "update -S 2: exit status 224" $'224\n' "$res/switch.rc"

    expect_file "env2 is unchanged" "$data/copy1.bin" "$res/mtd2"
    expect_true "env1's good blocks are still erased" "something was written to env1" \
        cmp -s <(tail -c +$((RIG_BLOCK + 1)) "$res/mtd1") <(head -c $((3 * RIG_BLOCK)) /dev/zero | tr '\0' '\377')
}

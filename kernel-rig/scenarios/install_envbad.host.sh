# update -u from bank 1 with env1's third erase block bad (past the copy's two: the reference
# board sets no range, so the copy's place is its own two blocks and a bad block past them
# changes nothing). Both copies take the install's saves where they were; update --status names
# no failed copy, update --check meets the environment's requirements.

INSTALL_ENVBAD_BLOCK=2  # erase block index inside env1

install_envbad_bad_blocks() { echo $(($(part_first_block 1) + INSTALL_ENVBAD_BLOCK)); }

prepare_install_envbad() {
    env_units "$1" blank
    head -c 262144 "$1/copy0.bin" >"$1/copy0-only.bin"
    head -c 262144 "$1/copy1.bin" >"$1/copy1-only.bin"
    install_pack "$1"
}

check_install_envbad() {
    local res=$1/install_envbad tmp=$WORK/out/expect-install_envbad
    mkdir -p "$tmp"
    expect_true "the phase's bad block is env1's third ($(install_envbad_bad_blocks))" "PHASES: ${PHASES[*]}" \
        sh -c "echo '${PHASES[*]}' | grep -q 'install_envbad|$(install_envbad_bad_blocks)|'"
    expect_text "update -u: exit status 0" $'0\n' "$res/install.rc"
    grep -v -e '^libmtd: ' -e '^flash_erase: ' -e '^[[:space:]]' "$res/install.err" >"$tmp/install.err"
    expect_text "update -u: stderr" $'update success!\n' "$tmp/install.err"
    install_expect_env_copies "$res" "$tmp"
    expect_true "env1 past its copy is erased: nothing written there" "something was written past env1's copy" \
        cmp -s <(tail -c +$((2 * RIG_BLOCK + 1)) "$res/mtd1") <(head -c $((2 * RIG_BLOCK)) /dev/zero | tr '\0' '\377')

    expect_text "update --status: exit status 0" $'0\n' "$res/status.rc"
    expect_text "update --status: stderr" "" "$res/status.err"
    expect_true "update --status: the release on trial, both copies intact, none failed" "$(cat "$res/status.out")" \
        grep -qF '"trial": {"bank": 2, "version": "1.7.0.80", "attempts": 0, "limit": 3}, "last_trial": null, "security_counter": 0, "environment": {"default": false, "copies": [{"device": "/dev/mtd1", "crc_good": true, "flag": 16, "in_use": false, "failed": null}, {"device": "/dev/mtd2", "crc_good": true, "flag": 17, "in_use": true, "failed": null}]}}' \
        "$res/status.out"

    expect_text "update --check: exit status 0" $'0\n' "$res/check.rc"
    expect_true "update --check: env1's range holds its copy" "$(cat "$res/check.out")" grep -qxF \
        'ok    environment range of env1: 0 of 2 erase blocks bad, 2 needed' "$res/check.out"
    expect_true "update --check: the release on trial counts" "$(cat "$res/check.out")" grep -qxF \
        'ok    boot count: a release on trial, boot 0 of 3' "$res/check.out"
}

# update -u on a chip of another geometry than the rig's: nandsim's id bytes for 4096-byte pages,
# 128-byte OOB and 256 KiB erase blocks (the fourth id byte: page 1 KiB << 2, 16 OOB bytes per
# 512, block 64 KiB << 2), the same 128 MiB chip and the camera's partitions at the same sizes.
INSTALL_4K_ID=0x20,0xf1,0x00,0x26
INSTALL_4K_PAGE=4096
INSTALL_4K_BLOCK=262144

prepare_install_4k() {
    env_units "$1"
    install_pack "$1"
    echo "$INSTALL_4K_ID" >"$1/id"
    local parts="" b
    for b in $RIG_PART_BLOCKS; do parts="$parts,$((b * RIG_BLOCK / INSTALL_4K_BLOCK))"; done
    echo "${parts#,}" >"$1/parts"
}

# A component as this chip holds it: padded with 0xFF to whole 4096-byte pages.
install_4k_padded() {
    local size
    size=$(stat -c %s "$1")
    cat "$1"
    head -c $(((size + INSTALL_4K_PAGE - 1) / INSTALL_4K_PAGE * INSTALL_4K_PAGE - size)) /dev/zero | tr '\0' '\377'
}

check_install_4k() {
    local res=$1/install_4k data=$STAGE/rig/data/install_4k tmp=$WORK/out/expect-install_4k
    mkdir -p "$tmp"
    cat "$res/writesize" "$res/oobsize" "$res/erasesize" "$res/type" >"$tmp/geometry" 2>/dev/null
    expect_text "the kernel's geometry: page, OOB, erase block, NAND" $'4096\n128\n262144\nnand\n' "$tmp/geometry"
    expect_text "update -u: exit status 0" $'0\n' "$res/install.rc"
    grep -v -e '^libmtd: ' -e '^flash_erase: ' -e '^[[:space:]]' "$res/install.err" >"$tmp/install.err"
    expect_text "update -u: stderr" $'update success!\n' "$tmp/install.err"
    { printf '0\n'; head -c 254 /dev/zero; printf 'update success!\n'; head -c 240 /dev/zero; } >"$tmp/upfw.log"
    expect_file "the ResultLog holds 0 and \"update success!\"" "$tmp/upfw.log" "$res/upfw.log"
    local what comp dev
    for what in ker2:kernel:mtd4 fs2:rootfs:mtd6; do
        IFS=: read -r what comp dev <<<"$what"
        install_4k_padded "$data/$comp.bin" >"$tmp/$what.want"
        head -c "$(stat -c %s "$tmp/$what.want")" "$res/$dev" >"$tmp/$what.got"
        expect_file "$what holds the component in whole pages" "$tmp/$what.want" "$tmp/$what.got"
    done
    # The same saves as the install scenario's: the records and the trial of bank 2.
    install_expect_env_copies "$res" "$tmp"
}

# Signed images on a real kernel: with a public key in /etc/update/keys/, update -u refuses
# tampered copies of a signed image (a damaged component by its CRC-32, a changed header by the
# signature, both before the gate) without writing anything, then installs the image itself:
# its security counter is recorded for bank 2, and the camera's stays as it was until the
# release confirms itself, which it cannot here (the machine runs bank 1). The key pair is made
# afresh at every prepare.

SIGNED_COUNTER=7
SIGNED_CAMERA_COUNTER=3  # below the image's, which may install over it

# signed_flip IN OUT AT: a copy of IN with the lowest bit of byte AT flipped.
signed_flip() {
    cp "$1" "$2"
    printf "$(printf '\\x%02x' $(($(od -An -tu1 -j "$3" -N1 "$1") ^ 1)))" |
        dd of="$2" bs=1 seek="$3" conv=notrunc 2>/dev/null
}

prepare_signed() {
    local d=$1
    # The camera's state after its first gate: the identity stored and in both copies, so the
    # install's saves are the three of the run; and a counter of the camera's own.
    { env_vars 3; echo "chipinfo=$GATE_CODE"; echo "security_counter=$SIGNED_CAMERA_COUNTER"; } >"$d/vars"
    "$BIN/rig_envtool" make "$d/copy0.bin" 5 "$d/vars" 1
    "$BIN/rig_envtool" make "$d/copy1.bin" 7 "$d/vars" 2
    # What bank 2 held before: an erase or a write there changes it.
    install_data 262144 old >"$d/old.bin"
    { openssl ecparam -genkey -name prime256v1 -noout -out "$d/key.pem" &&
        openssl ec -in "$d/key.pem" -pubout -out "$d/pub.pem"; } 2>/dev/null ||
        die "signed: openssl could not make the test key pair"
    install_pack "$d" --sign "$d/key.pem" --security-counter $SIGNED_COUNTER
    # The root filesystem's entry (slot 3 of 80-byte entries) starts with its offset.
    local fs_at
    fs_at=$(od -An -tu4 -j 240 -N4 "$d/update.bin" | tr -d ' ')
    signed_flip "$d/update.bin" "$d/component.bin" $((fs_at + 1000))
    # The root filesystem's version, in the signed header.
    signed_flip "$d/update.bin" "$d/header.bin" 248
    rm "$d/key.pem"  # the camera holds public keys only
}

# signed_expect_refusal RES NAME WHAT STATUS CODE MESSAGE: refused with the code, nothing written.
signed_expect_refusal() {
    local res=$1 name=$2 what="update -u of $3" tmp=$WORK/out/expect-signed
    expect_text "$what: exit status $4" "$4"$'\n' "$res/$name.rc"
    gate_result_log "$tmp/$name.log" "$5" "$6"
    expect_file "$what: ResultLog holds $5 and the message" "$tmp/$name.log" "$res/$name.log"
    expect_file "$what: every partition as it was" "$res/before.sums" "$res/$name.sums"
    expect_true "$what: the tool file is not unpacked" "$(cat "$res/$name.tool" 2>/dev/null)" \
        grep -q 'No such file' "$res/$name.tool"
}

check_signed() {
    local res=$1/signed data=$STAGE/rig/data/signed tmp=$WORK/out/expect-signed
    mkdir -p "$tmp"
    expect_true "the sums before cover mtd0 to mtd10" "$(cat "$res/before.sums" 2>/dev/null)" \
        test "$(grep -c ' /dev/mtd' "$res/before.sums" 2>/dev/null)" = 11
    signed_expect_refusal "$res" component "a root filesystem byte flipped" 254 -2 "verify update firmware faild!"
    signed_expect_refusal "$res" header "a header byte flipped" 234 -22 "image signature not valid!"

    expect_true "update -l: the signature is valid here, counter $SIGNED_COUNTER" \
        "$(grep -A3 '^Signature' "$res/list.out" 2>/dev/null)" \
        sh -c "grep -qx 'counter = $SIGNED_COUNTER' '$res/list.out' && grep -qx 'signed  = valid' '$res/list.out'"

    expect_text "update -u of the signed image: exit status 0" $'0\n' "$res/install.rc"
    { printf '0\n'; head -c 254 /dev/zero; printf 'update success!\n'; head -c 240 /dev/zero; } >"$tmp/upfw.log"
    expect_file "the ResultLog holds 0 and \"update success!\"" "$tmp/upfw.log" "$res/install.log"
    local bank part dev comp
    for bank in ker2:mtd4:kernel fs2:mtd6:rootfs; do
        IFS=: read -r part dev comp <<<"$bank"
        install_padded "$data/$comp.bin" >"$tmp/$part.want"
        head -c "$(stat -c %s "$tmp/$part.want")" "$res/$dev" >"$tmp/$part.got" 2>/dev/null
        expect_file "$part holds the component" "$tmp/$part.want" "$tmp/$part.got"
    done
    # Four saves from counters 5 and 7 (bank 2 recorded empty before its first erase, the two
    # records, then the boot texts with the trial and bank 2's counter); the gate finds the
    # identity stored.
    install_vars $SIGNED_COUNTER "security_counter=$SIGNED_CAMERA_COUNTER" >"$tmp/vars"
    local flag
    for dev in mtd1 mtd2; do
        flag=14
        [ $dev = mtd2 ] && flag=15
        [ -f "$res/$dev" ] && "$BIN/rig_envtool" show "$res/$dev" >"$res/$dev.show"
        expected_copy $flag <"$tmp/vars" >"$tmp/$dev.want"
        expect_file "$dev: trial of bank 2 with bank2_security_counter=$SIGNED_COUNTER, the camera's still $SIGNED_CAMERA_COUNTER, counter $flag" \
            "$tmp/$dev.want" "$res/$dev.show"
    done
}

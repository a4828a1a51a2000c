#!/bin/sh
# What a build with embedded keys makes of its key files: P-256 public keys become the table of
# points, one entry each; a file that holds no such key stops the build and names the file.
# Usage: embedded_keys.sh SOURCE_DIR OPENSSL
set -u
src=$1
openssl=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

embed() {  # KEYS (|-separated): the script's exit status; its output in $work/out
    cmake -DKEYS="$1" -DOUT="$work/keys.inc" -DOPENSSL="$openssl" -P "$src/cmake/embed_keys.cmake" >"$work/out" 2>&1
}

$openssl ecparam -genkey -name prime256v1 -noout -out "$work/a.key" &&
    $openssl ec -in "$work/a.key" -pubout -out "$work/a.pem" 2>/dev/null &&
    $openssl ec -in "$work/a.key" -pubout -conv_form compressed -out "$work/compressed.pem" 2>/dev/null &&
    $openssl ecparam -genkey -name prime256v1 -noout -out "$work/b.key" &&
    $openssl ec -in "$work/b.key" -pubout -out "$work/b.pem" 2>/dev/null &&
    $openssl ecparam -genkey -name secp384r1 -noout -out "$work/p384.key" &&
    $openssl ec -in "$work/p384.key" -pubout -out "$work/p384.pem" 2>/dev/null || {
    echo "FAIL: openssl made no keys"
    exit 1
}
printf 'a note, no key\n' >"$work/note.pem"
tr -d '\n' <"$work/a.pem" | sed 's/-----END/\n-----END/' >"$work/damaged.pem"  # no line ends inside

# The point as a C initialiser: 0x04,0x.., ... (what the table holds for the key).
point() {
    $openssl pkey -pubin -in "$1" -outform DER 2>/dev/null | tail -c 65 | od -An -v -tx1 |
        tr -s ' \n' ' ' | sed 's/^ //; s/ $//; s/ /,0x/g; s/^/0x/'
}

if embed "$work/a.pem|$work/b.pem"; then
    [ "$(grep -c '^    {{0x04,' "$work/keys.inc")" = 2 ] || fail "two keys do not give two entries"
    for k in a b; do
        grep -q "{{$(point "$work/$k.pem")," "$work/keys.inc" || fail "key $k's point is not in the table"
    done
else
    fail "two P-256 public keys refused: $(cat "$work/out")"
fi

# FILE|WHAT IT IS
for entry in "p384.pem|a P-384 key" "compressed.pem|a compressed point" "a.key|a private key" \
    "note.pem|no PEM" "damaged.pem|a PEM without line ends" "missing.pem|no file"; do
    file=$work/${entry%%|*}
    rm -f "$work/keys.inc"
    if embed "$work/a.pem|$file"; then
        fail "${entry#*|} embedded"
    elif ! tr -s ' \n' '  ' <"$work/out" | grep -q "embedded key $file: holds no P-256 public key"; then
        fail "${entry#*|} refused without naming the file: $(cat "$work/out")"
    fi
    [ ! -e "$work/keys.inc" ] || fail "${entry#*|}: a table was written all the same"
done
[ -z "$(find "$work" -name '*.der*')" ] || fail "the script left files behind"

[ $failed = 0 ] && echo "embedded keys: P-256 public keys are embedded, every other file stops the build"
exit $failed

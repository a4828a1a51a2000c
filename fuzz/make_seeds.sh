#!/bin/bash
# Writes the seed inputs of the fuzz targets into fuzz/corpus/ from the images and environments
# the tests use: a factory camera's environment and UpgradeImages packed by mkupgrade.
# Regression inputs (regress-*) are kept as they are. Usage: make_seeds.sh BUILD_BIN_DIR
set -euo pipefail
bin=$(realpath "${1:-$(dirname "$0")/../build/bin}")
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
c=corpus

# Component contents: deterministic, so the seeds do not change from run to run.
bytes() { python3 -c "import sys; sys.stdout.buffer.write(bytes((i * $2 + 7) % 251 for i in range($1)))"; }
bytes 3000 3 >"$work/ker"; bytes 5000 5 >"$work/fs"; bytes 300 11 >"$work/cmd"; bytes 200 13 >"$work/tool"
bytes 1000 17 >"$work/bld"
# image inputs: a camera state byte and two fault bytes, then the image (see image.cpp).
mk() { "$bin/mkupgrade" --date 2026-01-02 "$@" >/dev/null; }
img() {  # name state fault nth image-file
    { printf "\\x$(printf %02x "$2")\\x$(printf %02x "$3")\\x$(printf %02x "$4")"; cat "$5"; } >"$c/image/seed-$1"
}
for v in ker-fs:1.7.0.80 too-old:1.7.0.60; do
    mk --version "${v#*:}" -o "$work/${v%%:*}" ker="$work/ker" fs="$work/fs"
done
mk --version 1.7.0.80 -o "$work/all-but-bld" cmd="$work/cmd" ker="$work/ker" fs="$work/fs" tool="$work/tool"
mk --version 1.7.0.80 -o "$work/bld" bld="$work/bld@1.7.0.80" ker="$work/ker" fs="$work/fs"
mk --version 1.7.0.80 --ai-mask 0x3 -o "$work/ai-mask" ker="$work/ker" fs="$work/fs"
mk --version 1.7.0.80 -o "$work/fs-only" fs="$work/fs"
cp "$work/ker-fs" "$work/bad-crc"
printf '\x55' | dd of="$work/bad-crc" bs=1 seek=3000 conv=notrunc status=none
head -c 4000 "$work/ker-fs" >"$work/cut"
for name in ker-fs all-but-bld bld too-old ai-mask fs-only bad-crc cut; do
    img "$name" 0 0 0 "$work/$name"
done
# Boot texts and running bank: 1 bank 2 runs, 2 and 3 an address in bootargs, 4 NFS, 5 the
# command line names the other bank, 6 no bootcmd, 7 no /proc/cmdline; 8 a file for the tool's
# folder.
for state in 1 2 3 4 5 6 7; do
    img "boot-$state" "$state" 0 0 "$work/ker-fs"
done
img tool-folder-file 8 0 0 "$work/all-but-bld"
# Faults (call + 8 x path, see image.cpp): the image's third read, the new bank's first erase
# and page writes, each environment copy's first write, the tool's new file.
img fault-image-read 0 1 2 "$work/ker-fs"
img fault-fs2-erase 0 $((9 * 8 + 7)) 0 "$work/ker-fs"
img fault-fs2-write 0 $((9 * 8 + 4)) 0 "$work/ker-fs"
img fault-ker2-write-later 0 $((7 * 8 + 4)) 0x81 "$work/ker-fs"
img fault-env1-write 0 $((4 * 8 + 2)) 0 "$work/ker-fs"
img fault-env2-write 0 $((5 * 8 + 2)) 0 "$work/ker-fs"
img fault-tool-write 0 $((2 * 8 + 2)) 0 "$work/all-but-bld"

# Signed images, for a camera holding keys/seed.pem (state bit 4). Each run makes a new seed key
# pair: its public half is kept in keys/, its private half goes with $work, and the signed seeds
# change with it.
openssl ecparam -genkey -name prime256v1 -noout -out "$work/seed.key"
openssl ec -in "$work/seed.key" -pubout -out keys/seed.pem 2>/dev/null
openssl ecparam -genkey -name prime256v1 -noout -out "$work/other.key"
openssl ec -in "$work/other.key" -pubout -out "$work/other.pem" 2>/dev/null
mk --sign "$work/seed.key" --version 1.7.0.80 -o "$work/signed-ker-fs" ker="$work/ker" fs="$work/fs"
mk --sign "$work/seed.key" --security-counter 7 --version 1.7.0.80 -o "$work/signed-all-but-bld" \
    cmd="$work/cmd" ker="$work/ker" fs="$work/fs" tool="$work/tool"
mk --sign "$work/seed.key" --security-counter 2 --version 1.7.0.80 -o "$work/signed-bld" \
    bld="$work/bld@1.7.0.80" ker="$work/ker" fs="$work/fs"
mk --sign "$work/other.key" --version 1.7.0.80 -o "$work/signed-other-key" ker="$work/ker" fs="$work/fs"
# The signature's first byte changed (manifest at 488, its signature 216 bytes into it).
cp "$work/signed-ker-fs" "$work/signed-bad-signature"
python3 - "$work/signed-bad-signature" <<'PY'
import sys
with open(sys.argv[1], 'r+b') as f:
    f.seek(488 + 216); b = f.read(1); f.seek(488 + 216); f.write(bytes([b[0] ^ 1]))
PY
cp "$work/ker-fs" "$work/unsigned"
for name in signed-ker-fs signed-all-but-bld signed-bld signed-other-key signed-bad-signature unsigned; do
    img "key-$name" 16 0 0 "$work/$name"
done
img key-signed-bank2 17 0 0 "$work/signed-ker-fs"
img key-signed-fs2-write 16 $((9 * 8 + 4)) 0 "$work/signed-ker-fs"
img key-signed-tool-write 16 $((2 * 8 + 2)) 0 "$work/signed-all-but-bld"

# keys: key files for a camera that checks the signed ker-fs image above (see keys.cpp).
cp keys/seed.pem "$c/keys/seed-seed-key"
cp "$work/other.pem" "$c/keys/seed-other-key"
printf '%s' "$(cat keys/seed.pem)" >"$c/keys/seed-no-last-newline"
head -c 100 keys/seed.pem >"$c/keys/seed-cut"
openssl ec -in "$work/other.key" -pubout -conv_form compressed -out "$c/keys/seed-compressed" 2>/dev/null
openssl ecparam -genkey -name secp384r1 -noout | openssl ec -pubout -out "$c/keys/seed-p384" 2>/dev/null
bytes 180 29 >"$c/keys/seed-garbage"
{ cat keys/seed.pem; bytes 4000 31; } >"$c/keys/seed-past-limit"  # more than the camera reads

# The factory camera's environment, copies as on flash (data area up to its terminator).
"$bin/camsim" init "$work/cam" --small >/dev/null
env_area() {  # device file: the copy's first bytes up to the end of the variable list
    python3 - "$1" <<'PY'
import sys
d = open(sys.argv[1], 'rb').read(0x40000)
end = d.find(b'\0\0', 5)
sys.stdout.buffer.write(d[:end + 2])
PY
}
env_area "$work/cam/dev/mtd1" >"$work/copy0"
env_area "$work/cam/dev/mtd2" >"$work/copy1"
# env inputs: two flag bytes, then copy 0, copy 1, a name and a value (see env.cpp).
for action in 0 1 2 3 4 5 6 7; do
    { printf "\\x06\\x0$action"; cat "$work/copy0"; printf '\n----\n'; cat "$work/copy1"
      printf '\n----\nbootdelay\n----\n3'; } >"$c/env/seed-factory-$action"
done
{ printf '\x07\x00'; cat "$work/copy0"; printf '\n----\n'; cat "$work/copy1"; } >"$c/env/seed-nor"
{ printf '\x07\x03'; cat "$work/copy0"; printf '\n----\n'; cat "$work/copy1"; printf '\n----\nsn\n----\nQV1'; } \
    >"$c/env/seed-nor-define"
{ printf '\x16\x03'; cat "$work/copy0"; printf '\n----\n'; cat "$work/copy1"; printf '\n----\nsn\n----\nQV2'; } \
    >"$c/env/seed-bad-unit-define"
{ printf '\x06\x03'; cat "$work/copy0"; printf '\n----\n'; printf '\0\0\0\0\0'; printf '\n----\nsn\n----\nQV123'; } \
    >"$c/env/seed-one-copy"
# A definition while one call on an environment device fails (action byte: fault << 3 | 3; see
# fault_line in env.cpp): env2's first write and first erase (the copy that is not in use), env1's
# first write (the copy in use).
for fault in env2-write:5b env2-erase:73 env1-write:1b; do
    { printf "\\x06\\x${fault#*:}"; cat "$work/copy0"; printf '\n----\n'; cat "$work/copy1"
      printf '\n----\nsn\n----\nQV9'; } >"$c/env/seed-fault-${fault%%:*}"
done
{ printf '\x06\x04'; cat "$work/copy0"; printf '\n----\n'; cat "$work/copy1"
  printf '\n----\nname:ker2\tver:0x01070050\tsize:4096\tdate:0x07ea0102 '; } >"$c/env/seed-record"

# mtd: the factory /proc/mtd.
cp "$work/cam/proc/mtd" "$c/mtd/seed-factory"

# gate: fs version bytes and AI mask, EEPROM, chipinfo, fs1 record, sensor, codec, MDIO word.
gate() {  # name version-hex eeprom chipinfo record sensor codec mdio
    { python3 -c "import struct,sys; sys.stdout.buffer.write(struct.pack('<III', $2, 0, 0))"
      for part in "${@:3}"; do printf '\n----\n%s' "$part"; done; } >"$c/gate/seed-$1"
}
eeprom=$(head -c 64 "$work/cam/dev/i2c-3" | tr -d '\0')
gate factory 0x01070050 "$eeprom" "" "-" imx327 codec_internal 0x001c
gate chipinfo 0x01070050 "$eeprom" QVZ27R0807TA502G0100P77770001000 "-" imx415 codec_external_8822 0x0000
gate board 0x01070041 "" QVZ27R0K07TA502G0100P7777000010 "name:fs1	ver:0x01070049	size:4096	date:0x07e5030f " imx334 codec_internal busy
gate old 0x0107003a "$eeprom" "" "-" imx385_lvds codec_internal nomap

# watchdog: pid file, /proc/uptime, watchdog.conf.
wd() { printf '%s\n----\n%s\n----\n%s' "$2" "$3" "$4" >"$c/watchdog/seed-$1"; }
wd alive "321" "90061.57 1234.00" "watchdog=yes"
wd off " 0321" "59.99 0.50" "# watchdog
watchdog = no"
wd dead "4567" "31536000.10 5.00" ""
wd confirm "321" "120.50 3.00" "confirm_after=5
  confirm_after=0007  
confirm_after = 7
confirm_after=99999"
printf '321\n----\n5.00 1.00\n' >"$c/watchdog/seed-no-conf"
printf '321' >"$c/watchdog/seed-pid-only"

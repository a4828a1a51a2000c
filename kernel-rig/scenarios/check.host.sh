# update --check on the real kernel: what the sysfs of nandsim's partitions and the rig's layout
# give the board check, line by line (scenarios/check.vm.sh).

prepare_check() { env_units "$1"; }

# The check's lines for the rig's chip: every partition on 2048-byte pages with a 64-byte spare
# area in 128 KiB blocks, the environment where the reference board's boot loader has it, and
# SHA-256 by the kernel's driver DRIVER.
check_expected() {
    local nand="NAND 2048-byte pages, 64-byte spare, 131072-byte blocks"
    local env="NAND, 131072-byte blocks, 524288 bytes"
    local layout="copy 0x40000 at 0x0, range 0x40000"
    cat <<EXPECTED
Board check of this camera against the board "reference"
ok    partition uboot: /dev/mtd0, $nand
ok    partition env1: /dev/mtd1, $env
ok    environment layout in env1: $layout
ok    environment copy in env1: at 0x100000 on the chip, the boot loader's 0x100000
ok    partition env2: /dev/mtd2, $env
ok    environment layout in env2: $layout
ok    environment copy in env2: at 0x180000 on the chip, the boot loader's 0x180000
ok    partition ker1: /dev/mtd3, $nand
ok    partition ker2: /dev/mtd4, $nand
ok    partition fs1: /dev/mtd5, $nand
ok    partition fs2: /dev/mtd6, $nand
ok    partition cfg: /dev/mtd7
ok    partition oem: /dev/mtd8
ok    partition rsd: /dev/mtd9
ok    partition lorawanns: /dev/mtd10
ok    environment copy in env1: CRC good, flag 5
ok    environment range of env1: 0 of 2 erase blocks bad, 2 needed
ok    environment copy in env2: CRC good, flag 7, in use
ok    environment range of env2: 0 of 2 erase blocks bad, 2 needed
ok    bootargs: names the root filesystem of bank 1
ok    bootcmd: names the kernel of bank 1
ok    bootargs and bootcmd: the same bank
ok    record uboot: in the environment
ok    record ker1: in the environment
ok    record fs1: in the environment
ok    environment room: $(check_room) bytes free, an install's trial adds up to $(check_trial_room)
ok    /proc/cmdline: bank 1 runs
ok    boot count: no release on trial
ok    /mnt/nand: a writable folder
ok    /dev/shm: a writable folder
ok    keys: no /etc/update/keys, unsigned images install
ok    SHA-256 by the kernel's $1 (AF_ALG)
EXPECTED
}

# The free bytes of env_vars 3's environment (a 0x40000-byte copy: 262139 bytes of data area,
# each variable and its NUL, the terminating NUL) and what an install's trial adds at most: its
# variables with the bank's counter record, both old boot texts, two records at their longest,
# the digits, altbootcmd's 256.
check_room() { env_vars 3 | awk '{ used += length($0) + 1 } END { print 262139 - used - 1 }'; }
check_trial_room() { env_vars 3 | awk '/^boot(args|cmd)=/ { n += length($0) - index($0, "=") } END { print 711 + n }'; }

check_check() {
    local res=$1/check data=$STAGE/rig/data/check driver
    driver=$(sed 's/ (priority .*//' "$1/sha256" 2>/dev/null)
    expect_text "the kernel's sysfs gives env1's and env2's offsets on the chip" $'1048576\n1572864\n' "$res/offsets"
    expect_run "update --check: every requirement met" "$res" good 0 "$(check_expected "$driver"; echo "All requirements met.")"$'\n' ""
    # cfg renamed: fs2 named twice fails, cfg missing is allowed.
    expect_run "update --check with fs2 named twice" "$res" twice 228 \
        "$(check_expected "$driver" | sed 's|^ok    partition fs2: .*|FAIL  partition fs2: named twice in /proc/mtd|
                                  s|^ok    partition cfg: .*|ok    partition cfg: not in /proc/mtd (not needed)|'
           echo "1 requirement not met.")"$'\n' ""
    expect_file "update --check writes nothing to env1" "$data/copy0.bin" "$res/mtd1"
    expect_file "update --check writes nothing to env2" "$data/copy1.bin" "$res/mtd2"
}

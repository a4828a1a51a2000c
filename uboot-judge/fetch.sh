# U-Boot's source and the judge's builds. Sourced by scripts/uboot-judge.sh.

UBOOT_VERSION=2025.01
UBOOT_TARBALL=u-boot_$UBOOT_VERSION.orig.tar.bz2
UBOOT_SHA256=cdef7d507c93f1bbd9f015ea9bc21fa074268481405501945abc6f854d5b686f
UBOOT_SRC=$WORK/u-boot-$UBOOT_VERSION

# One row a build: NAME|PARSER|its configuration lines over base_defconfig, separated by `;`.
# The parsers are built one a binary: switching with `cli set` ends the command list it runs
# in, so it cannot come before the boot U-Boot counts.
BUILDS=(
    "hush-old|old|CONFIG_HUSH_PARSER=y;CONFIG_HUSH_OLD_PARSER=y;# CONFIG_HUSH_MODERN_PARSER is not set"
    "hush-modern|modern|CONFIG_HUSH_PARSER=y;# CONFIG_HUSH_OLD_PARSER is not set;CONFIG_HUSH_MODERN_PARSER=y"
    "simple|simple|# CONFIG_HUSH_PARSER is not set"
    "board|old|CONFIG_HUSH_PARSER=y;CONFIG_HUSH_OLD_PARSER=y;# CONFIG_HUSH_MODERN_PARSER is not set;CONFIG_SYS_CBSIZE=256;CONFIG_SYS_MAXARGS=16"
)

# Each build again with a range (CONFIG_ENV_RANGE) of the whole 512 KiB partition, for the
# scenarios named range-*: a copy of 256 KiB then passes over up to two bad erase blocks.
RANGE_LINE="CONFIG_ENV_RANGE=0x80000"

# Debian's source package of trixie, through an apt state of the judge's own (the host's lists
# stay as they are); only the upstream tarball is used, checked against its SHA-256. U-Boot's
# own environment tools (tools/env/) are never unpacked.
uboot_fetch() {
    # U-Boot's build, and `script` (bsdutils), which gives it a terminal at every boot.
    bash "$ROOT/scripts/install-deps.sh" bison flex bc make gcc python3 swig python3-dev libssl-dev \
        libgnutls28-dev uuid-dev bsdutils
    [ -f "$UBOOT_SRC/.judge-ready" ] && return 0
    local apt=$WORK/fetch/apt dl=$WORK/fetch/dl
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$dl"
    if ! echo "$UBOOT_SHA256  $dl/$UBOOT_TARBALL" | sha256sum -c --status 2>/dev/null; then
        echo "judge: fetching U-Boot $UBOOT_VERSION's source from Debian (trixie)"
        echo "deb-src http://deb.debian.org/debian trixie main" >"$apt/sources.list"
        touch "$apt/status"
        # The rig's apt with a state of its own (kernel-rig/lib/host.sh), with this source list only.
        local opts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null) host
        host=$(dpkg --print-architecture)
        apt_in "$apt" "$host" apt-get "${opts[@]}" update -qq >"$WORK/fetch/log" 2>&1 || true
        # The package's other files may be missing from a mirror: the tarball is all it takes.
        (cd "$dl" && apt_in "$apt" "$host" apt-get "${opts[@]}" source --download-only -q "u-boot=$(
            apt_in "$apt" "$host" apt-cache "${opts[@]}" showsrc u-boot |
                awk '/^Version: 2025\.01/ { print $2; exit }')" >>"$WORK/fetch/log" 2>&1) || true
        echo "$UBOOT_SHA256  $dl/$UBOOT_TARBALL" | sha256sum -c --status || {
            echo "judge: U-Boot's tarball is missing or not the one expected (build-uboot/fetch/log)" >&2
            return 1
        }
    fi
    rm -rf "$UBOOT_SRC"
    tar -xjf "$dl/$UBOOT_TARBALL" -C "$WORK" --exclude="u-boot-$UBOOT_VERSION/tools/env"
    [ ! -e "$UBOOT_SRC/tools/env" ] || { echo "judge: tools/env unpacked" >&2; return 1; }
    # The sandbox board keeps its environment nowhere whatever the configuration says ("Select
    # Environment on NAND: priority not found"); renaming its own choice leaves U-Boot's generic
    # one, which takes the configured locations: NAND.
    printf '\n# The judge: the generic environment locations, not the board'"'"'s own.\nCFLAGS_sandbox.o += -Denv_get_location=sandbox_board_env_location\n' \
        >>"$UBOOT_SRC/board/sandbox/Makefile"
    touch "$UBOOT_SRC/.judge-ready"
}

# Builds each row of BUILDS into build-uboot/builds/NAME once for its configuration: the first
# from scratch, the others from a copy of it, so that only what their lines change is compiled.
uboot_build_all() {
    local first="" b name parser lines rows=()
    for b in "${BUILDS[@]}"; do
        IFS='|' read -r name parser lines <<<"$b"
        rows+=("$b" "$name-range|$parser|$lines;$RANGE_LINE")
    done
    mkdir -p "$WORK/builds"
    for b in "${rows[@]}"; do
        IFS='|' read -r name parser lines <<<"$b"
        local dir=$WORK/builds/$name config
        config=$(cat "$JUDGE/base_defconfig"; tr ';' '\n' <<<"$lines")
        if [ -x "$dir/u-boot" ] && [ "$(cat "$dir/judge.config" 2>/dev/null)" = "$config" ]; then
            first=${first:-$dir}
            continue
        fi
        local start=$SECONDS
        if [ ! -d "$dir" ] && [ -n "$first" ]; then
            cp -a "$first" "$dir"
        fi
        echo "judge: building U-Boot $name"
        printf '%s\n' "$config" >"$UBOOT_SRC/configs/judge_${name//-/_}_defconfig"
        rm -f "$dir/judge.config"
        (cd "$UBOOT_SRC" && make -s O="$dir" NO_SDL=1 "judge_${name//-/_}_defconfig" &&
            make -s O="$dir" NO_SDL=1 -j"$(nproc)") </dev/null >"$WORK/build-$name.log" 2>&1 || {
            tail -20 "$WORK/build-$name.log" >&2
            echo "judge: the build $name failed (build-uboot/build-$name.log)" >&2
            return 1
        }
        printf '%s\n' "$config" >"$dir/judge.config"
        echo "judge: built $name in $((SECONDS - start)) s"
        first=${first:-$dir}
    done
    JUDGE_DTB=$WORK/camera.dtb
    "$first/scripts/dtc/dtc" -q -I dts -O dtb -o "$JUDGE_DTB" "$JUDGE/camera.dts"
}

#!/bin/sh
# The polling loop of the README's "Progress for a web page", run as written against the
# simulated camera: it reports the failure of a run refused at its options (over the stale
# "100 done 0" of the run before), and the end of one that succeeds.
# Usage: readme_progress.sh SOURCE_DIR BIN_DIR
set -u
src=$1
bin=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The section's last indented block that starts with "rm -f": the loop.
awk '/^## /{in_section = $0 == "## Progress for a web page"; next}
     in_section && /^    rm -f/{block = ""; taking = 1}
     in_section && taking && /^    /{block = block substr($0, 5) "\n"; next}
     in_section && taking {taking = 0}
     END {printf "%s", block}' "$src/README.md" >"$work/loop.sh"
grep -q "update -u" "$work/loop.sh" || { echo "FAIL: no polling loop in the README"; cat "$work/loop.sh"; exit 1; }
# The simulated camera keeps absolute paths under its root; the shell reads the host's. Both
# see the same files by relative names.
sed -i 's|/tmp/update\.|update.|g' "$work/loop.sh"

cd "$work" || exit 1
"$bin/camsim" init cam --small >/dev/null || { echo "FAIL: camsim init"; exit 1; }
mkdir bin
# The run's extra arguments come from EXTRA, so the README's command line stays as written.
printf '#!/bin/sh\nCAMSIM_ROOT=%s/cam exec %s/update-sim "$@" $EXTRA\n' "$work" "$bin" >bin/update
chmod +x bin/update

status=0
check() {  # NAME PATTERN_OF_THE_END EXTRA
    printf '100 done 0\n' >update.progress  # the last run's
    out=$(EXTRA=$3 PATH="$work/bin:$PATH" timeout 60 sh loop.sh 2>/dev/null)
    case $out in
    $2) ;;
    *) echo "FAIL: $1: the loop ended with: $out"; status=1 ;;
    esac
}
check "refused at its options" "*\[*\]   0% failed -1* failed: exit status 255" "--delay 300"
printf 'k%.0s' $(seq 5000) >ker
printf 'f%.0s' $(seq 9000) >fs
"$bin/mkupgrade" --version 1.7.0.80 ker=ker fs=fs -o cam/dev/shm/updateFM.bin >/dev/null ||
    { echo "FAIL: mkupgrade"; exit 1; }
check "an install" "*\[#*#\] 100% done 0* done" ""
exit $status

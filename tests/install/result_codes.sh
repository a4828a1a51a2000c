#!/bin/sh
# update(8) and update/result_codes.h name the same codes: every run code under EXIT STATUS, as
# "(code -N)" in the item of its exit status; every job bit and job code as an item of RESULT LOG.
# A code in the page's lists that the header lacks fails as well.
# Usage: result_codes.sh SOURCE_DIR
set -u
src=$1
header=$src/update/result_codes.h
page=$src/update/update.8
[ -r "$header" ] && [ -r "$page" ] || { echo "FAIL: cannot read $header or $page"; exit 1; }

# "ENUM VALUE NAME" for every constant, values in decimal.
constants=$(awk '
    function number(t,   v, i, d) {
        if (t !~ /^-?0[xX]/)
            return t + 0
        v = 0
        for (i = index(t, "x") + 1; i <= length(t); i++) {
            d = index("0123456789abcdef", tolower(substr(t, i, 1))) - 1
            v = v * 16 + d
        }
        return substr(t, 1, 1) == "-" ? -v : v
    }
    /^enum [A-Za-z_]+/ { name = $2; sub(/[^A-Za-z_].*/, "", name); next }
    /^};/ { name = ""; next }
    name != "" && /^[ \t]*[A-Z_][A-Z0-9_]*[ \t]*=[ \t]*-?(0[xX][0-9A-Fa-f]+|[0-9]+)[ \t]*(,|\/\/|$)/ {
        line = $0
        sub(/\/\/.*/, "", line)
        gsub(/[ \t,]/, "", line)
        split(line, kv, "=")
        print name, number(kv[2]), kv[1]
    }' "$header")

# "SECTION|TAGS|CODES" for every item of the top lists of EXIT STATUS and RESULT LOG: TAGS the
# item's numbers (a hexadecimal one in decimal after an x, a word after a ?), CODES the
# "code N" its text names.
items=$(awk '
    function number(t,   v, i) {
        if (t !~ /^0[xX]/)
            return t + 0
        v = 0
        for (i = 3; i <= length(t); i++)
            v = v * 16 + index("0123456789abcdef", tolower(substr(t, i, 1))) - 1
        return v
    }
    function flush(   tags, n, i, codes, text, c) {
        if (!open)
            return
        tags = ""
        n = split(tag, parts, /, */)
        for (i = 1; i <= n; i++) {
            if (parts[i] ~ /^0[xX][0-9A-Fa-f]+$/)
                tags = tags " x" number(parts[i])
            else if (parts[i] ~ /^[0-9]+$/)
                tags = tags " " parts[i]
            else
                tags = tags " ?" parts[i]
        }
        codes = ""
        text = body
        while (match(text, /code (\\-)?[0-9]+/)) {
            c = substr(text, RSTART + 5, RLENGTH - 5)
            sub(/^\\/, "", c)
            codes = codes " " c
            text = substr(text, RSTART + RLENGTH)
        }
        print section "|" tags "|" codes
        open = 0
    }
    /^\.Sh / { flush(); section = substr($0, 5); depth = 0; next }
    section != "EXIT STATUS" && section != "RESULT LOG" { next }
    /^\.Bl / { depth++; next }
    /^\.El/ { flush(); depth--; next }
    depth == 1 && /^\.It / { flush(); tag = substr($0, 5); body = ""; open = 1; next }
    open { body = body " " $0 }
    END { flush() }' "$page")

failed=0
fail() { echo "FAIL: $*"; failed=1; }

for enum in UpdateCode JobBit JobCode; do
    echo "$constants" | grep -q "^$enum " || fail "no constant of enum $enum read from $header"
done
echo "$items" | grep -q '^EXIT STATUS|' || fail "no list items read from EXIT STATUS of $page"
echo "$items" | grep -q '^RESULT LOG|' || fail "no list items read from RESULT LOG of $page"

# Every constant in its section, with its exit status.
while read -r enum value name; do
    [ -n "$enum" ] || continue
    case $enum in
    UpdateCode)
        status=$(( (value % 256 + 256) % 256 ))
        echo "$items" | awk -F'|' -v s=" $status " -v c=" $value " '
            $1 == "EXIT STATUS" && index($2 " ", s) && index($3 " ", c) { found = 1 }
            END { exit !found }' ||
            fail "$name ($value) is not listed under EXIT STATUS as code $value with exit status $status" ;;
    JobBit)
        echo "$items" | awk -F'|' -v t=" x$value " '$1 == "RESULT LOG" && index($2 " ", t) { found = 1 }
            END { exit !found }' ||
            fail "$name ($(printf '0x%x' "$value")) is not a bit listed under RESULT LOG" ;;
    JobCode)
        echo "$items" | awk -F'|' -v t=" $value " '$1 == "RESULT LOG" && index($2 " ", t) { found = 1 }
            END { exit !found }' ||
            fail "$name ($value) is not a job code listed under RESULT LOG" ;;
    esac
done <<EOF
$constants
EOF

# Every code the lists name exists in the header, under the exit status it gives.
has() { echo "$constants" | grep -q "^$1 $2 "; }
while IFS='|' read -r section tags codes; do
    [ -n "$section" ] || continue
    case $section in
    "EXIT STATUS")
        for code in $codes; do
            has UpdateCode "$code" || fail "EXIT STATUS names code $code, which result_codes.h lacks"
            status=$(( (code % 256 + 256) % 256 ))
            case " $tags " in
            *" $status "*) ;;
            *) fail "EXIT STATUS lists code $code under$tags, not under its exit status $status" ;;
            esac
        done
        for tag in $tags; do
            case $tag in
            \?*) [ -z "$codes" ] || fail "EXIT STATUS item ${tag#?} is no exit status but names codes$codes" ;;
            *)
                matched=0
                for code in $codes; do
                    [ $(( (code % 256 + 256) % 256 )) = "$tag" ] && matched=1
                done
                [ $matched = 1 ] || fail "EXIT STATUS lists status $tag without the code it comes from" ;;
            esac
        done ;;
    "RESULT LOG")
        for tag in $tags; do
            case $tag in
            x*) has JobBit "${tag#x}" || fail "RESULT LOG lists bit $(printf '0x%x' "${tag#x}"), which JobBit lacks" ;;
            \?*) fail "RESULT LOG lists \"${tag#?}\", no job bit or job code" ;;
            *) has JobCode "$tag" || fail "RESULT LOG lists job code $tag, which JobCode lacks" ;;
            esac
        done ;;
    esac
done <<EOF
$items
EOF

[ $failed = 0 ] && echo "update(8) lists every result code of update/result_codes.h, and no other"
exit $failed

#!/bin/sh
# The installed manual pages lint clean with mandoc and render with man, without a complaint,
# with the sections a reader looks for.
# Usage: manual_pages.sh BUILD_DIR
set -u
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
DESTDIR=$work cmake --install "$build" --prefix /usr --component man >/dev/null || exit 1
failed=0
# PAGE|SECTIONS OF ITS OWN
for entry in "man8/update.8|FILES|RESULT LOG" "man8/qv_watchdog.8|FILES|SIGNALS" "man1/mkupgrade.1|ENVIRONMENT"; do
    page=${entry%%|*}
    own=${entry#*|}
    file=$work/usr/share/man/$page
    lint=$(mandoc -T lint -W warning "$file" 2>&1)
    if [ $? != 0 ] || [ -n "$lint" ]; then
        echo "FAIL $page: mandoc -T lint"
        echo "$lint"
        failed=1
    fi
    MANWIDTH=80 MANPAGER=cat man -l "$file" >"$work/out" 2>"$work/err"
    rc=$?
    if [ $rc != 0 ] || [ -s "$work/err" ]; then
        echo "FAIL $page: man -l gave status $rc"
        cat "$work/err"
        failed=1
    fi
    sections="NAME|SYNOPSIS|DESCRIPTION|$own|EXIT STATUS|EXAMPLES|SEE ALSO"
    IFS='|'
    set -- $sections
    unset IFS
    for section in "$@"; do
        if ! grep -qx "$section" "$work/out"; then
            echo "FAIL $page: no $section section in what man -l renders"
            failed=1
        fi
    done
done
[ $failed = 0 ] && echo "manual pages lint clean and render"
exit $failed

#!/bin/sh
# wm-matrix.sh - the desktop checks under every window manager people use.
#
# Runs the end-to-end tests a user of any desktop depends on (the picture,
# on top of an active terminal without taking its keyboard, every
# workspace, the menu's Poll now, the settings dialog taking the keyboard,
# Close saving, a dialog destroyed from outside) once per window manager,
# each on a private X display of its own (scripts/with-x.sh), side by side,
# then prints the matrix: one row per check, one column per window
# manager.  Needs the private POP3 server (run under scripts/dovecot.sh)
# and the packages of scripts/install-deps.sh.
#
#   scripts/dovecot.sh run 3 -- scripts/wm-matrix.sh build
#
# XMEL_WMS (default "openbox xfwm4 fluxbox icewm i3 awesome bspwm
# herbstluftwm fvwm3 jwm sway") picks the
# window managers; sway runs headless with XWayland (scripts/with-sway.sh,
# as root).  Exit status 0 when every cell passed.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$here/$build ;; esac
wms=${XMEL_WMS:-"openbox xfwm4 fluxbox icewm i3 awesome bspwm herbstluftwm fvwm3 jwm sway"}
# The checks: the tests of the window manager fixture.
checks='e2eWindowManager\.'
out=$(mktemp -d "${TMPDIR:-/tmp}/xmel-wm.XXXXXX") || exit 1
trap 'rm -rf "$out"' EXIT

pids=
for wm in $wms; do
    # sway is a Wayland compositor: its X11 display is XWayland's.
    with=$here/scripts/with-x.sh
    [ "$wm" = sway ] && with=$here/scripts/with-sway.sh
    XMEL_WM=$wm XMEL_TEST_ARTIFACTS=${XMEL_TEST_ARTIFACTS:-$out} "$with" \
        ctest --test-dir "$build" --output-on-failure --timeout 120 -R "$checks" >"$out/$wm.log" 2>&1 &
    pids="$pids $!"
done
status=0
for p in $pids; do
    wait "$p" || status=1
done

# The matrix from CTest's lines "N/M Test #K: name ....   Passed  1.2 sec".
names=$(sed -n 's/.*Test *#[0-9]*: \([^ ]*\) .*/\1/p' "$out"/*.log | sort -u)
# A column as wide as its window manager's name, at least 8.
width() { w=${#1}; [ "$w" -lt 8 ] && w=8; echo "$w"; }
printf '%-72s' "check"
for wm in $wms; do printf ' %-*s' "$(width "$wm")" "$wm"; done
printf '\n'
for n in $names; do
    printf '%-72s' "$n"
    for wm in $wms; do
        if grep -q "Test *#[0-9]*: $n .*Passed" "$out/$wm.log"; then
            cell=pass
        elif grep -q "Test *#[0-9]*: $n .*Skipped" "$out/$wm.log"; then
            cell=n/s
        elif grep -q "Test *#[0-9]*: $n " "$out/$wm.log"; then
            cell=FAIL
        else
            cell=-
        fi
        printf ' %-*s' "$(width "$wm")" "$cell"
    done
    printf '\n'
done
echo "(n/s: not supported by that window manager; the check skipped)"
for wm in $wms; do
    if ! grep -q "100% tests passed" "$out/$wm.log"; then
        echo "== $wm"
        cat "$out/$wm.log"
        status=1
    fi
done
exit $status

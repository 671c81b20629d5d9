#!/bin/sh
# with-x.sh - run a command on a private X display with a window manager.
#
# The X11 tests and the end-to-end runs need a real X server and a real
# window manager (placement, stacking, the client list), but must not touch
# the user's own session.  This starts Xvfb on a free display number with
# openbox on it, runs the command with DISPLAY set to it and XMEL_X11=1
# (which the X11 tests look for), and stops both servers again by their
# process ids, passing on the command's exit status.
#
#   scripts/with-x.sh ctest --test-dir build -R X11
#
# XMEL_SCREEN (default 1024x768x24) sets the screen; XMEL_XVFB_ARGS adds
# Xvfb options (for example "-dpi 144").  Needs xvfb, openbox, x11-utils
# (xdpyinfo, xmessage) and wmctrl.

set -u

screen=${XMEL_SCREEN:-1024x768x24}
xvfb_pid=
wm_pid=
tmp=$(mktemp -d "${TMPDIR:-/tmp}/xmel-x.XXXXXX") || exit 1

cleanup() {
    # Stop only what this script started, window manager first.
    if [ -n "$wm_pid" ]; then
        kill "$wm_pid" 2>/dev/null
        wait "$wm_pid" 2>/dev/null
    fi
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null
        wait "$xvfb_pid" 2>/dev/null
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for tool in Xvfb openbox xdpyinfo xmessage wmctrl; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "with-x.sh: $tool is not installed" >&2
        exit 127
    fi
done

# Xvfb picks a free display number itself with -displayfd and reports it
# on the descriptor, which avoids races with other Xvfb runs in parallel.
# Its stdout/stderr go to a log that is shown if it fails to start.
exec 3>"$tmp/displayfd"
# shellcheck disable=SC2086
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset \
    ${XMEL_XVFB_ARGS:-} >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-

display=
i=0
while [ $i -lt 200 ]; do
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then
        echo "with-x.sh: Xvfb ended at start:" >&2
        cat "$tmp/xvfb.log" >&2
        xvfb_pid=
        exit 1
    fi
    display=$(tr -dc '0-9' <"$tmp/displayfd")
    if [ -n "$display" ] && DISPLAY=":$display" xdpyinfo >/dev/null 2>&1; then
        break
    fi
    display=
    sleep 0.05
    i=$((i + 1))
done
if [ -z "$display" ]; then
    echo "with-x.sh: Xvfb did not answer within 10 s" >&2
    cat "$tmp/xvfb.log" >&2
    exit 1
fi
DISPLAY=":$display"
export DISPLAY

# openbox with its stock configuration, but with its own config home so a
# user's rc.xml cannot change placement or focus rules under the tests.
mkdir -p "$tmp/config/openbox"
XDG_CONFIG_HOME="$tmp/config" openbox --sm-disable >"$tmp/openbox.log" 2>&1 &
wm_pid=$!
i=0
while [ $i -lt 200 ]; do
    if ! kill -0 "$wm_pid" 2>/dev/null; then
        echo "with-x.sh: openbox ended at start:" >&2
        cat "$tmp/openbox.log" >&2
        wm_pid=
        exit 1
    fi
    if wmctrl -m >/dev/null 2>&1; then
        break
    fi
    sleep 0.05
    i=$((i + 1))
done
if [ $i -ge 200 ]; then
    echo "with-x.sh: openbox did not come up within 10 s" >&2
    cat "$tmp/openbox.log" >&2
    exit 1
fi

# openbox answers wmctrl before it manages windows, and a window mapped
# in that gap is never managed.  Wait until a probe window really is
# (xmessage, from x11-utils like xdpyinfo), trying again with a new one
# if the first fell into the gap; then let it go again.
managed=
j=0
while [ $j -lt 20 ] && [ -z "$managed" ]; do
    xmessage -geometry +0+0 -timeout 10 "with-x probe" >/dev/null 2>&1 &
    probe=$!
    k=0
    while [ $k -lt 40 ]; do
        if wmctrl -l 2>/dev/null | grep -q xmessage; then
            managed=1
            break
        fi
        sleep 0.025
        k=$((k + 1))
    done
    kill "$probe" 2>/dev/null
    wait "$probe" 2>/dev/null
    j=$((j + 1))
done
if [ -z "$managed" ]; then
    echo "with-x.sh: openbox does not manage windows" >&2
    cat "$tmp/openbox.log" >&2
    exit 1
fi
k=0
while [ $k -lt 200 ] && wmctrl -l 2>/dev/null | grep -q xmessage; do
    sleep 0.01
    k=$((k + 1))
done

XMEL_X11=1
export XMEL_X11

"$@"
status=$?
exit $status

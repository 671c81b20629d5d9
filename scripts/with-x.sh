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
# Xvfb options (for example "-dpi 144").  XMEL_WM picks the window
# manager: openbox (the default), xfwm4, fluxbox, icewm, i3, awesome,
# bspwm, herbstluftwm, fvwm3 or jwm, each with the README's rule for the
# indicator where it needs one, or marco or metacity with their
# compositors on; the command sees the choice in XMEL_WM.  Needs xvfb, the window manager,
# x11-utils (xdpyinfo, xmessage) and wmctrl; xfwm4 also dbus-x11.

set -u
. "$(dirname "$0")/wait-up.sh"

screen=${XMEL_SCREEN:-1024x768x24}
xvfb_pid=
wm_pid=
bus_pid=
tmp=$(mktemp -d "${TMPDIR:-/tmp}/xmel-x.XXXXXX") || exit 1

cleanup() {
    # Stop only what this script started, window manager first.
    stop_started "$wm_pid"
    if [ -n "$bus_pid" ]; then
        kill "$bus_pid" 2>/dev/null
    fi
    stop_started "$xvfb_pid"
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for tool in Xvfb "${XMEL_WM:-openbox}" xdpyinfo xmessage wmctrl; do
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
xvfb_answers() {
    display=$(tr -dc '0-9' <"$tmp/displayfd")
    [ -n "$display" ] && DISPLAY=":$display" xdpyinfo >/dev/null 2>&1
}
wait_up "with-x.sh: Xvfb" "$xvfb_pid" "$tmp/xvfb.log" xvfb_answers
case $? in
0) ;;
2) xvfb_pid= && exit 1 ;;
*) exit 1 ;;
esac
DISPLAY=":$display"
export DISPLAY

# Whether the window manager's configuration is all in; some run theirs
# beside themselves, after they already manage windows.
wm_ready() { true; }

# The window manager, with its stock configuration but a config home of
# its own, so a user's settings cannot change placement or focus rules
# under the tests.
wm=${XMEL_WM:-openbox}
mkdir -p "$tmp/config" "$tmp/home"
case $wm in
openbox)
    mkdir -p "$tmp/config/openbox"
    start_wm() { exec env XDG_CONFIG_HOME="$tmp/config" openbox --sm-disable; }
    ;;
xfwm4)
    # xfwm4 keeps its settings in xfconf, over D-Bus: a bus of its own,
    # and the compositor off (the tests read the screen's pixels).
    # The bus is xfwm4's alone; the command keeps the session bus it has.
    bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1) || exit 1
    bus_pid=$(echo "$bus" | sed -n 2p)
    bus_address=$(echo "$bus" | sed -n 1p)
    start_wm() {
        exec env DBUS_SESSION_BUS_ADDRESS="$bus_address" HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" \
            xfwm4 --compositor=off --sm-client-disable
    }
    ;;
fluxbox)
    start_wm() { exec env HOME="$tmp/home" fluxbox; }
    ;;
icewm)
    start_wm() { exec env HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" icewm; }
    ;;
i3)
    # No bar (the tests need no status line), and the rule the README
    # gives i3 users: no border around the indicator, so that its picture
    # is where it was put.
    cat >"$tmp/i3.conf" <<'I3'
# i3 config file (v4)
font pango:monospace 8
floating_modifier Mod1
focus_follows_mouse no
floating_minimum_size -1 x -1
for_window [class="(?i)^xmel$" window_role="^indicator$"] border none
I3
    start_wm() { exec env HOME="$tmp/home" i3 -c "$tmp/i3.conf"; }
    ;;
awesome)
    # The stock rc.lua, and the README's rule after its own.
    mkdir -p "$tmp/config/awesome"
    cat >"$tmp/config/awesome/rc.lua" <<'AWESOME'
dofile("/etc/xdg/awesome/rc.lua")
local awful = require("awful")
table.insert(awful.rules.rules, {
    rule = { class = "Xmel", role = "indicator" },
    properties = { titlebars_enabled = false, border_width = 0, floating = true, sticky = true, ontop = true },
})
AWESOME
    start_wm() { exec env HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" awesome; }
    ;;
bspwm)
    # The stock example's desktops and border, and the README's rule.
    mkdir -p "$tmp/config/bspwm"
    cat >"$tmp/config/bspwm/bspwmrc" <<'BSPWM'
#!/bin/sh
bspc monitor -d I II III IV
bspc config border_width 2
bspc config window_gap 12
bspc rule -a Xmel border=off state=floating sticky=on layer=above
BSPWM
    chmod +x "$tmp/config/bspwm/bspwmrc"
    # bspwmrc runs beside the window manager: ready once the rule is in.
    wm_ready() { bspc rule -l 2>/dev/null | grep -q Xmel; }
    start_wm() { exec env HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" bspwm; }
    ;;
herbstluftwm)
    # The stock autostart, and the README's rule after its own.
    mkdir -p "$tmp/config/herbstluftwm"
    cat >"$tmp/config/herbstluftwm/autostart" <<'HLWM'
#!/bin/sh
bash /etc/xdg/herbstluftwm/autostart
herbstclient rule class=Xmel floatplacement=none
HLWM
    chmod +x "$tmp/config/herbstluftwm/autostart"
    wm_ready() { herbstclient list_rules 2>/dev/null | grep -q Xmel; }
    start_wm() { exec env HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" herbstluftwm; }
    ;;
fvwm3)
    # The stock configuration, and the README's style after it.
    mkdir -p "$tmp/home/.fvwm"
    cat >"$tmp/home/.fvwm/config" <<'FVWM'
Read /usr/share/fvwm3/default-config/config
Style "xMEL V*" !Title, !Borders, StaysOnTop, Sticky, EWMHIgnoreStateHints
FVWM
    start_wm() { exec env HOME="$tmp/home" FVWM_USERDIR="$tmp/home/.fvwm" fvwm3; }
    ;;
jwm)
    start_wm() { exec env HOME="$tmp/home" jwm; }
    ;;
marco | metacity)
    # MATE's and GNOME Flashback's window managers with their compositors
    # on, as their desktops run them: the shadows they draw round
    # override-redirect windows (menus, the tooltip) fall on what lies
    # beside them.  Settings in memory, so no D-Bus is needed.
    start_wm() {
        exec env HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" GSETTINGS_BACKEND=memory "$wm" --composite \
            --sm-disable
    }
    ;;
*)
    echo "with-x.sh: unknown window manager $wm" >&2
    exit 2
    ;;
esac
start_wm >"$tmp/wm.log" 2>&1 &
wm_pid=$!
wm_answers() { wmctrl -m >/dev/null 2>&1; }
wait_up "with-x.sh: $wm" "$wm_pid" "$tmp/wm.log" wm_answers
case $? in
0) ;;
2) wm_pid= && exit 1 ;;
*) exit 1 ;;
esac

# A window manager may answer wmctrl before it manages windows (openbox
# does), and a window mapped in that gap is never managed.  Wait until a
# probe window really is (xmessage, from x11-utils like xdpyinfo), trying
# again with a new one if the first fell into the gap; then let it go. it manages windows, and a window mapped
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
k=0
while [ $k -lt 500 ] && ! wm_ready; do
    sleep 0.02
    k=$((k + 1))
done
if [ -z "$managed" ] || ! wm_ready; then
    echo "with-x.sh: $wm does not manage windows" >&2
    cat "$tmp/wm.log" >&2
    exit 1
fi
k=0
while [ $k -lt 200 ] && wmctrl -l 2>/dev/null | grep -q xmessage; do
    sleep 0.01
    k=$((k + 1))
done

XMEL_X11=1
XMEL_WM=$wm
export XMEL_X11 XMEL_WM

"$@"
status=$?
exit $status

#!/bin/sh
# with-sway.sh - run a command on the X display of a private, headless
# sway (the way Wayland desktops run X11 programs: through XWayland).
#
# sway refuses to run as root, so it runs as a throwaway user made for the
# run (and removed again), with the headless backend and the pixman
# renderer; the command runs as the caller on sway's XWayland display,
# which the user lets the caller's user connect to.  X11 clients cannot
# read the screen of a Wayland compositor, so XMEL_CAPTURE names a command
# that writes a region ("x,y wxh" as its last argument) as a PPM image to
# stdout (grim, as sway's user).  Like scripts/with-x.sh it sets XMEL_X11=1
# and XMEL_WM (to "sway"), and stops what it started by process id.
#
#   scripts/with-sway.sh ctest --test-dir build -R e2eWindowManager
#
# Needs root (useradd, runuser), sway, xwayland, grim, x11-xserver-utils
# (xhost) and x11-utils (xdpyinfo).
set -u
. "$(dirname "$0")/wait-up.sh"

for tool in sway Xwayland grim xhost xdpyinfo useradd userdel runuser; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "with-sway.sh: $tool is not installed" >&2
        exit 127
    fi
done
if [ "$(id -u)" -ne 0 ]; then
    echo "with-sway.sh: needs root, to make the user sway runs as" >&2
    exit 1
fi

user=xmelsway$$
dir=$(mktemp -d "${TMPDIR:-/tmp}/xmel-sway.XXXXXX") || exit 1
sway_pid=
made_user=

cleanup() {
    stop_started "$sway_pid"
    [ -n "$made_user" ] && userdel "$user" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

useradd -M -d /nonexistent -s /usr/sbin/nologin "$user" || exit 1
made_user=1
chown "$user" "$dir"
chmod 711 "$dir"
mkdir "$dir/run"
chown "$user" "$dir/run"
chmod 700 "$dir/run"

# One 1024 x 768 output, XWayland on, and the README's rule for the
# indicator (sway ignores the places X11 windows ask for): the place of
# the tests' profiles, x 100 and y 200 up from the bottom.
cat >"$dir/config" <<'EOF'
output HEADLESS-1 resolution 1024x768 position 0 0
xwayland enable
focus_follows_mouse no
floating_minimum_size -1 x -1
for_window [class="(?i)^xmel$" title="^xMEL V"] floating enable, sticky enable, border none, move absolute position 100 543
exec sh -c 'echo "$DISPLAY" >"$XDG_RUNTIME_DIR/display"'
EOF
chmod 644 "$dir/config"

runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="$dir/run" XDG_RUNTIME_DIR="$dir/run" \
    WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
    sway -c "$dir/config" >"$dir/sway.log" 2>&1 &
sway_pid=$!

display=
xwayland_answers() {
    [ -s "$dir/run/display" ] || return 1
    display=$(cat "$dir/run/display")
    runuser -u "$user" -- env DISPLAY="$display" xhost +si:localuser:"$(id -un)" >/dev/null 2>&1 &&
        DISPLAY="$display" xdpyinfo >/dev/null 2>&1
}
wait_up "with-sway.sh: sway with XWayland" "$sway_pid" "$dir/sway.log" xwayland_answers
case $? in
0) ;;
2) sway_pid= && exit 1 ;;
*) exit 1 ;;
esac

sock=$(ls "$dir"/run/sway-ipc.*.sock 2>/dev/null | head -n 1)
DISPLAY=$display
XMEL_X11=1
XMEL_WM=sway
XMEL_CAPTURE="runuser -u $user -- env XDG_RUNTIME_DIR=$dir/run WAYLAND_DISPLAY=wayland-1 grim -t ppm -g"
XMEL_SWAYMSG="runuser -u $user -- env XDG_RUNTIME_DIR=$dir/run SWAYSOCK=$sock swaymsg"
# What sway gives the programs it starts.
SWAYSOCK=$sock
export DISPLAY XMEL_X11 XMEL_WM XMEL_CAPTURE XMEL_SWAYMSG SWAYSOCK

"$@"
status=$?
exit $status

#!/bin/bash
# screenshot.sh - the README's pictures, taken from the real program.
#
# Pictures drawn by hand drift from what the program shows; these come
# from the built xmel on a private X server (Xvfb with openbox, through
# with-x.sh), checking a private Dovecot (dovecot.sh) with its password in
# a private Secret Service (with-keyring.sh), exactly as a user's desktop
# would run it.  Three pictures land in docs/ (or the folder given):
#
#   screenshot.png        the indicator with 42 messages, 4x enlarged
#   screenshot-error.png  the indicator after a rejected password (E5), 4x
#   settings.png          the settings dialog, at its own size
#
#   scripts/screenshot.sh [OUTPUT_DIR]
#
# XMEL_BUILD_DIR names the build folder (default ./build).  Needs xdotool,
# imagemagick (import, convert), libsecret-tools (secret-tool) and the
# packages of the three service scripts.  Nothing outside loopback is
# contacted, and the test password goes only through pipes.

set -u

here=$(cd "$(dirname "$0")/.." && pwd)
self="$here/scripts/$(basename "$0")"
build=${XMEL_BUILD_DIR:-$here/build}
PY=/usr/bin/python3
TITLE="xMEL V1.03"

die() {
    echo "screenshot.sh: $*" >&2
    exit 1
}

if [ "${1:-}" != "--inside" ]; then
    out=${1:-$here/docs}
    [ -x "$build/xmel" ] || die "no program at $build/xmel; build it first (scripts/run.sh, or cmake --build build)"
    for tool in xdotool import convert secret-tool "$PY"; do
        command -v "$tool" >/dev/null 2>&1 || die "$tool is not installed (see scripts/install-deps.sh)"
    done
    mkdir -p "$out" || die "cannot make $out"
    out=$(cd "$out" && pwd)
    # A screen of a fixed size and the window at its own size, so that
    # the pictures do not depend on the machine that takes them.
    XMEL_SCREEN=1024x768x24
    export XMEL_SCREEN
    exec "$here/scripts/with-keyring.sh" "$here/scripts/with-x.sh" "$self" --inside "$out"
fi

# ---- Inside the private keyring and X server ----
out=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/xmel-shot.XXXXXX") || die "no temporary folder"
# Dovecot's own users must reach the instance inside it.
chmod 0755 "$work"
xmel_pid=

cleanup() {
    if [ -n "$xmel_pid" ]; then
        kill "$xmel_pid" 2>/dev/null
        wait "$xmel_pid" 2>/dev/null
    fi
    "$here/scripts/dovecot.sh" stop "$work/dovecot" >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$here/scripts/dovecot.sh" start "$work/dovecot" 42 >/dev/null || die "the POP3 server did not start"
set -a
. "$work/dovecot/env"
set +a
XMEL_SCALE=1
export XMEL_SCALE
unset XMEL_MODULE_PATH XMEL_BACKEND

# write_profile FILE X Y SERVER PORT USER [PROGRAM PARAMETERS]: a profile
# with one stored settings record (no password in it), for a 1024x768
# screen so that the position is kept, sound off.
write_profile() {
    "$PY" - "$here/bench" "$@" <<'EOF'
import struct, sys
sys.path.insert(0, sys.argv[1])
from mkprofile import field, profile
path, x, y, server, port, user = sys.argv[2:8]
program = sys.argv[8] if len(sys.argv) > 8 else ""
params = sys.argv[9] if len(sys.argv) > 9 else ""

record = struct.pack("<iiiiIII", int(x), int(y), 1024, 768, 10, 1, 0)
record += field(server, 128) + field(port, 33) + field(user, 33) + field("", 33)
record += field(program, 260) + field(params, 33) + field("", 260)
assert len(record) == 808
with open(path, "wb") as f:
    f.write(profile(record))
EOF
}

# store_password PROFILE: the password on standard input becomes the
# profile's entry in the private keyring.
store_password() {
    secret-tool store --label="xMEL test" application XMELS key XMELS profile "$(realpath "$1")"
}

# start_xmel PROFILE: starts the program and waits for its window.
start_xmel() {
    "$build/xmel" "$1" >"$work/xmel.log" 2>&1 &
    xmel_pid=$!
    local i
    for ((i = 0; i < 100; i++)); do
        wid=$(xdotool search --onlyvisible --name "^$TITLE\$" 2>/dev/null | head -1)
        [ -n "$wid" ] && return 0
        kill -0 "$xmel_pid" 2>/dev/null || break
        sleep 0.1
    done
    cat "$work/xmel.log" >&2
    die "the indicator did not come up"
}

stop_xmel() {
    kill "$xmel_pid" 2>/dev/null
    wait "$xmel_pid" 2>/dev/null
    xmel_pid=
}

# shoot_window WID FILE SCALE: the window's own pixels (without the
# window manager's frame), enlarged without smoothing, with no time stamps
# in the file.
shoot_window() {
    import -window "$1" "$work/window.png" || die "import failed"
    convert "$work/window.png" -scale "$3" -strip -define png:exclude-chunks=date,time "$2" ||
        die "convert failed"
    echo "screenshot.sh: wrote $2"
}

logins() {
    "$here/scripts/dovecot.sh" logins "$XMEL_DOVECOT_DIR" "$XMEL_DOVECOT_USER"
}

# 1. The count: the first check at start finds the 42 messages.
write_profile "$work/count.ini" 20 20 "$XMEL_DOVECOT_HOST" "$XMEL_DOVECOT_PORT" "$XMEL_DOVECOT_USER"
printf '%s' "$XMEL_DOVECOT_PASS" | store_password "$work/count.ini" || die "cannot store the password"
before=$(logins)
start_xmel "$work/count.ini"
for ((i = 0; i < 100; i++)); do
    [ "$(logins)" -gt "$before" ] && break
    sleep 0.1
done
[ "$(logins)" -gt "$before" ] || { cat "$work/xmel.log" "$XMEL_DOVECOT_DIR/log/dovecot.log" >&2; die "the indicator did not log in to the POP3 server"; }
sleep 1 # the report reaches the window and is painted
shoot_window "$wid" "$out/screenshot.png" 400%
stop_xmel

# 2. A status code: a password that the server rejects gives E5.
write_profile "$work/error.ini" 20 20 "$XMEL_DOVECOT_HOST" "$XMEL_DOVECOT_PORT" "$XMEL_DOVECOT_USER"
printf '%s' "not-the-password" | store_password "$work/error.ini" || die "cannot store the password"
start_xmel "$work/error.ini"
sleep 2 # the rejected login is answered at once (auth_failure_delay = 0)
shoot_window "$wid" "$out/screenshot-error.png" 400%
stop_xmel

# 3. The settings dialog, opened from the window's menu, with settings a
# user would have.  No password is set, so the first check stops at E9
# before any name is looked up.
write_profile "$work/dialog.ini" 20 20 pop.example.org 995 jane \
    /usr/bin/x-terminal-emulator "-e mutt"
start_xmel "$work/dialog.ini"
eval "$(xdotool getwindowgeometry --shell "$wid")"
xdotool mousemove $((X + 10)) $((Y + 12)) click 3
sleep 0.5
xdotool key s
dlg=
for ((i = 0; i < 50; i++)); do
    dlg=$(xdotool search --onlyvisible --name "^xMEL Settings\$" 2>/dev/null | head -1)
    [ -n "$dlg" ] && break
    sleep 0.1
done
[ -n "$dlg" ] || die "the settings dialog did not open"
sleep 0.5
shoot_window "$dlg" "$out/settings.png" 100%
xdotool key Escape
stop_xmel
exit 0

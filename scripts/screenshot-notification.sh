#!/bin/bash
# screenshot-notification.sh - the README's picture of a notification of
# new mail, as xMEL really sends it.
#
# The built xmel runs with notify=on on a private X server (Xvfb with
# openbox, through with-x.sh) and a private session bus (the one of
# with-keyring.sh, whose Secret Service holds the password), against an
# IMAP mailbox of a private Dovecot (dovecot.sh).  dunst, started on that
# bus with a configuration of its own, is the notification service.
# After the first check three example messages are delivered (sender and
# subject of one of them in RFC 2047 encoded words), a double-click on the
# indicator checks again, and the notification dunst shows is captured,
# its window alone:
#
#   scripts/screenshot-notification.sh [OUTPUT_FILE]
#
# OUTPUT_FILE defaults to docs/screenshot-notification.png; XMEL_BUILD_DIR
# names the build folder (default ./build).  Needs dunst, xdotool,
# imagemagick (import, convert), libsecret-tools (secret-tool), GMime
# (libgmime-3.0-0, for the encoded words) and the packages of the three
# service scripts.  Nothing outside loopback is contacted, and the test
# password goes only through pipes.

set -u

here=$(cd "$(dirname "$0")/.." && pwd)
self="$here/scripts/$(basename "$0")"
build=${XMEL_BUILD_DIR:-$here/build}
PY=/usr/bin/python3
TITLE="xMEL V1.03"

die() {
    echo "screenshot-notification.sh: $*" >&2
    exit 1
}

if [ "${1:-}" != "--inside" ]; then
    out=${1:-$here/docs/screenshot-notification.png}
    [ -x "$build/xmel" ] || die "no program at $build/xmel; build it first (scripts/run.sh, or cmake --build build)"
    for tool in dunst xdotool import convert secret-tool "$PY"; do
        command -v "$tool" >/dev/null 2>&1 || die "$tool is not installed (see scripts/install-deps.sh)"
    done
    mkdir -p "$(dirname "$out")" || die "cannot make the folder of $out"
    out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
    XMEL_SCREEN=1024x768x24
    export XMEL_SCREEN
    exec "$here/scripts/with-keyring.sh" "$here/scripts/with-x.sh" "$self" --inside "$out"
fi

# ---- Inside the private keyring, session bus and X server ----
out=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/xmel-shot.XXXXXX") || die "no temporary folder"
# Dovecot's own users must reach the instance inside it.
chmod 0755 "$work"
xmel_pid=
dunst_pid=

cleanup() {
    local pid
    for pid in "$xmel_pid" "$dunst_pid"; do
        if [ -n "$pid" ]; then
            kill "$pid" 2>/dev/null
            wait "$pid" 2>/dev/null
        fi
    done
    "$here/scripts/dovecot.sh" stop "$work/dovecot" >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$here/scripts/dovecot.sh" start "$work/dovecot" 0 >/dev/null || die "the mail server did not start"
set -a
. "$work/dovecot/env"
set +a
[ -n "${XMEL_DOVECOT_IMAPSPORT:-}" ] || die "the mail server has no IMAP (install dovecot-imapd)"
SSL_CERT_FILE=$XMEL_DOVECOT_CAFILE
XMEL_SCALE=1
export SSL_CERT_FILE XMEL_SCALE
unset XMEL_MODULE_PATH XMEL_BACKEND

# dunst as a desktop would run it, in a look of its own that does not
# depend on the machine: the app's name and the summary in bold over the
# body, no icon, and no timeout, so that it waits for the capture.
cat >"$work/dunstrc" <<'EOF'
[global]
    monitor = 0
    follow = none
    width = 440
    height = 300
    origin = top-right
    offset = 10x10
    font = DejaVu Sans 10
    markup = full
    format = "<b>%a</b>\n<b>%s</b>\n%b"
    alignment = left
    word_wrap = yes
    icon_position = off
    frame_width = 2
    frame_color = "#3d6b99"
    separator_height = 0
    padding = 8
    horizontal_padding = 10
    show_indicators = no
    sticky_history = no
[urgency_low]
    background = "#f6f6f6"
    foreground = "#202020"
    timeout = 0
[urgency_normal]
    background = "#f6f6f6"
    foreground = "#202020"
    timeout = 0
[urgency_critical]
    background = "#f6f6f6"
    foreground = "#202020"
    timeout = 0
EOF
dunst -config "$work/dunstrc" >"$work/dunst.log" 2>&1 &
dunst_pid=$!
for ((i = 0; i < 100; i++)); do
    dbus-send --session --print-reply --dest=org.freedesktop.Notifications /org/freedesktop/Notifications \
        org.freedesktop.Notifications.GetServerInformation >/dev/null 2>&1 && break
    kill -0 "$dunst_pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$dunst_pid" 2>/dev/null || { cat "$work/dunst.log" >&2; die "dunst did not start"; }

# A profile for the IMAP mailbox (no password in it), notify=on beside
# the record, the password in the private keyring.
"$PY" - "$here/bench" "$work/xmel.ini" "$XMEL_DOVECOT_IMAPSPORT" "$XMEL_DOVECOT_USER" <<'EOF'
import struct, sys
sys.path.insert(0, sys.argv[1])
from mkprofile import field, profile
path, port, user = sys.argv[2:5]
record = struct.pack("<iiiiIII", 20, 20, 1024, 768, 10, 1, 0)
record += field("imaps://localhost", 128) + field(port, 33) + field(user, 33) + field("", 33)
record += field("", 260) + field("", 33) + field("", 260)
assert len(record) == 808
with open(path, "wb") as f:
    f.write(profile(record))
EOF
printf '%s' "$XMEL_DOVECOT_PASS" |
    secret-tool store --label="xMEL test" application XMELS key XMELS profile "$(realpath "$work/xmel.ini")" ||
    die "cannot store the password"
"$build/xmel" --set notify=on "$work/xmel.ini" >/dev/null || die "xmel --set notify=on failed"

logins() {
    "$here/scripts/dovecot.sh" logins "$XMEL_DOVECOT_DIR" "$XMEL_DOVECOT_USER"
}

# The first check at the start: an empty mailbox, nothing to notify.
before=$(logins)
"$build/xmel" "$work/xmel.ini" >"$work/xmel.log" 2>&1 &
xmel_pid=$!
wid=
for ((i = 0; i < 100; i++)); do
    wid=$(xdotool search --onlyvisible --name "^$TITLE\$" 2>/dev/null | head -1)
    [ -n "$wid" ] && [ "$(logins)" -gt "$before" ] && break
    kill -0 "$xmel_pid" 2>/dev/null || break
    sleep 0.1
done
[ -n "$wid" ] && [ "$(logins)" -gt "$before" ] ||
    { cat "$work/xmel.log" >&2; die "the indicator did not come up and check"; }
sleep 1 # the first check's mark reaches the window

# Three messages as a delivery agent leaves them.
md="$XMEL_DOVECOT_DIR/mail/$XMEL_DOVECOT_USER"
deliver() { # N FROM SUBJECT
    local name
    name="$(date +%s).M$1R$RANDOM.shot"
    printf 'From: %s\r\nTo: %s@localhost\r\nSubject: %s\r\nDate: %s\r\nMIME-Version: 1.0\r\n\r\nHello.\r\n' \
        "$2" "$XMEL_DOVECOT_USER" "$3" "$(date -R)" >"$md/tmp/$name" || die "cannot deliver"
    chown nobody:nogroup "$md/tmp/$name"
    mv "$md/tmp/$name" "$md/new/$name" || die "cannot deliver"
}
deliver 1 "billing@example.com" "Your invoice for December"
deliver 2 "Bob Smith <bob@example.net>" "Re: the build on Tuesday"
deliver 3 "=?UTF-8?Q?Anna_M=C3=BCller?= <anna@example.org>" \
    "=?UTF-8?B?R3LDvMOfZSBhdXMgS8O2bG46IFRlcm1pbiBhbSBGcmVpdGFn?="

# The check: a double-click on the indicator, off the mail button.
eval "$(xdotool getwindowgeometry --shell "$wid")"
xdotool mousemove $((X + 10)) $((Y + 12)) click --repeat 2 --delay 80 1
note=
for ((i = 0; i < 100; i++)); do
    note=$(xdotool search --onlyvisible --class '^Dunst$' 2>/dev/null | head -1)
    [ -n "$note" ] && break
    sleep 0.1
done
[ -n "$note" ] || { cat "$work/xmel.log" "$work/dunst.log" >&2; die "no notification came"; }
# The pointer away from it, and a moment for dunst to paint.
xdotool mousemove 0 767
sleep 1
import -window "$note" "$work/note.png" || die "import failed"
convert "$work/note.png" -strip -define png:exclude-chunks=date,time "$out" || die "convert failed"
echo "screenshot-notification.sh: wrote $out"
exit 0

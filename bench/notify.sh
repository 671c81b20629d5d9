#!/bin/bash
# notify.sh - the figures of the new-mail notification: the indicator's
# memory with notify=on after it showed one notification against the
# same indicator with notifications off, and the round trips of the
# check that finds the new mail and notifies against the one that only
# counts it, for IMAP and POP3.
#
#   bench/notify.sh [XMEL [OUTDIR]]  (default: build/xmel of the repo)
#
# It prints a table of its own; with OUTDIR it also leaves the figures
# there as notify.json (bench/run.sh runs it as its part "notify").
#
# The server is the private test instance of scripts/dovecot.sh on
# loopback, at its address without TLS (127.0.0.5), behind one relay per
# protocol (bench/turns.py) that holds each of the server's answers back
# by DELAY_MS (default 25) and counts the client's turns.  The
# notifications go to dunst on a private session bus of the run's own
# (dbus-daemon with no service folders, so nothing else is started on
# it), on the private X server of scripts/with-x.sh.  Each run starts the
# indicator, lets its first check end, delivers one message and
# double-clicks the digits: that check finds the message (and, with
# notify=on, fetches its header and shows the notification).  The memory
# is taken SETTLE_S seconds later: RSS (every page of the shared
# libraries the process touched included), PSS (those shared out among
# the processes that map them), private (Private_Clean + Private_Dirty
# of smaps_rollup: what the process alone holds), and per mapping, so
# that the difference says where it goes.  The profiles carry the
# password (no keyring).  The password lives only in files of mode 0600
# in a temporary folder and is never printed.  Needs root (for Dovecot),
# dovecot-imapd, dovecot-pop3d, dunst, dbus-daemon, xvfb, openbox,
# xdotool, x11-utils.
#   RUNS=N       runs of each figure (default 3; the medians are shown)
#   SETTLE_S=S   seconds from the check to the figure (default 5)
#   PROTOCOLS="imap pop3"  the protocols measured
#   KEYRING=0    leave out the figures with the password in the keyring
#   BENCH_DOC=FILE  put the section into FILE (docs/performance.md), not
#                only print it
#   BENCH_BEFORE_JSON=FILE  the notify.json of an older build (its OUTDIR),
#                shown beside
#   BENCH_KEEP=1 keep the work folder (logs, JSON)

set -u
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
PY=/usr/bin/python3
xmel=${1:-$repo/build/xmel}
out=${2:-}
delay_ms=${DELAY_MS:-25}

die() {
    echo "notify.sh: $*" >&2
    exit 1
}
[ -x "$xmel" ] || die "no xmel at $xmel (build first, or name it)"
for tool in dovecot dunst dunstctl dbus-daemon xdotool xwininfo secret-tool; do
    command -v "$tool" >/dev/null || die "$tool is not installed"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/xmel-notifybench.XXXXXX") || die "no temporary folder"
chmod 0755 "$work"
pids=
cleanup() {
    local p
    for p in $pids; do
        kill "$p" 2>/dev/null && wait "$p" 2>/dev/null
    done
    "$repo/scripts/dovecot.sh" stop "$work/dovecot" >/dev/null 2>&1
    if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "notify.sh: the work folder stays: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
"$repo/scripts/dovecot.sh" start "$work/dovecot" 3 >/dev/null || die "Dovecot did not start"
val() { sed -n "s/^$1='\(.*\)'$/\1/p" "$work/dovecot/env"; }
user=$(val XMEL_DOVECOT_USER)
pop3=$(val XMEL_DOVECOT_PORT)
imap=$(val XMEL_DOVECOT_IMAPPORT)
plainhost=$(val XMEL_DOVECOT_PLAINHOST)
[ -n "$imap" ] || die "the instance has no IMAP (install dovecot-imapd)"

free_port() {
    "$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# One relay per protocol; its port in relay_port.
relay() { # NAME PORT
    relay_port=$(free_port)
    "$PY" "$here/turns.py" "$relay_port" "$plainhost" "$2" "$delay_ms" "$work/turns-$1.log" >/dev/null &
    pids="$pids $!"
    for ((i = 0; i < 100; i++)); do
        grep -q ready "$work/turns-$1.log" 2>/dev/null && break
        sleep 0.05
    done
    grep -q ready "$work/turns-$1.log" 2>/dev/null || die "the $1 relay did not start"
}
relay imap "$imap"
imap_relay=$relay_port
relay pop3 "$pop3"
pop3_relay=$relay_port

export HOME=$work/home XDG_RUNTIME_DIR=$work/run
export SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null XMEL_MODULE_PATH=$(dirname "$xmel")
unset XMEL_BACKEND
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
protocols=${PROTOCOLS:-imap pop3}

# The profiles of one variant: PROTO-off.ini and PROTO-on.ini, both
# polled (notifications come from the poll's checks, not from the push
# link).
# With "keyring" the record holds no password: notify.py puts it into the
# keyring (FOLDER/pass, mode 0600, on standard input of secret-tool).
profiles() { # FOLDER [keyring]
    umask 077
    mkdir -p "$1"
    local nopw=0
    [ "${2:-}" = keyring ] && nopw=1
    pw() { if [ "$nopw" = 1 ]; then echo; else val XMEL_DOVECOT_PASS; fi; }
    [ "${2:-}" = keyring ] && printf %s "$(val XMEL_DOVECOT_PASS)" >"$1/pass"
    for mode in off on; do
        pw | MKPROFILE_NO_PASSWORD=$nopw "$PY" "$here/mkprofile.py" "$1/imap-$mode.ini" "imap://127.0.0.1" "$imap_relay" \
            "$user" 10 0 200 400 1024 768 || die "cannot write the IMAP profile"
        pw | MKPROFILE_NO_PASSWORD=$nopw "$PY" "$here/mkprofile.py" "$1/pop3-$mode.ini" 127.0.0.1 "$pop3_relay" \
            "$user" 10 0 200 400 1024 768 || die "cannot write the POP3 profile"
    done
    umask 022
    for p in "$1"/*.ini; do
        "$xmel" --set push=off "$p" >/dev/null || die "cannot turn push off"
    done
    for proto in imap pop3; do
        "$xmel" --set notify=on "$1/$proto-on.ini" >/dev/null || die "cannot turn notifications on"
    done
}
config() { # FOLDER CONFIG [keyring]
    local pass=
    [ "${3:-}" = keyring ] && pass=$1/pass
    "$PY" - "$2" <<EOF
import json, sys
json.dump({
    "xmel": "$xmel", "work": "$work", "maildir": "$work/dovecot/mail/$user", "runs": ${RUNS:-3},
    "settle_s": ${SETTLE_S:-5}, "delay_ms": $delay_ms,
    "profiles": {p: {"off": "$1/%s-off.ini" % p, "on": "$1/%s-on.ini" % p} for p in "$protocols".split()},
    "turns_logs": {p: "$work/turns-%s.log" % p for p in "$protocols".split()},
    "keyring_pass_file": "$pass",
}, open(sys.argv[1], "w"))
EOF
}

# The password in the profile: a session bus of the run's own that starts
# nothing by itself, with only dunst on it.
cat >"$work/bus.conf" <<EOF
<busconfig><type>session</type><listen>unix:tmpdir=$work</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
EOF
dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=3 3>"$work/bus.address" &
pids="$pids $!"
for ((i = 0; i < 100; i++)); do
    [ -s "$work/bus.address" ] && break
    sleep 0.05
done
[ -s "$work/bus.address" ] || die "the session bus did not start"
profiles "$work/cred"
config "$work/cred" "$work/profile.cfg"
DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus.address") \
    timeout 900 "$repo/scripts/with-x.sh" "$PY" "$here/notify.py" "$work/profile.cfg" "$work/profile.json" ||
    die "the notification figures failed (password in the profile)"

# The password in the keyring: a throwaway gnome-keyring on the private
# bus of scripts/with-keyring.sh, which the indicator asks for it through
# the keystore module (libsecret with GLib and GIO); dunst on the same bus.
if [ "${KEYRING:-1}" = 1 ]; then
    profiles "$work/cred-keyring" keyring
    config "$work/cred-keyring" "$work/keyring.cfg" keyring
    timeout 900 "$repo/scripts/with-keyring.sh" "$repo/scripts/with-x.sh" "$PY" "$here/notify.py" \
        "$work/keyring.cfg" "$work/keyring.json" || die "the notification figures failed (password in the keyring)"
fi
"$PY" - "$work" <<'EOF'
import json, os, sys
out = {}
for v in ("profile", "keyring"):
    f = os.path.join(sys.argv[1], v + ".json")
    if os.path.exists(f):
        out[v] = json.load(open(f))
json.dump(out, open(os.path.join(sys.argv[1], "notify.json"), "w"), indent=1)
EOF
[ -n "$out" ] && cp "$work/notify.json" "$out/notify.json"
"$PY" "$here/notify_report.py" "$work/notify.json" "${BENCH_DOC:--}" "${BENCH_BEFORE_JSON:-}" "$delay_ms" "${SETTLE_S:-5}"

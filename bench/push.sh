#!/bin/bash
# push.sh - the push figures of an IMAP profile: the time from a delivery
# to the new picture, the indicator's idle CPU and wake-ups with push on
# and with push off beside xbiff, its memory with the connection open (TLS
# included) against polling's, and the connections it holds after 20
# forced disconnects.
#
#   bench/push.sh [XMEL [OUTDIR]]  (default: build/xmel of the repo)
#
# It prints a table of its own; with OUTDIR it also leaves the figures
# there as push.json (bench/run.sh runs it as its part "push").
#
# The server is the private test instance of scripts/dovecot.sh on
# loopback; both indicators count its inbox over IMAP with TLS from the
# first byte, one with push on (the default), one with `push=off`.  A
# delivery is the move of a message from the maildir's tmp/ into new/, as
# a delivery agent's last step; the picture is read back from the X
# server (bench/firstpic.c, "change") until it differs.  A forced
# disconnect is `doveadm kick` of the user (the server ends the session).
# Idle: both indicators and xbiff side by side for IDLE_S seconds, CPU
# from schedstat and wake-ups as the context switches of every thread.
# Memory: RSS counts the pages of the shared libraries the process has
# touched (libcrypto's, for the push connection's TLS), PSS shares them
# out among the processes that map them, anonymous is the process's own.
# Dovecot batches the changes it tells a client in IDLE (about half a
# second); a bare client in IDLE on the same inbox measures that share,
# so that xMEL's own is the difference.
# The password lives only in files of mode 0600 in a temporary folder and
# is never printed.  Needs root (for Dovecot), dovecot-imapd, xvfb,
# openbox, xdotool, x11-utils, x11-apps (xbiff), libx11-dev, iproute2.
#   DELIVERIES=N  deliveries timed (default 21)
#   IDLE_S=S      seconds of idle (default 60)
#   KICKS=N       forced disconnects (default 20)

set -u
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
PY=/usr/bin/python3
xmel=${1:-$repo/build/xmel}
out=${2:-}

die() {
    echo "push.sh: $*" >&2
    exit 1
}
[ -x "$xmel" ] || die "no xmel at $xmel (build first, or name it)"
for tool in dovecot doveadm xbiff xdotool xwininfo ss gcc; do
    command -v "$tool" >/dev/null || die "$tool is not installed"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/xmel-pushbench.XXXXXX") || die "no temporary folder"
chmod 0755 "$work"
trap '"$repo/scripts/dovecot.sh" stop "$work/dovecot" >/dev/null 2>&1; rm -rf "$work"' EXIT
"$repo/scripts/dovecot.sh" start "$work/dovecot" 3 >/dev/null || die "Dovecot did not start"
val() { sed -n "s/^$1='\(.*\)'$/\1/p" "$work/dovecot/env"; }
user=$(val XMEL_DOVECOT_USER)
imaps=$(val XMEL_DOVECOT_IMAPSPORT)
ca=$(val XMEL_DOVECOT_CAFILE)
[ -n "$imaps" ] || die "the instance has no IMAP (install dovecot-imapd)"
gcc -O2 -Wall -Wextra -o "$work/firstpic" "$here/firstpic.c" -lX11 >"$work/firstpic.log" 2>&1 ||
    { cat "$work/firstpic.log" >&2; die "cannot build firstpic"; }

umask 077
cred=$work/cred
mkdir -p "$cred" "$work/home" "$work/run"
# Side by side, apart: two indicators that float on top at one place
# would each raise itself over the other.
val XMEL_DOVECOT_PASS | "$PY" "$here/mkprofile.py" "$cred/push.ini" "imaps://127.0.0.1" "$imaps" "$user" 10 0 \
    200 400 1024 768 || die "cannot write the push profile"
val XMEL_DOVECOT_PASS | "$PY" "$here/mkprofile.py" "$cred/poll.ini" "imaps://127.0.0.1" "$imaps" "$user" 10 0 \
    600 400 1024 768 || die "cannot write the poll profile"
umask 022
export HOME=$work/home XDG_RUNTIME_DIR=$work/run SSL_CERT_FILE=$ca SSL_CERT_DIR=$work
export SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null XMEL_MODULE_PATH=$(dirname "$xmel")
unset DBUS_SESSION_BUS_ADDRESS XMEL_BACKEND
"$xmel" --set push=off "$cred/poll.ini" >/dev/null || die "cannot turn push off in the poll profile"
printf 'From bench@localhost Mon Jan  1 00:00:00 2024\nSubject: one\n\nOne.\n' >"$work/mailbox"

"$PY" - "$work/push.cfg" <<EOF
import json, sys
json.dump({
    "xmel": "$xmel", "xbiff": "$(command -v xbiff)", "firstpic": "$work/firstpic", "work": "$work",
    "profile_push": "$cred/push.ini", "profile_poll": "$cred/poll.ini",
    "maildir": "$work/dovecot/mail/$user", "dovecot_conf": "$work/dovecot/dovecot.conf", "user": "$user",
    "imaps_port": $imaps, "mailfile": "$work/mailbox", "envfile": "$work/dovecot/env", "cafile": "$ca",
    "deliveries": ${DELIVERIES:-21}, "idle_s": ${IDLE_S:-60}, "kicks": ${KICKS:-20},
}, open(sys.argv[1], "w"))
EOF
timeout 900 "$repo/scripts/with-x.sh" "$PY" "$here/push.py" "$work/push.cfg" "$work/push.json" ||
    die "the push figures failed"
[ -n "$out" ] && cp "$work/push.json" "$out/push.json"

"$PY" - "$work/push.json" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))
pic, srv, idle, dis = r["picture"], r["server"], r["idle"], r["disconnects"]
m = idle["memory"]
print("| Push figure (IMAP over TLS, loopback Dovecot) | xMEL |")
print("|---|---|")
print("| delivery to the new picture, median of %d (min, max) | %.1f ms (%.1f, %.1f) |" %
      (len(pic["runs"]), pic["median_ms"], pic["min_ms"], pic["max_ms"]))
print("| of it the server's own: delivery to its EXISTS to a bare client in IDLE, median | %.1f ms |" %
      srv["median_ms"])
print("| xMEL's own share: EXISTS to the new picture (difference of the medians) | %.1f ms |" %
      (pic["median_ms"] - srv["median_ms"]))
for n, label in (("push", "push on, connection open"), ("poll", "push off (polled)"), ("xbiff", "xbiff")):
    print("| idle CPU over %.0f s, %s | %.4f %% of a core, %d wake-ups |" %
          (idle["idle_s"], label, idle[n]["percent"], idle[n]["wakeups"]))
for n, label in (("push", "push on (connection and TLS open)"), ("poll", "push off, after its poll")):
    print("| memory, %s: RSS / PSS / anonymous | %d kB / %d kB / %d kB |" %
          (label, m[n]["VmRSS"], m[n]["Pss"], m[n]["Anonymous"]))
print("| memory, push on less push off: RSS / PSS / anonymous | %+d kB / %+d kB / %+d kB |" %
      tuple(m["push"][k] - m["poll"][k] for k in ("VmRSS", "Pss", "Anonymous")))
print("| connections held after %d forced disconnects (most at once) | %d (%d) |" %
      (dis["kicks"], dis["held"], dis["most"]))
EOF

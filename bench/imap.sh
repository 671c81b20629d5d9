#!/bin/bash
# imap.sh - one IMAP check, whole process, side by side with curl's and
# fetchmail's, on the same Dovecot: in plain text, with STARTTLS on the
# plain port, and over TLS from the first byte.
#
#   bench/imap.sh [XMEL [OUTDIR]]  (default: build/xmel of the repo)
#
# It prints a table of its own; with OUTDIR it also leaves the figures
# there as imap-plain.json, imap-starttls.json and imap-tls.json, which
# bench/run.sh turns into rows of its table.
#
# The server is the private test instance of scripts/dovecot.sh on
# loopback (stock Dovecot but for a wrong password's delay: it forks a
# login process per connection, which every client pays alike); its
# address 127.0.0.5 has ssl = no, so the plain figure is plain for every
# client.  The mailbox holds 7 messages, 3 of them \Seen.  The clients:
#   xmel      xmel --check with a profile that carries the password
#   curl      curl imap://... -X 'STATUS INBOX (UNSEEN)' (--ssl-reqd for
#             STARTTLS), credentials from a netrc file
#   fetchmail fetchmail -c with an rc file (proto imap)
# Each figure is the median of RUNS whole processes (timeit.py, after 3
# warm-up runs each, round-robin).  The password lives only in files of
# mode 0600 in a temporary folder and is never printed.  Needs root (for
# Dovecot), dovecot-imapd, curl, fetchmail and python3.
#   RUNS=N   runs per client and figure (default 21)

set -u
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
PY=/usr/bin/python3
xmel=${1:-$repo/build/xmel}
runs=${RUNS:-21}
out=${2:-}

die() {
    echo "imap.sh: $*" >&2
    exit 1
}
[ -x "$xmel" ] || die "no xmel at $xmel (build first, or name it)"
for tool in curl fetchmail dovecot; do
    command -v "$tool" >/dev/null || die "$tool is not installed"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/xmel-imapbench.XXXXXX") || die "no temporary folder"
chmod 0755 "$work"
trap '"$repo/scripts/dovecot.sh" stop "$work/dovecot" >/dev/null 2>&1; rm -rf "$work"' EXIT
"$repo/scripts/dovecot.sh" start "$work/dovecot" 7 >/dev/null || die "Dovecot did not start"
"$repo/scripts/dovecot.sh" seen "$work/dovecot" 3 || die "cannot mark messages seen"
val() { sed -n "s/^$1='\(.*\)'$/\1/p" "$work/dovecot/env"; }
user=$(val XMEL_DOVECOT_USER)
imap=$(val XMEL_DOVECOT_IMAPPORT)
imaps=$(val XMEL_DOVECOT_IMAPSPORT)
plainhost=$(val XMEL_DOVECOT_PLAINHOST)
ca=$(val XMEL_DOVECOT_CAFILE)
[ -n "$imap" ] && [ -n "$imaps" ] || die "the instance has no IMAP (install dovecot-imapd)"

umask 077
cred=$work/cred
mkdir -p "$cred" "$work/home"
mkprof() { # FILE SERVER PORT
    val XMEL_DOVECOT_PASS | "$PY" "$here/mkprofile.py" "$1" "$2" "$3" "$user" || die "cannot write $1"
}
mkprof "$cred/plain.ini" "imap://$plainhost" "$imap"
mkprof "$cred/starttls.ini" "imap://127.0.0.1" "$imap"
mkprof "$cred/tls.ini" "imaps://localhost" "$imaps"
val XMEL_DOVECOT_PASS | "$PY" -c '
import sys
user, plainhost, imap, imaps, ca, out = sys.argv[1:7]
pw = sys.stdin.readline().rstrip("\n")
q = lambda s: "\"" + s.replace("\\", "\\\\").replace("\"", "\\\"") + "\""
with open(out + "/netrc", "w") as f:
    for host in (plainhost, "127.0.0.1", "localhost"):
        f.write("machine %s login %s password %s\n" % (host, user, pw))
def rc(name, host, port, opts):
    with open(out + "/" + name, "w") as f:
        f.write("poll %s proto imap port %s auth password user %s password %s %s\n" % (host, port, q(user), q(pw), opts))
rc("fetchmailrc-plain", plainhost, imap, "sslproto \x27\x27")
rc("fetchmailrc-starttls", "127.0.0.1", imap, "sslproto TLS1.2+ sslcertck sslcertfile %s sslcommonname localhost" % q(ca))
rc("fetchmailrc-tls", "localhost", imaps, "ssl sslcertck sslcertfile %s" % q(ca))
' "$user" "$plainhost" "$imap" "$imaps" "$ca" "$cred" || die "cannot write the credentials"
umask 022

export HOME=$work/home SSL_CERT_FILE=$ca XMEL_MODULE_PATH=$(dirname "$xmel")
unset DBUS_SESSION_BUS_ADDRESS XMEL_BACKEND
j() { "$PY" -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "$@"; }
curl_status() { # URL [curl options]
    local url=$1
    shift
    j /usr/bin/curl -s "$@" --netrc-file "$cred/netrc" "$url" -X 'STATUS INBOX (UNSEEN)'
}

# The answers first: every client must see the mailbox.
"$xmel" --check "$cred/tls.ini" | grep -qx 4 || die "xmel does not count 4 unseen messages"
/usr/bin/fetchmail -c -f "$cred/fetchmailrc-tls" >/dev/null 2>&1 || die "fetchmail does not see the mailbox"
curl -s --netrc-file "$cred/netrc" --cacert "$ca" "imaps://localhost:$imaps/" -X 'STATUS INBOX (UNSEEN)' |
    grep -q "UNSEEN 4" || die "curl does not see 4 unseen messages"

figure() { # NAME XMELPROFILE FETCHMAILRC CURL-ARGV-JSON
    echo "== $1 ($runs runs each)" >&2
    "$PY" "$here/timeit.py" "$runs" 3 \
        "xmel=$(j "$xmel" --check "$cred/$2")" \
        "fetchmail=$(j /usr/bin/fetchmail -c -f "$cred/$3")" \
        "curl=$4" >"$work/$1.json" || die "the $1 figure failed"
}
figure plain plain.ini fetchmailrc-plain "$(curl_status "imap://$plainhost:$imap/")"
figure starttls starttls.ini fetchmailrc-starttls "$(curl_status "imap://127.0.0.1:$imap/" --ssl-reqd --cacert "$ca")"
figure tls tls.ini fetchmailrc-tls "$(curl_status "imaps://localhost:$imaps/" --cacert "$ca")"
if [ -n "$out" ]; then
    for f in plain starttls tls; do
        cp "$work/$f.json" "$out/imap-$f.json" || die "cannot copy the figures to $out"
    done
fi

"$PY" - "$work" <<'EOF'
import json, sys
work = sys.argv[1]
print("| One IMAP check, whole process (median ms, min-max) | xmel | curl | fetchmail |")
print("|---|---|---|---|")
for name, label in (("plain", "plain text"), ("starttls", "STARTTLS on the plain port"), ("tls", "TLS from the first byte")):
    d = json.load(open("%s/%s.json" % (work, name)))
    cell = lambda c: "%.1f (%.1f-%.1f)" % (d[c]["median"], d[c]["min"], d[c]["max"])
    print("| %s | %s | %s | %s |" % (label, cell("xmel"), cell("curl"), cell("fetchmail")))
EOF

#!/bin/bash
# oauth.sh - the XOAUTH2 check beside curl's (--oauth2-bearer) on the
# same Dovecot, over IMAP and POP3 with TLS from the first byte, and what
# a password command costs a check.
#
#   bench/oauth.sh [XMEL]   (default: build/xmel of the repo)
#
# The server is the private test instance of scripts/dovecot.sh, whose
# oauth2 passdb asks the instance's token service about each token.
# The clients, each a whole process (timeit.py: median of RUNS after 3
# warm-up runs, round-robin):
#   xmel      xmel --check, auth=xoauth2, the token from a password command
#             (cat of a file of mode 0600)
#   curl      curl --oauth2-bearer with --login-options AUTH=XOAUTH2, its
#             options (the token among them) from a config file, never
#             from the command line
# The password command's cost: xmel --check over IMAP with the password
# in the profile, and with the same password from `cat FILE`.  The token
# and the password live only in files of mode 0600 and are never printed.
# Needs root (for Dovecot), dovecot-imapd, curl and python3.
#   RUNS=N   runs per client and figure (default 21)

set -u
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
PY=/usr/bin/python3
xmel=${1:-$repo/build/xmel}
runs=${RUNS:-21}

die() {
    echo "oauth.sh: $*" >&2
    exit 1
}
[ -x "$xmel" ] || die "no xmel at $xmel (build first, or name it)"
for tool in curl dovecot; do
    command -v "$tool" >/dev/null || die "$tool is not installed"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/xmel-oauthbench.XXXXXX") || die "no temporary folder"
chmod 0755 "$work"
trap '"$repo/scripts/dovecot.sh" stop "$work/dovecot" >/dev/null 2>&1; rm -rf "$work"' EXIT
"$repo/scripts/dovecot.sh" start "$work/dovecot" 7 >/dev/null || die "Dovecot did not start"
val() { sed -n "s/^$1='\(.*\)'$/\1/p" "$work/dovecot/env"; }
user=$(val XMEL_DOVECOT_USER)
pop3s=$(val XMEL_DOVECOT_TLSPORT)
imaps=$(val XMEL_DOVECOT_IMAPSPORT)
ca=$(val XMEL_DOVECOT_CAFILE)
[ -n "$imaps" ] || die "the instance has no IMAP (install dovecot-imapd)"

umask 077
cred=$work/cred
mkdir -p "$cred" "$work/home"
val XMEL_DOVECOT_TOKEN >"$cred/token"
val XMEL_DOVECOT_PASS >"$cred/password"
mkprof() { # FILE SERVER PORT (a field password the command stands in for)
    echo not-this-one | "$PY" "$here/mkprofile.py" "$1" "$2" "$3" "$user" || die "cannot write $1"
}
mkprof "$cred/imap-token.ini" "imaps://localhost" "$imaps"
mkprof "$cred/pop3-token.ini" "pop3s://localhost" "$pop3s"
mkprof "$cred/imap-command.ini" "imaps://localhost" "$imaps"
val XMEL_DOVECOT_PASS | "$PY" "$here/mkprofile.py" "$cred/imap-password.ini" "imaps://localhost" "$imaps" "$user" ||
    die "cannot write the password profile"
for p in imap-token pop3-token; do
    "$xmel" --set auth=xoauth2 --set "password-command=cat $cred/token" "$cred/$p.ini" >/dev/null ||
        die "cannot set the token command"
done
"$xmel" --set "password-command=cat $cred/password" "$cred/imap-command.ini" >/dev/null || die "cannot set the command"
for proto in imaps pop3s; do
    port=$imaps
    [ "$proto" = pop3s ] && port=$pop3s
    {
        printf 'url = "%s://localhost:%s/"\n' "$proto" "$port"
        printf 'user = "%s:"\n' "$user"
        printf 'oauth2-bearer = "%s"\n' "$(cat "$cred/token")"
        printf 'login-options = "AUTH=XOAUTH2"\n'
        printf 'cacert = "%s"\n' "$ca"
        [ "$proto" = imaps ] && printf 'request = "STATUS INBOX (UNSEEN)"\n'
        printf 'silent\n'
    } >"$cred/curl-$proto"
done
umask 022

export HOME=$work/home SSL_CERT_FILE=$ca XMEL_MODULE_PATH=$(dirname "$xmel")
unset DBUS_SESSION_BUS_ADDRESS XMEL_BACKEND
j() { "$PY" -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "$@"; }

# The answers first: every client must get in.
"$xmel" --check "$cred/imap-token.ini" | grep -qx 7 || die "xmel does not count 7 unseen messages with the token"
"$xmel" --check "$cred/pop3-token.ini" | grep -qx 7 || die "xmel does not count 7 messages over POP3 with the token"
"$xmel" --check "$cred/imap-command.ini" | grep -qx 7 || die "xmel does not count with the password command"
"$xmel" --check "$cred/imap-password.ini" | grep -qx 7 || die "xmel does not count with the password"
/usr/bin/curl -K "$cred/curl-imaps" | grep -q "UNSEEN 7" || die "curl does not get in over IMAP"
/usr/bin/curl -K "$cred/curl-pop3s" >/dev/null || die "curl does not get in over POP3"

timeit() { # NAME CLIENT=ARGV...
    local name=$1
    shift
    echo "== $name ($runs runs each)" >&2
    "$PY" "$here/timeit.py" "$runs" 3 "$@" >"$work/$name.json" || die "the $name figure failed"
}
timeit imap "xmel=$(j "$xmel" --check "$cred/imap-token.ini")" "curl=$(j /usr/bin/curl -K "$cred/curl-imaps")"
timeit pop3 "xmel=$(j "$xmel" --check "$cred/pop3-token.ini")" "curl=$(j /usr/bin/curl -K "$cred/curl-pop3s")"
timeit command "field=$(j "$xmel" --check "$cred/imap-password.ini")" \
    "command=$(j "$xmel" --check "$cred/imap-command.ini")"

"$PY" - "$work" <<'PYEOF'
import json, sys
work = sys.argv[1]
load = lambda n: json.load(open("%s/%s.json" % (work, n)))
cell = lambda d, c: "%.1f (%.1f-%.1f)" % (d[c]["median"], d[c]["min"], d[c]["max"])
print("| One XOAUTH2 check over TLS, whole process (median ms, min-max) | xmel | curl --oauth2-bearer |")
print("|---|---|---|")
for name, label in (("imap", "IMAP (port 993's way)"), ("pop3", "POP3 (port 995's way)")):
    d = load(name)
    print("| %s | %s | %s |" % (label, cell(d, "xmel"), cell(d, "curl")))
d = load("command")
print()
print("| The password command (IMAP over TLS, median ms, min-max) | from the profile | from `cat FILE` | added |")
print("|---|---|---|---|")
print("| xmel --check | %s | %s | %.1f |" % (cell(d, "field"), cell(d, "command"), d["command"]["median"] - d["field"]["median"]))
PYEOF

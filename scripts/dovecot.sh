#!/bin/bash
# dovecot.sh - a private Dovecot POP3 server on loopback for the tests.
#
# The mailbox check is tested against a real POP3 server, plain and over
# TLS, without touching the machine's own mail setup: this makes a Dovecot
# instance that lives entirely in one folder (its own configuration,
# base_dir, state_dir, log, passwd-file, maildirs and a throwaway CA), and
# listens on loopback only, on two free ports.  It is stopped by the pid in
# its master.pid, never by name.
#
#   dovecot.sh start DIR [N]       make and start an instance in DIR (an
#                                  empty or missing folder); the user has
#                                  N messages (default 3)
#   dovecot.sh stop DIR            stop it (DIR stays, with its log)
#   dovecot.sh count DIR N [USER]  give the mailbox of USER N messages
#   dovecot.sh user DIR USER [N]   add a user with the same password and N
#                                  messages (default 0), so that test
#                                  programs running side by side each own
#                                  a mailbox
#   dovecot.sh add DIR N [USER]    deliver N more messages to USER, keeping
#                                  those there (as new mail arrives)
#   dovecot.sh seen DIR N [USER]   mark N of the messages of USER \Seen (as
#                                  a mail program that read them would)
#   dovecot.sh deliver DIR [USER]  one new message for USER, as a delivery
#                                  agent leaves it (written in tmp/, then
#                                  moved into new/)
#   dovecot.sh restart DIR         stop the instance and start it again
#                                  with the same configuration and ports
#   dovecot.sh logins DIR [USER]   print how many logins the server saw
#                                  (of USER, or of anyone)
#   dovecot.sh run [N] -- CMD...   start an instance in a temporary folder,
#                                  run CMD with the variables below in its
#                                  environment, stop the instance, and exit
#                                  with CMD's status
#
# DIR/env (mode 0600) holds the variables that the tests read; source it
# with "set -a; . DIR/env; set +a":
#   XMEL_DOVECOT_DIR      the instance folder (for count/logins)
#   XMEL_DOVECOT_SCRIPT   this script
#   XMEL_DOVECOT_HOST     127.0.0.1 (its plain port offers STLS, as stock
#                         Dovecot does with ssl = yes)
#   XMEL_DOVECOT_PLAINHOST  127.0.0.5: the same ports with ssl = no there,
#                         so the plain port offers no STLS
#   XMEL_DOVECOT_HOST6    ::1, when the machine has IPv6 loopback (else unset)
#   XMEL_DOVECOT_PORT     plain POP3 port
#   XMEL_DOVECOT_TLSPORT  POP3-over-TLS port (TLS from the first byte)
#   XMEL_DOVECOT_IMAPPORT   IMAP port (STARTTLS offered, as for STLS), when
#                           dovecot-imapd is installed (else unset)
#   XMEL_DOVECOT_IMAPSPORT  IMAP-over-TLS port (TLS from the first byte)
#   XMEL_DOVECOT_USER     the user name
#   XMEL_DOVECOT_PASS     the password: random, made for this instance only
#   XMEL_DOVECOT_COUNT    the number of messages the user started with
#   XMEL_DOVECOT_CAFILE   the throwaway CA that signed the server's
#                         certificate (DNS:localhost, IP:127.0.0.1, IP:::1);
#                         clients trust it through SSL_CERT_FILE, which
#                         "run" sets to it for CMD
#   XMEL_DOVECOT_TLS_WRONGNAME   127.0.0.2: the TLS port there shows a
#                                certificate of the CA for another host
#   XMEL_DOVECOT_TLS_SELFSIGNED  127.0.0.3: a self-signed certificate
#   XMEL_DOVECOT_TLS_EXPIRED     127.0.0.4: an expired certificate of the CA
#   XMEL_DOVECOT_TOKEN    an OAuth2 access token that the server takes for
#                         the user (XOAUTH2, OAUTHBEARER), random, made for
#                         this instance only
#   XMEL_DOVECOT_TOKENS   the file of the tokens it takes, one "TOKEN USER"
#                         a line; a test may add its own (read at each login)
#
# The tokens are checked by a small token service of the instance's own
# on loopback (token-service.py), which Dovecot's oauth2 passdb asks.
#
# The password never appears on a command line or in the output: it goes
# into the passwd-file only as a SHA512-CRYPT hash (through stdin), and in
# clear only into DIR/env.  Needs dovecot-core, dovecot-pop3d, openssl and
# iproute2 (ss), and dovecot-imapd for IMAP.  XMEL_DOVECOT_STOCK_ADDR=ADDR
# (for "start") adds a listening address and the certificate's name for
# it, and leaves disable_plaintext_auth as shipped;
# runs as root (Dovecot's master must).  Logins are stock Dovecot except
# auth_failure_delay = 0 and no login penalty per address, so a wrong
# password is answered at once however many came before.  User names are
# compared in lower case, as Dovecot does.

set -u

die() {
    echo "dovecot.sh: $*" >&2
    exit 1
}

here=$(cd "$(dirname "$0")" && pwd)
self="$here/$(basename "$0")"
free_port() {
    # A port that nothing listens on right now, from the ephemeral range.
    local p i
    for ((i = 0; i < 200; i++)); do
        p=$((20000 + RANDOM % 30000))
        if ! ss -Hltn "sport = :$p" 2>/dev/null | grep -q .; then
            echo "$p"
            return 0
        fi
    done
    return 1
}

have_ipv6() {
    # The loopback interface carries ::1.
    grep -q '^00000000000000000000000000000001 .* lo$' /proc/net/if_inet6 2>/dev/null
}

. "$(dirname "$0")/dovecot-common.sh"

# add_user DIR USER: a passwd-file entry with the instance's password
# (kept as it is when the user exists already).
add_user() {
    local dir=$1 user=$2 hash now
    grep -q "^$user:" "$dir/passwd" 2>/dev/null && return 0
    hash=$(grep '^XMEL_DOVECOT_PASS=' "$dir/env" | cut -d= -f2- | tr -d "'" | openssl passwd -6 -stdin) ||
        die "cannot hash the password"
    # Tests add users side by side: one at a time, each through a file of
    # its own, so that no entry is lost.
    (
        flock 9
        grep -q "^$user:" "$dir/passwd" 2>/dev/null && exit 0
        tmp=$(mktemp "$dir/passwd.XXXXXX") || exit 1
        cp "$dir/passwd" "$tmp" 2>/dev/null || : >"$tmp"
        printf '%s:{SHA512-CRYPT}%s::::::\n' "$user" "$hash" >>"$tmp"
        chmod 0640 "$tmp"
        chgrp dovecot "$tmp" 2>/dev/null
        mv "$tmp" "$dir/passwd"
    ) 9>"$dir/passwd.lock" || die "cannot add user $user"
    # Dovecot looks at the file at most once a second: a lookup in the
    # second of the change may still see the old file.  Return only when
    # the next lookup is sure to see the new one.
    now=$(date +%s)
    while [ "$(date +%s)" = "$now" ]; do sleep 0.1; done
}

make_certs() {
    local t=$1
    mkdir -p "$t"
    (
        cd "$t" || exit 1
        make_ca "xMEL test CA" || exit 1
        make_leaf server "DNS:localhost,IP:127.0.0.1,IP:::1${XMEL_DOVECOT_STOCK_ADDR:+,IP:$XMEL_DOVECOT_STOCK_ADDR}" &&
            sign_leaf server || exit 1
        make_leaf wrongname "DNS:wrong-host.invalid,IP:198.51.100.7" && sign_leaf wrongname || exit 1
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
            -subj "/CN=127.0.0.3" -keyout selfsigned.key -out selfsigned.pem \
            -addext "subjectAltName=DNS:localhost,IP:127.0.0.3" || exit 1
        # An expired certificate needs explicit dates, which only "openssl ca" sets.
        make_leaf expired "DNS:localhost,IP:127.0.0.4" || exit 1
        mkdir -p ca.db && : >ca.db/index.txt && echo 1000 >ca.db/serial
        cat >ca.cnf <<EOF
[ca]
default_ca = testca
[testca]
dir = $t/ca.db
database = \$dir/index.txt
serial = \$dir/serial
new_certs_dir = \$dir
certificate = $t/ca.pem
private_key = $t/ca.key
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[anything]
commonName = supplied
EOF
        openssl ca -batch -config ca.cnf -in expired.csr -out expired.pem -notext \
            -startdate 20200101000000Z -enddate 20200201000000Z -extfile expired.ext || exit 1
        chmod 0644 ./*.pem
        chmod 0600 ./*.key
    ) >"$t/openssl.log" 2>&1 || die "cannot make the test certificates (see $t/openssl.log)"
}

cmd_start() {
    [ $# -ge 1 ] || die "usage: dovecot.sh start DIR [N]"
    local dir=$1 n=${2:-3}
    command -v dovecot >/dev/null || die "dovecot is not installed (dovecot-core, dovecot-pop3d)"
    command -v openssl >/dev/null || die "openssl is not installed"
    dir=$(instance_dir "$dir") || exit 1

    local port tlsport imapport="" imapsport="" listen host6=""
    port=$(free_port) || die "no free port"
    tlsport=$(free_port) || die "no free port"
    while [ "$tlsport" = "$port" ]; do tlsport=$(free_port); done
    if [ -x /usr/lib/dovecot/imap ] && [ -x /usr/lib/dovecot/imap-login ]; then
        imapport=$(free_port) || die "no free port"
        while [ "$imapport" = "$port" ] || [ "$imapport" = "$tlsport" ]; do imapport=$(free_port); done
        imapsport=$(free_port) || die "no free port"
        while [ "$imapsport" = "$port" ] || [ "$imapsport" = "$tlsport" ] || [ "$imapsport" = "$imapport" ]; do
            imapsport=$(free_port)
        done
    fi
    listen="127.0.0.1, 127.0.0.2, 127.0.0.3, 127.0.0.4, 127.0.0.5"
    # The stock variant (scripts/dovecot-netns.sh) also listens on an
    # address that is not loopback, and logs in as Dovecot does out of
    # the box: no plain-text login from a client that is not local.
    local plainauth=""
    if [ -n "${XMEL_DOVECOT_STOCK_ADDR:-}" ]; then
        listen="$listen, $XMEL_DOVECOT_STOCK_ADDR"
        plainauth="# disable_plaintext_auth as shipped (yes)"
    fi
    if have_ipv6; then
        listen="$listen, ::1"
        host6="::1"
    fi

    make_certs "$dir/tls"

    local pass token
    pass=$(random_password)
    token=$(random_password)$(random_password)
    umask 077
    {
        echo "XMEL_DOVECOT_DIR='$dir'"
        echo "XMEL_DOVECOT_SCRIPT='$self'"
        echo "XMEL_DOVECOT_HOST='127.0.0.1'"
        echo "XMEL_DOVECOT_PLAINHOST='127.0.0.5'"
        [ -n "$host6" ] && echo "XMEL_DOVECOT_HOST6='$host6'"
        echo "XMEL_DOVECOT_PORT='$port'"
        echo "XMEL_DOVECOT_TLSPORT='$tlsport'"
        [ -n "$imapport" ] && echo "XMEL_DOVECOT_IMAPPORT='$imapport'"
        [ -n "$imapsport" ] && echo "XMEL_DOVECOT_IMAPSPORT='$imapsport'"
        echo "XMEL_DOVECOT_USER='xmel'"
        echo "XMEL_DOVECOT_PASS='$pass'"
        echo "XMEL_DOVECOT_COUNT='$n'"
        echo "XMEL_DOVECOT_CAFILE='$dir/tls/ca.pem'"
        echo "XMEL_DOVECOT_TLS_WRONGNAME='127.0.0.2'"
        echo "XMEL_DOVECOT_TLS_SELFSIGNED='127.0.0.3'"
        echo "XMEL_DOVECOT_TLS_EXPIRED='127.0.0.4'"
        echo "XMEL_DOVECOT_TOKEN='$token'"
        echo "XMEL_DOVECOT_TOKENS='$dir/tokens'"
    } >"$dir/env"
    printf '%s xmel\n' "$token" >"$dir/tokens"
    umask 022
    unset pass token
    start_token_service "$dir"

    : >"$dir/passwd"
    add_user "$dir" xmel
    fill_mailbox "$dir" xmel "$n"

    write_conf "$dir" "xmel-test-$(basename "$dir")" "$listen" "$port" "$tlsport"
    [ -n "$plainauth" ] && sed -i "s/^disable_plaintext_auth = no\$/$plainauth/" "$dir/dovecot.conf"
    cat >>"$dir/dovecot.conf" <<EOF
local 127.0.0.2 {
  ssl_cert = <$dir/tls/wrongname.pem
  ssl_key = <$dir/tls/wrongname.key
}
local 127.0.0.3 {
  ssl_cert = <$dir/tls/selfsigned.pem
  ssl_key = <$dir/tls/selfsigned.key
}
local 127.0.0.4 {
  ssl_cert = <$dir/tls/expired.pem
  ssl_key = <$dir/tls/expired.key
}
local 127.0.0.5 {
  ssl = no
}
$([ -n "$imapport" ] && cat <<IMAP
# IMAP beside POP3, on the same addresses, users and certificates.
protocols = \$protocols imap
service imap-login {
  inet_listener imap {
    port = $imapport
  }
  inet_listener imaps {
    port = $imapsport
    ssl = yes
  }
}
IMAP
)
# OAuth2 tokens (XOAUTH2, OAUTHBEARER) for the same users, checked by the
# instance's token service; passwords still go to the passwd-file.
auth_mechanisms = plain xoauth2 oauthbearer
passdb {
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = $dir/oauth2.conf.ext
}
# Failed logins from loopback must not slow down the next test's login
# (anvil's penalty doubles the delay up to 15 s per address).
service anvil {
  chroot =
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
EOF

    start_instance "$dir" 127.0.0.1 "$port" "$tlsport"
    if [ -n "$imapport" ]; then
        imap_answers() { answers 127.0.0.1 "$imapport" && answers 127.0.0.1 "$imapsport"; }
        wait_until 100 imap_answers || { cmd_stop "$dir"; die "dovecot did not answer on its IMAP ports (see $dir/log)"; }
    fi
    echo "dovecot.sh: POP3 on 127.0.0.1:$port, POP3 over TLS on 127.0.0.1:$tlsport${imapport:+, IMAP on 127.0.0.1:$imapport, IMAP over TLS on 127.0.0.1:$imapsport}; variables in $dir/env"
}

# start_token_service DIR: the token service on a free loopback port, and
# DIR/oauth2.conf.ext that points Dovecot at it.
start_token_service() {
    local dir=$1 i
    rm -f "$dir/run/token.port"
    python3 "$(dirname "$self")/token-service.py" "$dir/tokens" "$dir/run/token.port" \
        </dev/null >"$dir/log/token-service.log" 2>&1 &
    echo $! >"$dir/run/token.pid"
    for ((i = 0; i < 100; i++)); do
        [ -s "$dir/run/token.port" ] && break
        sleep 0.05
    done
    [ -s "$dir/run/token.port" ] || die "the token service did not start (see $dir/log/token-service.log)"
    local url="http://127.0.0.1:$(cat "$dir/run/token.port")"
    cat >"$dir/oauth2.conf.ext" <<EOF
introspection_mode = get
tokeninfo_url = $url/tokeninfo?access_token=
introspection_url = $url/introspect?access_token=
username_attribute = sub
EOF
}

cmd_stop() {
    [ $# -ge 1 ] || die "usage: dovecot.sh stop DIR"
    stop_instance "$1"
    if [ -s "$1/run/token.pid" ]; then
        kill "$(cat "$1/run/token.pid")" 2>/dev/null
        rm -f "$1/run/token.pid"
    fi
}

cmd_count() {
    [ $# -ge 2 ] || die "usage: dovecot.sh count DIR N [USER]"
    local dir=$1 n=$2 user
    user=$(printf '%s' "${3:-xmel}" | tr 'A-Z' 'a-z')
    case $n in '' | *[!0-9]*) die "not a number: $n" ;; esac
    grep -q "^$user:" "$dir/passwd" || die "no user $user"
    fill_mailbox "$dir" "$user" "$n"
}

cmd_add() {
    [ $# -ge 2 ] || die "usage: dovecot.sh add DIR N [USER]"
    local dir=$1 n=$2 user md i stamp
    user=$(printf '%s' "${3:-xmel}" | tr 'A-Z' 'a-z')
    case $n in '' | *[!0-9]*) die "not a number: $n" ;; esac
    md="$dir/mail/$user"
    [ -d "$md/new" ] || die "no mailbox of $user"
    stamp=$(date +%s.%N)
    for ((i = 1; i <= n; i++)); do
        printf 'From: sender%d@localhost\r\nTo: %s@localhost\r\nSubject: arrived %d\r\nDate: %s\r\n\r\nArrived %d of %d.\r\n' \
            "$i" "$user" "$i" "$(date -R)" "$i" "$n" >"$md/tmp/$stamp.A$i.xmel" || die "cannot deliver to $user"
        chown nobody:nogroup "$md/tmp/$stamp.A$i.xmel"
        mv "$md/tmp/$stamp.A$i.xmel" "$md/new/" || die "cannot deliver to $user"
    done
}

cmd_seen() {
    [ $# -ge 2 ] || die "usage: dovecot.sh seen DIR N [USER]"
    local dir=$1 n=$2 user md f i=0
    user=$(printf '%s' "${3:-xmel}" | tr 'A-Z' 'a-z')
    case $n in '' | *[!0-9]*) die "not a number: $n" ;; esac
    md="$dir/mail/$user"
    [ -d "$md/new" ] || die "no mailbox of $user"
    # A maildir message that was read lives in cur/ with the S flag.
    for f in "$md"/new/*; do
        [ -f "$f" ] || continue
        [ "$i" -lt "$n" ] || break
        mv "$f" "$md/cur/$(basename "$f"):2,S" || die "cannot mark $f"
        i=$((i + 1))
    done
    [ "$i" -eq "$n" ] || die "only $i messages to mark in the mailbox of $user"
}

cmd_deliver() {
    [ $# -ge 1 ] || die "usage: dovecot.sh deliver DIR [USER]"
    local dir=$1 user md name
    user=$(printf '%s' "${2:-xmel}" | tr 'A-Z' 'a-z')
    md="$dir/mail/$user"
    [ -d "$md/new" ] || die "no mailbox of $user"
    name="$(date +%s).M$$R$RANDOM.xmel"
    printf 'From: tester@localhost\r\nTo: %s@localhost\r\nSubject: delivered\r\nDate: %s\r\n\r\nDelivered.\r\n' \
        "$user" "$(date -R)" >"$md/tmp/$name" || die "cannot write into $md/tmp"
    chown nobody:nogroup "$md/tmp/$name"
    mv "$md/tmp/$name" "$md/new/$name" || die "cannot deliver into $md/new"
}

cmd_restart() {
    [ $# -ge 1 ] || die "usage: dovecot.sh restart DIR"
    local dir=$1 i
    [ -s "$dir/env" ] || die "no instance in $dir"
    (
        set -a
        . "$dir/env"
        set +a
        stop_instance "$dir"
        start_instance "$dir" 127.0.0.1 "$XMEL_DOVECOT_PORT" "$XMEL_DOVECOT_TLSPORT"
        if [ -n "${XMEL_DOVECOT_IMAPPORT:-}" ]; then
            for ((i = 0; i < 100; i++)); do
                answers 127.0.0.1 "$XMEL_DOVECOT_IMAPPORT" && answers 127.0.0.1 "$XMEL_DOVECOT_IMAPSPORT" && exit 0
                sleep 0.1
            done
            die "dovecot did not answer on its IMAP ports after the restart (see $dir/log)"
        fi
    )
}

cmd_user() {
    [ $# -ge 2 ] || die "usage: dovecot.sh user DIR USER [N]"
    local dir=$1 user n=${3:-0}
    # Dovecot compares user names in lower case (auth_username_format).
    user=$(printf '%s' "$2" | tr 'A-Z' 'a-z')
    case $user in '' | *[!a-z0-9._-]*) die "bad user name: $user" ;; esac
    case $n in '' | *[!0-9]*) die "not a number: $n" ;; esac
    add_user "$dir" "$user"
    fill_mailbox "$dir" "$user" "$n"
}

cmd_logins() {
    [ $# -ge 1 ] || die "usage: dovecot.sh logins DIR [USER]"
    local dir=$1 user
    user=$(printf '%s' "${2:-}" | tr 'A-Z' 'a-z')
    if [ -n "$user" ]; then
        grep -Ec "(pop3|imap)-login: Info: Login: user=<$user>," "$dir/log/dovecot.log"
    else
        grep -Ec "(pop3|imap)-login: Info: Login: user=<" "$dir/log/dovecot.log"
    fi
    return 0
}

cmd_run() {
    local n=3
    if [ $# -ge 1 ] && [ "$1" != "--" ]; then
        n=$1
        shift
    fi
    [ "${1:-}" = "--" ] && shift
    [ $# -ge 1 ] || die "usage: dovecot.sh run [N] -- CMD..."
    local rc
    # Not local: the EXIT trap runs after this function has returned.
    run_dir=$(mktemp -d "${TMPDIR:-/tmp}/xmel-dovecot.XXXXXX") || die "no temporary folder"
    local dir=$run_dir
    trap 'cmd_stop "$run_dir"; rm -rf "$run_dir"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    cmd_start "$dir" "$n" || exit 1
    (
        set -a
        . "$dir/env"
        SSL_CERT_FILE=$XMEL_DOVECOT_CAFILE
        set +a
        exec "$@"
    )
    rc=$?
    return $rc
}

[ $# -ge 1 ] || die "usage: dovecot.sh start|stop|restart|count|add|seen|deliver|user|logins|run ..."
what=$1
shift
case $what in
start) cmd_start "$@" ;;
stop) cmd_stop "$@" ;;
count) cmd_count "$@" ;;
add) cmd_add "$@" ;;
seen) cmd_seen "$@" ;;
user) cmd_user "$@" ;;
deliver) cmd_deliver "$@" ;;
restart) cmd_restart "$@" ;;
logins) cmd_logins "$@" ;;
run) cmd_run "$@" ;;
*) die "unknown command: $what" ;;
esac

#!/bin/bash
# dovecot-bench.sh - the benchmark's POP3 server: a private Dovecot tuned
# like a busy production server.
#
# Stock Dovecot forks a new login process for every connection and a new
# pop3 process for every session, which adds about 10 ms to every check
# whoever the client is, and holds a wrong password's answer back.  A busy
# server keeps processes ready instead; this instance does the same, so
# that the figures measure the clients and not the server's fork:
#   pop3-login and pop3: service_count = 0 (a process serves many
#   connections) and process_min_avail = 2 (two are forked in advance);
#   auth_failure_delay = 0.
# Everything else is stock.  The instance lives in one folder (its
# configuration, base_dir, state_dir, log, passwd-file, maildir, a
# throwaway CA) and is stopped by the pid in its master.pid.
#
#   dovecot-bench.sh start DIR LISTEN [N [PLAIN]]
#                                           LISTEN: the addresses, e.g.
#                                           "127.0.0.1, 198.18.0.2"; the
#                                           user has N messages (default 7);
#                                           PLAIN: those of LISTEN that
#                                           have ssl = no
#   dovecot-bench.sh stop DIR
#
# The ports are 110 and 995 unless BENCH_POP3_PORT and BENCH_POP3S_PORT say
# otherwise; run.sh starts it inside a network namespace of its own, where
# those ports are free.  The server certificate names localhost,
# 127.0.0.1 and every address of LISTEN.  As on a stock Dovecot with
# ssl = yes, the plain port offers STLS; on the addresses of PLAIN it does
# not (a local block with ssl = no), so a client that asks for the
# capabilities goes on in plain text there.
#
# DIR/env (mode 0600) holds BENCH_USER, BENCH_PASS (random, for this
# instance only), BENCH_COUNT, BENCH_CAFILE, BENCH_POP3_PORT and
# BENCH_POP3S_PORT.  The password goes into the passwd-file only as a
# SHA512-CRYPT hash (through stdin), never onto a command line.  Runs as
# root (Dovecot's master must); the mail belongs to nobody.

set -u

die() {
    echo "dovecot-bench.sh: $*" >&2
    exit 1
}

. "$(dirname "$0")/../scripts/dovecot-common.sh"

make_certs() {
    local t=$1 san=$2
    mkdir -p "$t"
    (
        cd "$t" || exit 1
        make_ca "xMEL bench CA" && make_leaf server "$san" localhost && sign_leaf server || exit 1
        chmod 0644 ./*.pem
        chmod 0600 ./*.key
    ) >"$t/openssl.log" 2>&1 || die "cannot make the certificates (see $t/openssl.log)"
}

cmd_start() {
    [ $# -ge 2 ] || die "usage: dovecot-bench.sh start DIR LISTEN [N [PLAIN]]"
    local dir=$1 listen=$2 n=${3:-7} plain=${4:-}
    local port=${BENCH_POP3_PORT:-110} tlsport=${BENCH_POP3S_PORT:-995}
    command -v dovecot >/dev/null || die "dovecot is not installed (dovecot-core, dovecot-pop3d)"
    dir=$(instance_dir "$dir") || exit 1

    local san="DNS:localhost,IP:127.0.0.1" a
    for a in ${listen//,/ }; do
        [ "$a" = 127.0.0.1 ] || san="$san,IP:$a"
    done
    make_certs "$dir/tls" "$san"

    local pass hash
    pass=$(random_password)
    umask 077
    {
        echo "BENCH_USER='bench'"
        echo "BENCH_PASS='$pass'"
        echo "BENCH_COUNT='$n'"
        echo "BENCH_CAFILE='$dir/tls/ca.pem'"
        echo "BENCH_POP3_PORT='$port'"
        echo "BENCH_POP3S_PORT='$tlsport'"
    } >"$dir/env"
    hash=$(printf '%s' "$pass" | openssl passwd -6 -stdin) || die "cannot hash the password"
    unset pass
    printf 'bench:{SHA512-CRYPT}%s::::::\n' "$hash" >"$dir/passwd"
    umask 022
    chmod 0640 "$dir/passwd"
    chgrp dovecot "$dir/passwd" 2>/dev/null
    fill_mailbox "$dir" bench "$n"

    # A busy server's processes: forked in advance and kept for many
    # connections, so no check waits for a fork.
    write_conf "$dir" "xmel-bench-$(basename "$dir")" "$listen" "$port" "$tlsport" \
        "  service_count = 0
  process_min_avail = 2"
    cat >>"$dir/dovecot.conf" <<EOF
service pop3 {
  service_count = 0
  process_min_avail = 2
}
service anvil {
  chroot =
}
EOF
    for a in ${plain//,/ }; do
        printf 'local %s {\n  ssl = no\n}\n' "$a" >>"$dir/dovecot.conf"
    done

    start_instance "$dir" "${listen%%,*}" "$port" "$tlsport"
}

cmd_stop() {
    [ $# -ge 1 ] || die "usage: dovecot-bench.sh stop DIR"
    stop_instance "$1"
}

[ $# -ge 1 ] || die "usage: dovecot-bench.sh start|stop ..."
what=$1
shift
case $what in
start) cmd_start "$@" ;;
stop) cmd_stop "$@" ;;
*) die "unknown command: $what" ;;
esac

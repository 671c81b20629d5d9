#!/bin/bash
# roundtrips.sh - the round trips of one check over a slow link, and the
# check's own CPU time beside fetchmail's.
#
#   bench/roundtrips.sh           (as root; about two minutes)
#
# Knobs (environment):
#   BENCH_NO_INSTALL=1     skip apt-get (the packages are there already)
#   BENCH_XMEL=PATH        measure this xmel binary instead of building one
#   BENCH_XMEL_BEFORE=PATH also measure this one, side by side (an older
#                          build, to show what changed)
#   BENCH_BUILD=DIR        build folder (default build-bench in the repo)
#   BENCH_RUNS=N           runs of each link figure (default 11)
#   BENCH_CPU_RUNS=N       runs of the CPU figure (default 31)
#   BENCH_DOC=FILE         where the section goes (default
#                          docs/performance.md; "-" only prints it)
#   BENCH_KEEP=1           keep the work folder (JSON of every run, traces)
#
# The same set-up as bench/run.sh: the benchmark Dovecot
# (bench/dovecot-bench.sh) in a server namespace, a client namespace that
# reaches it over a link delaying each direction by 25 ms
# (bench/netlink.sh).  198.18.0.3 has ssl = no: the plain figures; its
# port 10110 is the same server behind bench/capafilter.py, which drops
# PIPELINING from the capability list: the plain figure of a server that
# does not read ahead.  198.18.0.2 offers STLS on 110 and TLS on 995.
# The CPU figure runs on the server namespace's loopback against
# 127.0.0.5 (ssl = no), xmel --check and fetchmail -c taking turns; it is
# the client process's own user and system time (bench/cputime.py), not
# the server's password hashing.  Every process started here is stopped
# by its pid; the namespaces are deleted at the end, also on Ctrl-C.  The
# password lives only in files of mode 0600 in the work folder.

set -u
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
PY=/usr/bin/python3

die() {
    echo "roundtrips.sh: $*" >&2
    exit 1
}
say() {
    echo "== $*" >&2
}

[ "$(id -u)" -eq 0 ] || die "run as root (namespaces, Dovecot and apt-get need it)"
runs=${BENCH_RUNS:-11}
cpu_runs=${BENCH_CPU_RUNS:-31}
doc=${BENCH_DOC:-$repo/docs/performance.md}
delay_ms=25

if [ "${BENCH_NO_INSTALL:-0}" != 1 ]; then
    say "installing packages"
    export DEBIAN_FRONTEND=noninteractive
    { apt-get update -q && apt-get install -y -q --no-install-recommends cmake g++ make pkg-config libssl-dev \
        libx11-dev libsecret-1-dev libsdl2-dev libfltk1.3-dev dovecot-core dovecot-pop3d openssl fetchmail curl \
        python3 iproute2 vde-switch vde-wirefilter; } >/tmp/xmel-roundtrips-apt.log 2>&1 ||
        die "apt-get failed (see /tmp/xmel-roundtrips-apt.log)"
fi
for tool in dovecot fetchmail curl vde_switch wirefilter; do
    command -v "$tool" >/dev/null || die "$tool is missing (run without BENCH_NO_INSTALL=1)"
done

work=$(mktemp -d /tmp/xmel-roundtrips.XXXXXX) || die "no work folder"
chmod 0755 "$work"
net="$work/net"
dove="$work/dovecot"
relay_pid=
cleanup() {
    if [ -n "$relay_pid" ]; then kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null; fi
    [ -d "$dove" ] && "$here/dovecot-bench.sh" stop "$dove"
    [ -d "$net" ] && "$here/netlink.sh" down "$net"
    if [ "${BENCH_KEEP:-0}" = 1 ]; then
        echo "roundtrips.sh: the work folder stays: $work" >&2
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -n "${BENCH_XMEL:-}" ]; then
    xmel=$BENCH_XMEL
else
    build=${BENCH_BUILD:-$repo/build-bench}
    say "building xmel in $build"
    { cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXMEL_TESTS=OFF &&
        cmake --build "$build" -j6 --target xmel; } >"$work/build.log" 2>&1 ||
        { tail -20 "$work/build.log" >&2; die "the build failed"; }
    xmel=$build/xmel
fi
[ -x "$xmel" ] || die "$xmel is not a program"
before=${BENCH_XMEL_BEFORE:-}
[ -z "$before" ] || [ -x "$before" ] || die "$before is not a program"

cut -d' ' -f1-3 /proc/loadavg >"$work/load-start"
say "network namespaces and the delaying link"
"$here/netlink.sh" up "$net" "$delay_ms" || die "cannot make the network"
ns_s=$("$here/netlink.sh" ns "$net" server)
ns_c=$("$here/netlink.sh" ns "$net" client)
in_s() { ip netns exec "$ns_s" "$@"; }
in_c() { ip netns exec "$ns_c" "$@"; }

say "benchmark Dovecot and the relay without PIPELINING"
plain_lo=127.0.0.5 plain_link=198.18.0.3 tls_link=198.18.0.2
in_s "$here/dovecot-bench.sh" start "$dove" "127.0.0.1, $plain_lo, $tls_link, $plain_link" 7 \
    "$plain_lo, $plain_link" || die "Dovecot did not start"
ip netns exec "$ns_s" "$PY" "$here/capafilter.py" $plain_link 10110 $plain_lo 110 "$work/relay.ready" &
relay_pid=$!
for ((i = 0; i < 100; i++)); do
    [ -e "$work/relay.ready" ] && break
    sleep 0.05
done
[ -e "$work/relay.ready" ] || die "the relay did not start"
BENCH_USER=$(sed -n "s/^BENCH_USER='\(.*\)'$/\1/p" "$dove/env")
BENCH_CAFILE=$(sed -n "s/^BENCH_CAFILE='\(.*\)'$/\1/p" "$dove/env")
pass_line() { sed -n "s/^BENCH_PASS='\(.*\)'$/\1/p" "$dove/env"; }

umask 077
mkdir -p "$work/home" "$work/run" "$work/cred"
cred=$work/cred
mkprof() { # FILE SERVER PORT
    pass_line | "$PY" "$here/mkprofile.py" "$1" "$2" "$3" "$BENCH_USER" 10 0 200 400 1024 768 ||
        die "cannot write $1"
}
mkprof "$cred/plain.ini" $plain_lo 110
mkprof "$cred/link-plain.ini" $plain_link 110
mkprof "$cred/link-nopipe.ini" $plain_link 10110
mkprof "$cred/link-stls.ini" $tls_link 110
mkprof "$cred/link-tls.ini" $tls_link 995
pass_line | "$PY" -c '
import sys
pw = sys.stdin.readline().rstrip("\n")
q = lambda s: "\"" + s.replace("\\", "\\\\").replace("\"", "\\\"") + "\""
print("poll %s proto pop3 port 110 auth password user %s password %s fetchall sslproto \x27\x27"
      % (sys.argv[2], q(sys.argv[1]), q(pw)))
' "$BENCH_USER" $plain_lo >"$cred/fetchmailrc" || die "cannot write fetchmail's rc file"
umask 022

unset DBUS_SESSION_BUS_ADDRESS XMEL_BACKEND
export HOME=$work/home XDG_RUNTIME_DIR=$work/run SSL_CERT_FILE=$BENCH_CAFILE

j() { "$PY" -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "$@"; }

say "round trip of the link"
# A connect to a closed port is answered with a reset: one round trip.
in_c "$PY" -c '
import json, socket, statistics, time
r = []
for _ in range(12):
    s = socket.socket(); t = time.perf_counter()
    try:
        s.connect(("198.18.0.2", 9))
    except ConnectionRefusedError:
        pass
    r.append((time.perf_counter() - t) * 1000); s.close(); time.sleep(0.02)
print(json.dumps({"median": statistics.median(r[1:]), "min": min(r[1:]), "max": max(r[1:]), "runs": r[1:]}))
' >"$work/rtt.json" || die "cannot measure the round trip"

say "what each check sends in one write (traces)"
for name in link-plain link-nopipe link-stls link-tls; do
    in_c "$xmel" --check --verbose "$cred/$name.ini" >"$work/trace-$name.txt" 2>&1 ||
        die "the $name check failed (see $work/trace-$name.txt)"
done

for name in link-plain link-nopipe link-stls link-tls; do
    say "one complete check over the link, $name ($runs runs each)"
    clients=("xmel=$(j "$xmel" --check "$cred/$name.ini")")
    [ -z "$before" ] || clients+=("before=$(j "$before" --check "$cred/$name.ini")")
    in_c "$PY" "$here/timeit.py" "$runs" 2 "${clients[@]}" >"$work/$name.json" || die "the $name figure failed"
done

say "the check's own CPU time beside fetchmail's ($cpu_runs runs each)"
clients=("xmel=$(j "$xmel" --check "$cred/plain.ini")" "fetchmail=$(j /usr/bin/fetchmail -c -f "$cred/fetchmailrc")")
[ -z "$before" ] || clients+=("before=$(j "$before" --check "$cred/plain.ini")")
in_s "$PY" "$here/cputime.py" "$cpu_runs" 3 "${clients[@]}" >"$work/cpu.json" || die "the CPU figure failed"

cut -d' ' -f1-3 /proc/loadavg >"$work/load-end"
"$PY" "$here/roundtrips_report.py" "$work" "$xmel" "$doc" "$delay_ms" || die "cannot write the report"

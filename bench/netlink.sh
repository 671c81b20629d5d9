#!/bin/bash
# netlink.sh - the benchmark's network: a server namespace, a client
# namespace, and a delaying link between them.
#
# The round-trip figures need a real link with a real delay, but this
# kernel has no netem, and the benchmark must not touch the machine's own
# interfaces.  So everything lives in three network namespaces made here:
#
#   client   c0 198.18.0.1 --veth-- c1 [brc] tapa  (vde_switch, hub)
#   link                                      |  wirefilter -d DELAY
#   server   s0 198.18.0.2 --veth-- s1 [brs] tapb
#               198.18.0.3 (a second address of the server)
#
# Frames from one bridge to the other pass vde_switch and wirefilter,
# which holds each one back by DELAY ms in each direction, so a round
# trip takes 2 x DELAY.  The addresses come from 198.18.0.0/15, the range
# set aside for benchmarking networks, and exist only inside these
# namespaces; the server namespace also has its own loopback, where the
# loopback figures run.  Nothing here reaches another host.
#
#   netlink.sh up STATE DELAY_MS   make it all; STATE is an empty folder
#                                  that records names and pids
#   netlink.sh down STATE          stop what up started (by pid) and
#                                  delete the namespaces
#   netlink.sh ns STATE client|server|link   the namespace's name
#
# Needs iproute2, vde-switch and vde-wirefilter; runs as root.

set -u

. "$(dirname "$0")/../scripts/netns.sh"
. "$(dirname "$0")/../scripts/wait-up.sh"

die() {
    echo "netlink.sh: $*" >&2
    exit 1
}

ns_name() { # STATE ROLE
    cat "$1/ns-$2" 2>/dev/null
}

cmd_up() {
    [ $# -ge 2 ] || die "usage: netlink.sh up STATE DELAY_MS"
    local st=$1 delay=$2
    mkdir -p "$st" || die "cannot make $st"
    st=$(cd "$st" && pwd)
    command -v vde_switch >/dev/null || die "vde_switch is not installed (vde-switch)"
    command -v wirefilter >/dev/null || die "wirefilter is not installed (vde-wirefilter)"
    local tag="xmelb$$"
    local nc="$tag-c" ns="$tag-s" nl="$tag-l"
    echo "$nc" >"$st/ns-client"
    echo "$ns" >"$st/ns-server"
    echo "$nl" >"$st/ns-link"
    netns_add "$nc" && netns_add "$ns" && netns_add "$nl" || die "cannot make the namespaces"
    local n

    veth_link "$nc" c0 198.18.0.1/24 "$nl" c1 "" &&
        veth_link "$ns" s0 198.18.0.2/24 "$nl" s1 "" || die "cannot make the veth pairs"
    ip -n "$ns" addr add 198.18.0.3/24 dev s0 || die "cannot address the server's end"

    # The link namespace: two bridges, a tap on each, the hub and the
    # filter between the taps.
    ip -n "$nl" link add brc type bridge && ip -n "$nl" link add brs type bridge &&
        ip -n "$nl" tuntap add dev tapa mode tap && ip -n "$nl" tuntap add dev tapb mode tap ||
        die "cannot make the bridges and taps"
    ip -n "$nl" link set c1 master brc && ip -n "$nl" link set tapa master brc &&
        ip -n "$nl" link set s1 master brs && ip -n "$nl" link set tapb master brs || die "cannot join the bridges"
    for n in tapa tapb brc brs; do
        ip -n "$nl" link set "$n" up || die "cannot start $n"
    done

    mkdir -p "$st/vde"
    ip netns exec "$nl" vde_switch --daemon --hub --tap tapa --sock "$st/vde/sw" \
        --pidfile "$st/vde_switch.pid" </dev/null >"$st/vde_switch.log" 2>&1 || die "vde_switch did not start"
    switch_up() { [ -S "$st/vde/sw/ctl" ] && [ -s "$st/vde_switch.pid" ]; }
    wait_until 50 switch_up || die "vde_switch did not come up (see $st/vde_switch.log)"
    ip netns exec "$nl" wirefilter --daemon --pidfile "$st/wirefilter.pid" -v "$st/vde/sw:tap://tapb" \
        -d "$delay" </dev/null >"$st/wirefilter.log" 2>&1 || die "wirefilter did not start"
    wait_until 50 test -s "$st/wirefilter.pid" || die "wirefilter did not come up (see $st/wirefilter.log)"

    # Static neighbours: no ARP round trip lands inside a measurement.
    local mc ms
    mc=$(ip -n "$nc" -o link show c0 | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
    ms=$(ip -n "$ns" -o link show s0 | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
    ip -n "$nc" neigh replace 198.18.0.2 lladdr "$ms" dev c0 nud permanent &&
        ip -n "$nc" neigh replace 198.18.0.3 lladdr "$ms" dev c0 nud permanent &&
        ip -n "$ns" neigh replace 198.18.0.1 lladdr "$mc" dev s0 nud permanent || die "cannot set the neighbours"

    # The link must carry traffic before anyone measures over it.
    local i
    for ((i = 0; i < 50; i++)); do
        ip netns exec "$nc" /usr/bin/python3 -c '
import socket
s = socket.socket(); s.settimeout(1)
try:
    s.connect(("198.18.0.2", 9))
except ConnectionRefusedError:
    pass
' 2>/dev/null && return 0
        sleep 0.2
    done
    die "the link does not carry traffic (see $st/*.log)"
}

stop_pidfile() { # FILE
    local pid
    [ -s "$1" ] || return 0
    pid=$(cat "$1")
    case $pid in '' | *[!0-9]*) return 0 ;; esac
    stop_pid "$pid" 30
    rm -f "$1"
}

cmd_down() {
    [ $# -ge 1 ] || die "usage: netlink.sh down STATE"
    local st=$1 role n
    stop_pidfile "$st/wirefilter.pid"
    stop_pidfile "$st/vde_switch.pid"
    for role in client server link; do
        n=$(ns_name "$st" "$role")
        [ -n "$n" ] && ip netns del "$n" 2>/dev/null
        rm -f "$st/ns-$role"
    done
    return 0
}

[ $# -ge 1 ] || die "usage: netlink.sh up|down|ns ..."
what=$1
shift
case $what in
up) cmd_up "$@" ;;
down) cmd_down "$@" ;;
ns) ns_name "$1" "$2" ;;
*) die "unknown command: $what" ;;
esac

#!/bin/bash
# dovecot-netns.sh - a stock Dovecot that the tests reach from a second
# network namespace, so that the client is not local to the server.
#
# Dovecot trusts connections from its own machine: plain-text logins from
# loopback pass even with disable_plaintext_auth = yes.  A user's client is
# on another machine.  This makes a network namespace with one veth pair
# (10.X.Y.1 on this side, 10.X.Y.2 in the namespace), starts a private
# Dovecot instance (scripts/dovecot.sh with XMEL_DOVECOT_STOCK_ADDR) that
# keeps Dovecot's shipped disable_plaintext_auth = yes and ssl = yes, runs
# CMD, then stops the instance and removes the namespace and the pair (by
# their names, which carry this script's process id).
#
#   dovecot-netns.sh run -- CMD...
#
# CMD gets, besides the instance's own file:
#   XMEL_NETNS            the namespace's name (/run/netns/NAME): a test
#                         thread joins it with setns() to be the client
#   XMEL_NETNS_HOST       10.X.Y.1, the server's address as seen from there
#   XMEL_NETNS_PORT       the instance's plain POP3 port (STLS offered)
#   XMEL_NETNS_DOVECOT    the instance folder (its env file: user, password,
#                         CA; scripts/dovecot.sh count/user work on it)
# Needs root, iproute2 and what scripts/dovecot.sh needs.  Without root (or
# without "ip netns") CMD runs without these variables, and the tests that
# need them skip, or fail under XMEL_REQUIRE_SERVICES=1.

set -u
die() {
    echo "dovecot-netns.sh: $*" >&2
    exit 1
}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/netns.sh"
. "$here/wait-up.sh"

[ "${1:-}" = run ] || die "usage: dovecot-netns.sh run -- CMD..."
shift
[ "${1:-}" = "--" ] && shift
[ $# -ge 1 ] || die "usage: dovecot-netns.sh run -- CMD..."

if [ "$(id -u)" != 0 ] || ! ip netns list >/dev/null 2>&1; then
    echo "dovecot-netns.sh: not root or no ip netns: running without the namespace" >&2
    exec "$@"
fi

ns=xmel-$$
veth=xv$$
net="10.$((100 + $$ % 150)).$((RANDOM % 250))"
dir=$(mktemp -d "${TMPDIR:-/tmp}/xmel-netns.XXXXXX") || die "no temporary folder"
chmod 0755 "$dir" # the server's own users reach the instance inside
cleanup() {
    "$here/dovecot.sh" stop "$dir/dovecot" >/dev/null 2>&1
    ip link del "${veth}a" 2>/dev/null
    ip netns del "$ns" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

netns_add "$ns" || die "cannot make the namespace $ns"
veth_link "" "${veth}a" "$net.1/30" "$ns" "${veth}b" "$net.2/30" || die "cannot make the veth pair"

# A port taken between the free-port look and the start fails the start:
# try again with new ports, in a fresh folder.
for ((try = 1; ; try++)); do
    XMEL_DOVECOT_STOCK_ADDR="$net.1" "$here/dovecot.sh" start "$dir/dovecot" >/dev/null 2>"$dir/start.err" && break
    "$here/dovecot.sh" stop "$dir/dovecot" >/dev/null 2>&1
    [ "$try" -lt 3 ] || die "the instance did not start: $(cat "$dir/start.err")"
    rm -rf "$dir/dovecot"
    sleep 0.5
done
port=$(grep '^XMEL_DOVECOT_PORT=' "$dir/dovecot/env" | cut -d= -f2 | tr -d "'")
# The namespace reaches the server (the address may need a moment).
wait_until 50 ip netns exec "$ns" bash -c "exec 3<>/dev/tcp/$net.1/$port" 2>/dev/null
echo "dovecot-netns.sh: stock Dovecot on $net.1:$port, reached from the namespace $ns"

XMEL_NETNS=$ns XMEL_NETNS_HOST=$net.1 XMEL_NETNS_PORT=$port XMEL_NETNS_DOVECOT=$dir/dovecot "$@"

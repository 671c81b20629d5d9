# netns.sh - sourced by the scripts that put test or benchmark hosts in
# network namespaces of their own (root only).
#
#   netns_add NAME                      a namespace with its loopback up
#   veth_link NSA IFA ADDRA NSB IFB ADDRB
#                                       a veth pair IFA--IFB, each end in
#                                       its namespace ("" is the current
#                                       one), addressed (CIDR; "" none)
#                                       and up
netns_add() {
    ip netns add "$1" && ip -n "$1" link set lo up
}

veth_link() {
    local nsa=$1 ifa=$2 addra=$3 nsb=$4 ifb=$5 addrb=$6
    ip link add "$ifa" ${nsa:+netns "$nsa"} type veth peer name "$ifb" ${nsb:+netns "$nsb"} || return 1
    if [ -n "$addra" ]; then ip ${nsa:+-n "$nsa"} addr add "$addra" dev "$ifa" || return 1; fi
    if [ -n "$addrb" ]; then ip ${nsb:+-n "$nsb"} addr add "$addrb" dev "$ifb" || return 1; fi
    ip ${nsa:+-n "$nsa"} link set "$ifa" up && ip ${nsb:+-n "$nsb"} link set "$ifb" up
}

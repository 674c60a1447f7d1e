#!/bin/sh
# Network plumbing for tests inside a private network namespace (see
# NetworkLab.h). Never run it outside one: it creates and removes interfaces.
#
#   lan.sh up                      loopback up
#   lan.sh add NAME CIDR [route]   a veth pair: NAME carries CIDR and takes part
#                                  in multicast like a LAN port; its peer
#                                  "NAME-p" is up (so NAME has carrier) but has
#                                  multicast off and no address, so no mDNS
#                                  stack uses it. "route" sends multicast
#                                  without a chosen interface out of NAME.
#   lan.sh del NAME                removes the pair
set -eu

case "${1:-}" in
up)
    ip link set lo up
    ;;
add)
    name=$2
    cidr=$3
    peer="${name}-p"
    ip link add "$name" type veth peer name "$peer"
    ip link set "$peer" multicast off
    ip link set "$peer" up
    ip addr add "$cidr" dev "$name"
    ip link set "$name" multicast on
    ip link set "$name" up
    if [ "${4:-}" = "route" ]; then
        ip route replace 224.0.0.0/4 dev "$name"
    fi
    ;;
del)
    ip link del "$2"
    ;;
*)
    echo "usage: lan.sh up | add NAME CIDR [route] | del NAME" >&2
    exit 2
    ;;
esac

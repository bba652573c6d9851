#!/usr/bin/env bash
# Runs a command inside a LAN network namespace joined to a gateway
# namespace by a veth pair, optionally with a WAN namespace behind the
# gateway; every namespace is removed at every exit.
#
#   netns_run.sh [--wan] COMMAND [ARGS...]
#
# LAN 10.77.0.2/24 <-> GW 10.77.0.1/24 (both with a 239.0.0.0/8 route and no
# default route); with --wan, GW 11.22.33.44/24 <-> WAN 11.22.33.1/24 and a
# GW default route into WAN. Names carry this script's pid, so parallel runs
# do not meet. The command runs with `ip netns exec LAN` and finds the names
# in HOSTDESK_NETNS_LAN, HOSTDESK_NETNS_GW and HOSTDESK_NETNS_WAN; it starts
# the gateway side itself with `ip netns exec "$HOSTDESK_NETNS_GW" ...`.
set -uo pipefail

wan=0
if [[ "${1:-}" == "--wan" ]]; then wan=1; shift; fi
if [[ $# -eq 0 ]]; then echo "netns_run.sh: no command" >&2; exit 2; fi

id=$$
lan="hd-lan-$id"
gw="hd-gw-$id"
wan_ns="hd-wan-$id"
made=()

cleanup() {
  for ns in "${made[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

die() { echo "netns_run.sh: cannot make the test namespaces: $*" >&2; exit 1; }

step() {
  local out
  if ! out=$("$@" 2>&1); then die "'$*' failed: $out"; fi
}

step ip netns add "$lan"; made+=("$lan")
step ip netns add "$gw"; made+=("$gw")
step ip link add "hdl$id" type veth peer name "hdg$id"
step ip link set "hdl$id" netns "$lan"
step ip link set "hdg$id" netns "$gw"
for ns in "$lan" "$gw"; do step ip -n "$ns" link set lo up; done
step ip -n "$lan" addr add 10.77.0.2/24 dev "hdl$id"
step ip -n "$gw" addr add 10.77.0.1/24 dev "hdg$id"
step ip -n "$lan" link set "hdl$id" up
step ip -n "$gw" link set "hdg$id" up
step ip -n "$lan" route add 239.0.0.0/8 dev "hdl$id"
step ip -n "$gw" route add 239.0.0.0/8 dev "hdg$id"
if [[ $wan -eq 1 ]]; then
  step ip netns add "$wan_ns"; made+=("$wan_ns")
  step ip link add "hdw$id" type veth peer name "hdx$id"
  step ip link set "hdw$id" netns "$gw"
  step ip link set "hdx$id" netns "$wan_ns"
  step ip -n "$wan_ns" link set lo up
  step ip -n "$gw" addr add 11.22.33.44/24 dev "hdw$id"
  step ip -n "$wan_ns" addr add 11.22.33.1/24 dev "hdx$id"
  step ip -n "$gw" link set "hdw$id" up
  step ip -n "$wan_ns" link set "hdx$id" up
  step ip -n "$gw" route add default via 11.22.33.1 dev "hdw$id"
  export HOSTDESK_NETNS_WAN="$wan_ns" HOSTDESK_NETNS_WAN_IF="hdw$id"
fi
export HOSTDESK_NETNS_LAN="$lan" HOSTDESK_NETNS_GW="$gw" HOSTDESK_NETNS_LAN_IF="hdl$id" HOSTDESK_NETNS_GW_IF="hdg$id"

ip netns exec "$lan" "$@"
exit $?

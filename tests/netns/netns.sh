#!/usr/bin/env bash
# A two-host network for tests and benchmarks: network namespaces NAME-a and
# NAME-b, each with a tap device served by a vde_switch, and one wirefilter
# between the two switches that delays, loses and duplicates frames in each
# direction. This kernel has no netem qdisc, so the wire's faults come from
# wirefilter in user space. The addresses exist only inside the namespaces.
#
#   netns.sh up NAME [--delay MS] [--jitter MS] [--loss PCT] [--dup PCT]
#   netns.sh down NAME
#   netns.sh exec NAME a|b CMD...
#   netns.sh addr a|b
#   netns.sh check            exit 0 when usable, else the reason and exit 77
#
# Needs root, iproute2, vde2 and iputils-ping (Debian). Every process of a
# path (the switches, the wirefilter and whatever was started with exec) runs
# inside one of its namespaces, so `down` finds them all by namespace; call
# it from outside them. Pid, socket and log files are in
# /tmp/blockwire-netns/NAME/ (setup.log has every step of `up`).
set -euo pipefail

readonly STATE_ROOT=/tmp/blockwire-netns
readonly TAP=bw0
readonly ADDR_A=10.201.0.1 ADDR_B=10.201.0.2
# Fixed MACs so that both sides' ARP entries can be static: a first datagram
# lost to address resolution would look like wire loss.
readonly MAC_A=02:00:0a:c9:00:01 MAC_B=02:00:0a:c9:00:02
# How long up waits for a ping to come back: tries, each up to its own -W.
readonly PING_TRIES=30

usage() {
  cat >&2 <<'EOF2'
usage: netns.sh up NAME [--delay MS] [--jitter MS] [--loss PCT] [--dup PCT]
       netns.sh down NAME
       netns.sh exec NAME a|b CMD...
       netns.sh addr a|b
       netns.sh check
EOF2
  exit 2
}

die() {
  echo "netns.sh: $*" >&2
  exit 1
}

# Names go into namespace names and socket paths (108 bytes at most).
check_name() {
  [[ ${1:-} =~ ^[A-Za-z0-9][A-Za-z0-9_-]{0,31}$ ]] ||
    die "bad NAME '${1:-}': letters, digits, '_' and '-', at most 32"
}

side_addr() {
  case "$1" in
    a) echo "$ADDR_A" ;;
    b) echo "$ADDR_B" ;;
    *) die "side must be a or b, not '$1'" ;;
  esac
}

# Prints why the path cannot be built, nothing when it can.
missing() {
  local why=()
  [ "$(id -u)" -eq 0 ] || why+=("not root (namespaces and tap devices need it)")
  local tool pkg
  for tool in ip:iproute2 vde_switch:vde2 wirefilter:vde2 ping:iputils-ping; do
    pkg=${tool#*:}
    tool=${tool%%:*}
    command -v "$tool" >/dev/null 2>&1 || why+=("$tool not found (Debian package $pkg)")
  done
  [ -c /dev/net/tun ] || why+=("no /dev/net/tun for the tap devices")
  # Root in a container may still be denied new network namespaces.
  if ((${#why[@]} == 0)) && command -v unshare >/dev/null 2>&1 &&
    ! unshare --net true >/dev/null 2>&1; then
    why+=("cannot create network namespaces here")
  fi
  ((${#why[@]} == 0)) || printf '%s\n' "${why[@]}"
}

cmd_check() {
  local why
  why=$(missing)
  if [ -n "$why" ]; then
    echo "netns.sh: skipped, no test network on this machine:"
    printf '  - %s\n' "${why//$'\n'/$'\n'  - }"
    exit 77
  fi
}

ns_exists() { [ -e "/run/netns/$1" ]; }

# Ends every process inside the namespace: TERM, then KILL after a bounded
# wait. Only processes of this path's own namespaces are touched.
kill_ns_procs() {
  local ns=$1 pids i
  ns_exists "$ns" || return 0
  pids=$(ip netns pids "$ns" 2>/dev/null || true)
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  for i in $(seq 30); do
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [ -n "$pids" ] || return 0
    sleep 0.1
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
  for i in $(seq 20); do
    [ -n "$(ip netns pids "$ns" 2>/dev/null || true)" ] || return 0
    sleep 0.1
  done
}

teardown() {
  local name=$1 s
  for s in a b; do kill_ns_procs "$name-$s"; done
  for s in a b; do
    if ns_exists "$name-$s"; then ip netns del "$name-$s" 2>/dev/null || true; fi
  done
  rm -rf "${STATE_ROOT:?}/$name"
}

cmd_down() {
  (($# == 1)) || usage
  check_name "$1"
  teardown "$1"
}

# check_number WHAT VALUE int|float MAX: a non-negative number up to MAX.
check_number() {
  local what=$1 value=$2 kind=$3 max=$4 re='^[0-9]+$'
  [ "$kind" = float ] && re='^[0-9]+([.][0-9]+)?$'
  [[ $value =~ $re ]] || die "$what needs a number, not '$value'"
  awk -v v="$value" -v m="$max" 'BEGIN { exit !(v <= m) }' || die "$what must be at most $max"
}

is_zero() { awk -v v="$1" 'BEGIN { exit !(v == 0) }'; }

cmd_up() {
  (($# >= 1)) || usage
  local name=$1
  shift
  check_name "$name"
  local delay=0 jitter=0 loss=0 dup=0 opt val
  while (($#)); do
    opt=$1
    shift
    case "$opt" in
      --*=*) val=${opt#*=} opt=${opt%%=*} ;;
      --*) (($#)) || die "$opt needs a value"; val=$1; shift ;;
      *) die "unknown argument '$opt'" ;;
    esac
    case "$opt" in
      --delay) check_number --delay "$val" int 60000; delay=$((10#$val)) ;;
      --jitter) check_number --jitter "$val" int 60000; jitter=$((10#$val)) ;;
      --loss) check_number --loss "$val" float 100; loss=$val ;;
      # 100 % would send each frame forever.
      --dup) check_number --dup "$val" float 99; dup=$val ;;
      *) die "unknown option '$opt'" ;;
    esac
  done
  ((jitter <= delay)) || die "--jitter ($jitter) must not exceed --delay ($delay)"

  local why
  why=$(missing)
  if [ -n "$why" ]; then
    echo "netns.sh up $name: no test network on this machine:" >&2
    printf '  - %s\n' "${why//$'\n'/$'\n'  - }" >&2
    exit 77
  fi

  teardown "$name"
  local dir=$STATE_ROOT/$name
  mkdir -p "$dir"
  local log=$dir/setup.log
  : >"$log"

  fail_up() {
    echo "netns.sh up $name: $*" >&2
    if [ -s "$log" ]; then
      echo "--- last lines of $log:" >&2
      tail -n 15 "$log" >&2
    fi
    teardown "$name"
    exit 1
  }
  run() {
    echo "+ $*" >>"$log"
    "$@" </dev/null >>"$log" 2>&1
  }

  local s ns i
  for s in a b; do
    ns=$name-$s
    run ip netns add "$ns" || fail_up "cannot create namespace $ns"
    run ip -n "$ns" link set lo up || fail_up "cannot bring lo up in $ns"
    # No IPv6 chatter (router solicitations, DAD) on the wire: it would share
    # the loss and the counters with the traffic under test.
    run ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 \
      net.ipv6.conf.default.disable_ipv6=1 || true
    echo "+ vde_switch in $ns, output in sw-$s.log" >>"$log"
    ip netns exec "$ns" vde_switch --daemon --hub --tap "$TAP" --sock "$dir/sw-$s" \
      --pidfile "$dir/sw-$s.pid" </dev/null >"$dir/sw-$s.log" 2>&1 ||
      {
        cat "$dir/sw-$s.log" >>"$log"
        fail_up "vde_switch did not start in $ns"
      }
    for i in $(seq 50); do
      [ -S "$dir/sw-$s/ctl" ] && ip -n "$ns" link show "$TAP" >/dev/null 2>&1 && break
      sleep 0.1
    done
    [ -S "$dir/sw-$s/ctl" ] || fail_up "vde_switch in $ns made no socket in $dir/sw-$s"
    ip -n "$ns" link show "$TAP" >/dev/null 2>&1 || fail_up "vde_switch in $ns made no $TAP"
  done

  local peer mac pmac addr
  for s in a b; do
    ns=$name-$s
    if [ "$s" = a ]; then
      mac=$MAC_A addr=$ADDR_A peer=$ADDR_B pmac=$MAC_B
    else
      mac=$MAC_B addr=$ADDR_B peer=$ADDR_A pmac=$MAC_A
    fi
    run ip -n "$ns" link set "$TAP" address "$mac" || fail_up "cannot set the MAC of $TAP in $ns"
    run ip -n "$ns" addr add "$addr/24" dev "$TAP" || fail_up "cannot add $addr in $ns"
    run ip -n "$ns" link set "$TAP" up || fail_up "cannot bring $TAP up in $ns"
    run ip -n "$ns" neigh replace "$peer" lladdr "$pmac" dev "$TAP" nud permanent ||
      fail_up "cannot set the ARP entry of $peer in $ns"
  done

  # Plain values apply to both directions. The daemon form reports a switch
  # it cannot reach by its exit status; in the foreground it would read
  # commands from stdin and stop at its end. It runs in namespace a only so
  # that down finds it there; it uses no network of its own.
  local wf=(wirefilter -v "$dir/sw-a:$dir/sw-b")
  if ((delay > 0)); then
    if ((jitter > 0)); then wf+=(-d "${delay}+${jitter}U"); else wf+=(-d "$delay"); fi
  fi
  is_zero "$loss" || wf+=(-l "$loss")
  is_zero "$dup" || wf+=(-D "$dup")
  echo "+ ${wf[*]}" >>"$log"
  ip netns exec "$name-a" "${wf[@]}" --daemon --pidfile "$dir/wirefilter.pid" \
    </dev/null >"$dir/wirefilter.log" 2>&1 ||
    {
      cat "$dir/wirefilter.log" >>"$log"
      fail_up "wirefilter did not start"
    }

  # A ping must cross both ways; at high loss several tries may be needed.
  local wait_s=$((1 + (2 * (delay + jitter) + 999) / 1000))
  for ((i = 0; i < PING_TRIES; i++)); do
    if ip netns exec "$name-a" ping -n -q -c 1 -W "$wait_s" "$ADDR_B" >/dev/null 2>&1; then
      echo "netns.sh: $name up: $name-a $ADDR_A <-> $name-b $ADDR_B," \
        "delay ${delay}+-${jitter} ms, loss ${loss} %, dup ${dup} % each way"
      return 0
    fi
  done
  fail_up "no ping from $ADDR_A to $ADDR_B came back in $PING_TRIES tries of ${wait_s} s"
}

cmd_exec() {
  (($# >= 3)) || usage
  local name=$1 side=$2
  shift 2
  check_name "$name"
  side_addr "$side" >/dev/null
  ns_exists "$name-$side" || die "no path $name (run 'netns.sh up $name' first)"
  exec ip netns exec "$name-$side" "$@"
}

cmd_addr() {
  (($# == 1)) || usage
  side_addr "$1"
}

(($# >= 1)) || usage
cmd=$1
shift
case "$cmd" in
  up) cmd_up "$@" ;;
  down) cmd_down "$@" ;;
  exec) cmd_exec "$@" ;;
  addr) cmd_addr "$@" ;;
  check) cmd_check "$@" ;;
  -h | --help | help) usage ;;
  *) usage ;;
esac

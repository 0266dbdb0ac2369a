#!/usr/bin/env bash
# The loopback comparison: blockwire (default settings, answered from 4 host
# threads, from 1, or inside the library's callback; and the fast settings
# SendWindow=1024, FastResend=1) beside raw UDP ping-pong, the raw pacing loop
# (blocking and busy-polling), TCP, ENet and ZeroMQ, each workload as a server
# process on the first quarter of the CPUs and client processes on the rest.
#
#   bench/compare/run.sh [--build DIR] [--quick] [--out FILE] [--host-loopback]
#
# W1 64-byte round trips, W2 1 MiB and 16 MiB replies, W3 1 to 64 clients
# against one server, W5 blockwire with 1,000 registered clients of which 32
# are active, and an idle server and client; medians of three repetitions.
# Writes a Markdown table to bench/results/compare-YYYY-MM-DD.md (-2, -3, ...
# when that exists) with a PNG chart beside it, and prints it. About eight
# minutes; --quick (one repetition, fewer round trips and clients) about
# two. Every process runs under timeout, the whole run is bounded at 25
# minutes (no workload starts in its last five, so that the table is still
# written), and the trap ends what the run started.
#
# As root the run has a network namespace of its own (its counters then hold
# its own traffic only, and no test suite can hold its ports); otherwise, or
# with --host-loopback, it uses the host's loopback with the server on
# 127.0.0.2.
set -euo pipefail

bound=1500
if [ -z "${BW_COMPARE_BOUNDED:-}" ]; then
  BW_COMPARE_BOUNDED=1 exec timeout -s TERM -k 30 "$bound" bash "$0" "$@"
fi

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
orig_args=("$@")
build="$repo/build/bench"
out=""
quick=0
host_loopback=0

usage() {
  sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
}

while (($#)); do
  case "$1" in
    --build) build=${2:?--build needs a directory}; shift 2 ;;
    --out) out=${2:?--out needs a file}; shift 2 ;;
    --quick) quick=1; shift ;;
    --host-loopback) host_loopback=1; shift ;;
    -h | --help) usage ;;
    *) echo "run.sh: unknown argument '$1'" >&2; usage ;;
  esac
done

for b in net/bw_bench net/tcp_bench compare/udp_bench; do
  [ -x "$build/bench/$b" ] || {
    echo "run.sh: $build/bench/$b missing; build with -DBLOCKWIRE_BENCH=ON (see bench/README.md)" >&2
    exit 2
  }
done
for tool in timeout taskset python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool not found" >&2; exit 2; }
done

if [ -z "$out" ]; then
  today=$(date +%F)
  out="$repo/bench/results/compare-$today.md"
  k=2
  while [ -e "$out" ]; do
    out="$repo/bench/results/compare-$today-$k.md"
    k=$((k + 1))
  done
fi
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")

ns=bwcompare-$$
ns_up=0
runner=""
cleanup() {
  if [ -n "$runner" ]; then
    kill -TERM "$runner" 2>/dev/null || true
    wait "$runner" 2>/dev/null || true
  fi
  if ((ns_up)); then
    # Whatever is left in the namespace was started by this run.
    local pids
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    # shellcheck disable=SC2086
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'echo "run.sh: stopped" >&2; exit 130' INT TERM

prefix=()
ns_flag=()
if ((!host_loopback)) && [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null &&
  ip netns add "$ns" 2>/dev/null; then
  ns_up=1
  ip -n "$ns" link set lo up
  prefix=(ip netns exec "$ns")
  ns_flag=(--namespace)
fi

quick_flag=()
((quick)) && quick_flag=(--quick)
"${prefix[@]}" python3 "$here/compare.py" --build "$build" --out "$out" "${quick_flag[@]}" \
  "${ns_flag[@]}" --budget $((bound - 300)) \
  --command "bench/compare/run.sh$(printf ' %q' "${orig_args[@]}")" &
runner=$!
rc=0
wait "$runner" || rc=$?
runner=""
exit "$rc"

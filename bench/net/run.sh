#!/usr/bin/env bash
# The network benchmark: blockwire (default settings and the fast settings
# SendWindow=1024, FastResend=1) beside TCP, ENet and SRT, each as a server
# process and a client process, measured from the client side.
#
#   bench/net/run.sh [--build DIR] [--out FILE] [--note TEXT] [--quick]
#                    [--no-paths] [--no-loopback] [--host-loopback]
#
# For each path of tests/netns/netns.sh ({1, 20} ms one way x {0, 1, 10} %
# loss each way) every system runs rtt (64-byte round trips), 1 MiB bulk and
# 16 MiB bulk; then 32 client processes make 2,000 round trips each against
# one server per system on loopback, the server on a quarter of the run's CPUs.
# Writes a Markdown table to bench/results/net-YYYY-MM-DD.md (-2, -3, ... when
# that exists) and prints it. Every process runs under timeout, each
# workload has its own bound, and the whole run ends by itself (about 12
# minutes, 40 at the very most); the trap tears down what the run started.
#
# The paths need root, iproute2, vde2 and iputils-ping; without them they are
# skipped with the reason and the loopback part runs alone (exit 77 when
# nothing at all could run). --quick is a short try: one delay, two loss
# levels, 8 loopback clients.
set -euo pipefail

# The whole run is bounded from outside as well: a hang nobody foresaw ends
# here, and the trap still cleans up.
if [ -z "${BW_NET_RUN_BOUNDED:-}" ]; then
  BW_NET_RUN_BOUNDED=1 exec timeout -s TERM -k 150 2400 bash "$0" "$@"
fi

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
netns="$repo/tests/netns/netns.sh"

orig_args=("$@")
build="$repo/build/bench"
out=""
note=""
quick=0
do_paths=1
do_loopback=1
host_loopback=0

usage() {
  sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
}

while (($#)); do
  case "$1" in
    --build) build=${2:?--build needs a directory}; shift 2 ;;
    --out) out=${2:?--out needs a file}; shift 2 ;;
    --note) note=${2:?--note needs a text}; shift 2 ;;
    --quick) quick=1; shift ;;
    --no-paths) do_paths=0; shift ;;
    --no-loopback) do_loopback=0; shift ;;
    --host-loopback) host_loopback=1; shift ;;
    -h | --help) usage ;;
    *) echo "run.sh: unknown argument '$1'" >&2; usage ;;
  esac
done

bin="$build/bench/net"
for b in bw_bench tcp_bench; do
  [ -x "$bin/$b" ] || {
    echo "run.sh: $bin/$b missing; build with -DBLOCKWIRE_BENCH=ON (see bench/README.md)" >&2
    exit 2
  }
done
# The optional systems: a program that was not built (its library missing)
# keeps its rows, marked so.
declare -A not_built=()
[ -x "$bin/enet_bench" ] || not_built[enet]="not built (Debian libenet-dev)"
[ -x "$bin/srt_bench" ] || not_built[srt]="not built (Debian libsrt-openssl-dev)"

for tool in timeout awk sort taskset nproc; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool not found" >&2; exit 2; }
done

today=$(date +%F)
if [ -z "$out" ]; then
  out="$repo/bench/results/net-$today.md"
  k=2
  while [ -e "$out" ]; do
    out="$repo/bench/results/net-$today-$k.md"
    k=$((k + 1))
  done
fi
mkdir -p "$(dirname "$out")"

work=$(mktemp -d /tmp/bw-net-bench.XXXXXX)
path_name=bwbench
lo_ns=bwbench-lo
path_up=0
lo_up=0
# Servers still running, by process id (each removed once reaped, so that
# the trap never signals a process id the system has given to another).
declare -A running=()

cleanup() {
  local pid
  for pid in "${!running[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  if ((path_up)); then bash "$netns" down "$path_name" >/dev/null 2>&1 || true; fi
  if ((lo_up)); then lo_down; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "run.sh: stopped" >&2; exit 130' INT TERM

t_begin=$(date +%s)
say() { printf '[%4ds] %s\n' $(($(date +%s) - t_begin)) "$*" >&2; }

now_ms() { date +%s%3N; }

# The value of KEY in a result line file, empty when absent.
kv() {
  [ -f "$1" ] || return 0
  awk -v k="$2" '/^result /{for(i=2;i<=NF;i++){n=index($i,"=");if(substr($i,1,n-1)==k)print substr($i,n+1)}}' "$1"
}

# The value of KEY in the "srt side=SIDE ..." line of a file (srt_bench's
# own counters), empty when absent; SIDE server also takes the line a server
# printed by itself (own=1).
srtkv() {
  [ -f "$1" ] || return 0
  awk -v s="side=$2" -v k="$3" '$1 == "srt" && $2 == s { for (i = 3; i <= NF; i++) {
      n = index($i, "="); if (substr($i, 1, n - 1) == k) { print substr($i, n + 1); exit } } }' "$1"
}

# awk arithmetic and formatting: calc FORMAT EXPR. The parentheses matter:
# a bare ">" in printf's arguments would redirect to a file.
calc() {
  awk "BEGIN { printf \"$1\", ($2) }"
}

# Waits for a background process for at most $2 seconds, then kills it.
reap() {
  local pid=$1 secs=$2 i
  for ((i = 0; i < secs * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset "running[$pid]"
}

# ---- servers -------------------------------------------------------------------

# start_server SYS LOG PIDFILE PREFIX... -- ARGS: runs the server of SYS with
# its command prefixed (namespace, taskset) and waits until it serves.
server_bg=""
start_server() {
  local sys=$1 log=$2 pidf=$3
  shift 3
  local prefix=()
  while [ "$1" != -- ]; do
    prefix+=("$1")
    shift
  done
  shift
  rm -f "$pidf"
  local prog
  case "$sys" in
    bw | bwfast) prog=bw_bench ;;
    tcp) prog=tcp_bench ;;
    enet) prog=enet_bench ;;
    srt) prog=srt_bench ;;
  esac
  "${prefix[@]}" timeout -k 5 600 "$bin/$prog" server "$@" --seconds 590 --pid-file "$pidf" \
    >"$log" 2>&1 </dev/null &
  server_bg=$!
  running[$server_bg]=1
  local i
  for ((i = 0; i < 100; i++)); do
    if [ -s "$pidf" ] && grep -q '^ready' "$log"; then return 0; fi
    kill -0 "$server_bg" 2>/dev/null || break
    sleep 0.1
  done
  say "server $sys did not start: $(tail -n 3 "$log" | tr '\n' ' ')"
  return 1
}

stop_server() {
  local pidf=$1
  if [ -s "$pidf" ]; then kill -TERM "$(cat "$pidf")" 2>/dev/null || true; fi
  if [ -n "$server_bg" ]; then reap "$server_bg" 10; fi
  server_bg=""
}

# ---- the paths -------------------------------------------------------------------

if ((quick)); then
  delays=(1)
  losses=(0 10)
else
  delays=(1 20)
  losses=(0 1 10)
fi
# Every system the tables show, and those of them that run.
all_systems=(bw bwfast tcp enet srt)
systems=()
for sys in "${all_systems[@]}"; do
  [ -n "${not_built[$sys]:-}" ] || systems+=("$sys")
done

declare -A sys_name=([bw]="blockwire default" [bwfast]="blockwire fast" [tcp]="TCP" [enet]="ENet"
  [srt]="SRT")

# Per-workload bounds (seconds): no new exchange after max, the client gives
# up at deadline. The 16 MiB run is the "about 60 s" bound.
small_max=14 small_deadline=25
big_max=25 big_deadline=60
rtt_count=300 rtt_count_lossy=100 bulk1_count=5 bulk16_count=2
if ((quick)); then
  rtt_count=50 rtt_count_lossy=50
  small_max=5 small_deadline=10 big_deadline=20 big_max=10
fi

paths_skipped=""
paths_ran=0
declare -A ping_txt

# run_client SYS RESULT WORKLOAD-ARGS...: one client run in namespace a.
run_client() {
  local sys=$1 res=$2 deadline=$3
  shift 3
  local cmd=()
  case "$sys" in
    bw) cmd=("$bin/bw_bench" client --dir "$work/bw-c" --listen 10.201.0.1:2000
      --server 10.201.0.2:2000 --sockets 3) ;;
    bwfast) cmd=("$bin/bw_bench" client --dir "$work/bw-c" --listen 10.201.0.1:2000
      --server 10.201.0.2:2000 --sockets 3 --fast) ;;
    tcp) cmd=("$bin/tcp_bench" client --server 10.201.0.2:2010) ;;
    enet) cmd=("$bin/enet_bench" client --server 10.201.0.2:2020) ;;
    srt) cmd=("$bin/srt_bench" client --server 10.201.0.2:2030) ;;
  esac
  local spid
  spid=$(cat "$work/server.pid")
  # The client's registration or connection comes before the deadline's
  # clock starts; the outer bound leaves room for it.
  bash "$netns" exec "$path_name" a timeout -k 5 $((deadline + 40)) "${cmd[@]}" "$@" \
    --deadline "$deadline" --snmp /proc/self/net/snmp --snmp "/proc/$spid/net/snmp" \
    >"$res" 2>"$res.err" </dev/null || true
  if ! grep -q '^result ' "$res"; then
    say "  $sys: no result ($(tail -n 2 "$res.err" | tr '\n' ' '))"
  fi
}

run_path() {
  local delay=$1 loss=$2 key="d${1}l${2}"
  say "path ${delay} ms one way, ${loss} % loss: up"
  if ! bash "$netns" up "$path_name" --delay "$delay" --loss "$loss" >"$work/up.log" 2>&1; then
    say "path did not come up: $(tail -n 3 "$work/up.log" | tr '\n' ' ')"
    paths_skipped+="${delay} ms / ${loss} %: did not come up. "
    return 0
  fi
  path_up=1
  paths_ran=1
  # The round trip the path really has, before the systems use it.
  local p
  p=$(bash "$netns" exec "$path_name" a timeout 20 ping -n -q -c 20 -i 0.1 -W 2 10.201.0.2 2>&1 || true)
  ping_txt[$key]=$(echo "$p" | awk -F'[/ ]+' '/^rtt|^round-trip/{printf "%.2f / %.2f / %.2f", $7, $8, $9} /packet loss/{for(i=1;i<=NF;i++) if($i ~ /%$/) l=$i} END{if(l!="") printf " (%s of 20 lost)", l}')

  local rtt_n=$rtt_count
  [ "$loss" = 10 ] && rtt_n=$rtt_count_lossy
  local sys
  for sys in "${systems[@]}"; do
    mkdir -p "$work/bw-s" "$work/bw-c"
    local srv=()
    case "$sys" in
      bw) srv=(--dir "$work/bw-s" --listen 10.201.0.2:2000 --sockets 3) ;;
      bwfast) srv=(--dir "$work/bw-s" --listen 10.201.0.2:2000 --sockets 3 --fast) ;;
      tcp) srv=(--listen 10.201.0.2:2010) ;;
      enet) srv=(--listen 10.201.0.2:2020) ;;
      srt) srv=(--listen 10.201.0.2:2030) ;;
    esac
    # A fresh server for each workload: a server keeps re-sending a reply
    # whose receipt was lost to a client that has gone (for up to 120 s),
    # and that traffic must not reach the next workload's client.
    local w
    for w in rtt bulk1 bulk16; do
      local res="$work/$key.$sys.$w"
      if [ "$w" = bulk16 ]; then
        # Skipped when the 1 MiB exchanges say it cannot finish in the bound.
        local done1 mean1
        done1=$(kv "$work/$key.$sys.bulk1" "done")
        mean1=$(kv "$work/$key.$sys.bulk1" mean_ms)
        if [ -z "$done1" ] || [ "$done1" = 0 ]; then
          echo "skip over ${big_deadline} s: no 1 MiB exchange finished in ${small_deadline} s" >"$res.skip"
          continue
        fi
        if calc '%d' "16 * $mean1 / 1000 > $big_deadline"| grep -qx 1; then
          echo "skip over ${big_deadline} s: 16 x the 1 MiB time is $(calc '%.0f' "16 * $mean1 / 1000") s" >"$res.skip"
          continue
        fi
      fi
      start_server "$sys" "$res.server.log" "$work/server.pid" \
        bash "$netns" exec "$path_name" b -- "${srv[@]}" || continue
      say "  ${sys_name[$sys]}: $w"
      case "$w" in
        rtt) run_client "$sys" "$res" "$small_deadline" --label "$sys" --workload rtt \
          --count "$rtt_n" --max-seconds "$small_max" ;;
        bulk1) run_client "$sys" "$res" "$small_deadline" --label "$sys" --workload bulk \
          --size 1048576 --count "$bulk1_count" --max-seconds "$small_max" ;;
        bulk16) run_client "$sys" "$res" "$big_deadline" --label "$sys" --workload bulk \
          --size 16777216 --count "$bulk16_count" --max-seconds "$big_max" ;;
      esac
      stop_server "$work/server.pid"
    done
  done
  bash "$netns" down "$path_name" >/dev/null 2>&1 || true
  path_up=0
}

if ((do_paths)); then
  if [ ! -f "$netns" ]; then
    paths_skipped="tests/netns/netns.sh is missing."
    say "paths skipped: $paths_skipped"
  elif ! why=$(bash "$netns" check 2>&1); then
    paths_skipped=$(echo "$why" | tr '\n' ' ')
    say "paths skipped: $paths_skipped"
  else
    for d in "${delays[@]}"; do
      for l in "${losses[@]}"; do
        run_path "$d" "$l"
      done
    done
  fi
fi

# ---- loopback: 32 clients against one server ---------------------------------------

lo_clients=32
lo_rounds=2000
lo_deadline=60
((quick)) && lo_clients=8 lo_rounds=200 lo_deadline=20
# The server on the first quarter of the CPUs the run may use, the clients on
# the rest. They are the run's own affinity (taskset -c 4-14 run.sh gives
# 4-14), not 0 to nproc - 1: nproc counts the allowed CPUs, but taskset
# would place a process on any CPU named, inside that set or not.
cpu_ids=()
read -r -a cpu_ids < <(awk '/^Cpus_allowed_list:/ { n = split($2, part, ",")
  for (i = 1; i <= n; i++) { m = split(part[i], r, "-"); hi = m > 1 ? r[2] : r[1]
    for (c = r[1] + 0; c <= hi; c++) printf "%d ", c }; print "" }' /proc/self/status)
((${#cpu_ids[@]})) || read -r -a cpu_ids < <(seq 0 $(($(nproc) - 1)) | tr '\n' ' ')
# CPU numbers as taskset's ranges: 4 5 6 9 -> 4-6,9.
cpu_ranges() {
  echo "$@" | awk '{ out = ""; for (i = 1; i <= NF; i = j + 1) { j = i
      while (j < NF && $(j + 1) == $j + 1) j++
      out = out (out == "" ? "" : ",") (j > i ? $i "-" $j : $i) }
    print out }'
}
ncpu=${#cpu_ids[@]}
q=$((ncpu / 4))
((q >= 1)) || q=1
server_cpus=$(cpu_ranges "${cpu_ids[@]:0:q}")
client_cpus=$(cpu_ranges "${cpu_ids[@]:q}")
((ncpu > 1)) || client_cpus=$server_cpus
lo_mode=""
lo_prefix=()
lo_locks=()

lo_down() {
  local pids
  pids=$(ip netns pids "$lo_ns" 2>/dev/null || true)
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  ip netns del "$lo_ns" 2>/dev/null || true
  lo_up=0
}

# Loopback in a namespace of its own when that can be had: its counters then
# hold this run's datagrams only, and no test suite can hold its ports.
lo_setup() {
  if ((!host_loopback)) && [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null; then
    ip netns del "$lo_ns" 2>/dev/null || true
    if ip netns add "$lo_ns" 2>/dev/null; then
      lo_up=1
      if ip -n "$lo_ns" link set lo up; then
        lo_mode=namespace
        lo_prefix=(ip netns exec "$lo_ns")
        return 0
      fi
      lo_down
    fi
  fi
  lo_mode=host
  lo_prefix=(env)
  command -v flock >/dev/null || { echo "run.sh: flock (util-linux) not found" >&2; exit 2; }
}

# Ports the loopback part binds (below 3000, as the library wants).
lo_bw_server=2900    # 3 sockets: 2900-2902
lo_tcp_port=2910
lo_enet_port=2920
lo_srt_port=2930
lo_client_port() { echo $((2000 + 2 * $1)); }  # 2 sockets each

# True when none of the ports is bound (in the namespace the part runs in).
lo_ports_free() {
  local used
  used=$("${lo_prefix[@]}" ss -Hanu 2>/dev/null | awk '{print $4}'; "${lo_prefix[@]}" ss -Hant 2>/dev/null | awk '{print $4}')
  echo "$used" | awk -F: -v a=2000 -v b=$((2000 + 2 * lo_clients)) -v s=$lo_bw_server \
    '{p=$NF+0; if ((p>=a && p<b) || (p>=s && p<s+3) || p==2910 || p==2920 || p==2930) bad=1} END{exit bad}'
}

# On the host's loopback the test suites take their ports in locked units of
# 16 from 1100 up (tests/common/test_ports.h); holding those units keeps them
# off this run's ports while it lasts.
lo_lock_units() {
  local p base fd
  local -A seen=()
  for p in $(seq 2000 $((2000 + 2 * lo_clients - 1))) $lo_bw_server $((lo_bw_server + 2)) \
    $lo_tcp_port $lo_enet_port $lo_srt_port; do
    base=$((1100 + 16 * ((p - 1100) / 16)))
    [ -z "${seen[$base]:-}" ] || continue
    seen[$base]=1
    exec {fd}>"/tmp/blockwire-test-port-unit-$base.lock"
    if ! flock -n "$fd"; then
      exec {fd}>&-
      return 1
    fi
    lo_locks+=("$fd")
  done
}
lo_unlock_units() {
  local fd
  for fd in "${lo_locks[@]}"; do exec {fd}>&-; done
  lo_locks=()
}

# Checks the ports (and on the host takes the units) before each system;
# when they are busy it tries again later, a bounded number of times.
lo_wait_ports() {
  local try
  for try in 1 2 3 4 5; do
    if [ "$lo_mode" = host ] && ! lo_lock_units; then
      lo_unlock_units
    elif lo_ports_free; then
      return 0
    else
      lo_unlock_units
    fi
    say "loopback ports busy (try $try of 5); trying again in 30 s"
    sleep 30
  done
  return 1
}

snmp_now() { "${lo_prefix[@]}" cat /proc/net/snmp; }
# snmp_field FILE Proto Key
snmp_field() {
  awk -v p="$2:" -v k="$3" '$1==p { if (!n) { for(i=2;i<=NF;i++) if ($i==k) c=i; n=1 } else { print $c; exit } }' "$1"
}

run_loopback_system() {
  local sys=$1
  local dir="$work/lo.$sys"
  mkdir -p "$dir"
  local srv=() prog
  case "$sys" in
    bw) srv=(--dir "$dir/s" --listen "127.0.0.1:$lo_bw_server" --sockets 3 --workers "$q") prog=bw_bench ;;
    bwfast) srv=(--dir "$dir/s" --listen "127.0.0.1:$lo_bw_server" --sockets 3 --workers "$q" --fast) prog=bw_bench ;;
    tcp) srv=(--listen "127.0.0.1:$lo_tcp_port") prog=tcp_bench ;;
    enet) srv=(--listen "127.0.0.1:$lo_enet_port") prog=enet_bench ;;
    srt) srv=(--listen "127.0.0.1:$lo_srt_port") prog=srt_bench ;;
  esac
  mkdir -p "$dir/s"
  if ! lo_wait_ports; then
    echo "ports stayed busy" >"$dir/skip"
    return 0
  fi
  say "loopback ${sys_name[$sys]}: $lo_clients clients x $lo_rounds round trips"
  if ! start_server "$sys" "$dir/server.log" "$dir/server.pid" "${lo_prefix[@]}" taskset -c "$server_cpus" -- "${srv[@]}"; then
    echo "server did not start" >"$dir/skip"
    lo_unlock_units
    return 0
  fi
  snmp_now >"$dir/snmp.before"
  # Every client registers or connects first; then all begin together.
  local start_at=$(($(now_ms) + 4000)) i pids=()
  for ((i = 0; i < lo_clients; i++)); do
    local cl=()
    case "$sys" in
      bw) cl=(--dir "$dir/c$i" --listen "127.0.0.1:$(lo_client_port "$i")" --sockets 2 --server "127.0.0.1:$lo_bw_server") ;;
      bwfast) cl=(--dir "$dir/c$i" --listen "127.0.0.1:$(lo_client_port "$i")" --sockets 2 --server "127.0.0.1:$lo_bw_server" --fast) ;;
      tcp) cl=(--server "127.0.0.1:$lo_tcp_port") ;;
      enet) cl=(--server "127.0.0.1:$lo_enet_port") ;;
      srt) cl=(--server "127.0.0.1:$lo_srt_port") ;;
    esac
    mkdir -p "$dir/c$i"
    "${lo_prefix[@]}" taskset -c "$client_cpus" timeout -k 5 120 "$bin/$prog" client "${cl[@]}" \
      --label "$sys" --workload rtt --count "$lo_rounds" --start-at "$start_at" --deadline "$lo_deadline" \
      --samples "$dir/samples.$i" >"$dir/r.$i" 2>"$dir/r.$i.err" </dev/null &
    pids+=($!)
  done
  local pid
  for pid in "${pids[@]}"; do wait "$pid" || true; done
  snmp_now >"$dir/snmp.after"
  stop_server "$dir/server.pid"
  lo_unlock_units
}

if ((do_loopback)); then
  lo_setup
  say "loopback part: mode $lo_mode, server on CPUs $server_cpus, clients on $client_cpus"
  for sys in "${systems[@]}"; do run_loopback_system "$sys"; done
  ((lo_up)) && lo_down
fi

# ---- the report ------------------------------------------------------------------------

# A number with the digits that matter: 1234, 123, 12.3, 1.23, 0.123.
num() {
  awk -v v="$1" 'BEGIN { a = v < 0 ? -v : v
    f = a >= 100 || a < 0.0005 ? "%.0f" : a >= 10 ? "%.1f" : a >= 1 ? "%.2f" : "%.3f"
    printf f, v }'
}
fmt_ms() { num "$1"; }

# One cell of the speed table for workload result file $1.
speed_cell() {
  local res=$1 kind=$2
  if [ -f "$res.skip" ]; then
    sed 's/^skip //' "$res.skip"
    return
  fi
  [ -f "$res" ] || { echo "not run"; return; }
  if ! grep -q '^result ' "$res"; then echo "no result"; return; fi
  local ndone asked failed bad inc
  ndone=$(kv "$res" "done") asked=$(kv "$res" asked) failed=$(kv "$res" failed)
  bad=$(kv "$res" bad) inc=$(kv "$res" incomplete)
  local tail=""
  ((failed > 0)) && tail+=", $failed failed ($(kv "$res" statuses))"
  ((bad > 0)) && tail+=", $bad WRONG"
  if ((inc > 0)); then
    tail+=", cut at $(calc '%.0f' "$(kv "$res" seconds)") s"
  elif ((ndone + failed + bad < asked)); then
    tail+=", time cap"
  fi
  if ((ndone == 0)); then
    if ((inc > 0)); then
      echo "over $(calc '%.0f' "$(kv "$res" seconds)") s: none of $asked done${tail%, cut at*}"
    else
      echo "none of $asked done$tail"
    fi
    return
  fi
  case "$kind" in
    rtt) echo "$(fmt_ms "$(kv "$res" p50_ms)") / $(fmt_ms "$(kv "$res" p99_ms)") / $(fmt_ms "$(kv "$res" max_ms)") ms, $(num "$(kv "$res" rate)")/s ($ndone of $asked$tail)" ;;
    bulk) echo "$(num "$(kv "$res" mb_per_s)") MB/s ($ndone of $asked$tail)" ;;
  esac
}

# Datagrams (or TCP segments) per exchange for result file $1, both sides.
dgram_cell() {
  local res=$1 sys=$2
  [ -f "$res" ] && grep -q '^result ' "$res" || { echo "–"; return; }
  local n
  n=$(($(kv "$res" "done") + $(kv "$res" failed)))
  local out0 out1 in0 in1 rb0 rb1
  if [ "$sys" = tcp ]; then
    out0=$(kv "$res" n0_tcp_out) out1=$(kv "$res" n1_tcp_out)
    local re0 re1
    re0=$(kv "$res" n0_tcp_retrans) re1=$(kv "$res" n1_tcp_retrans)
    [ -n "$out0" ] && [ -n "$out1" ] || { echo "–"; return; }
    if [ "$(kv "$res" incomplete)" != 0 ] || ((n == 0)); then
      echo "cut: $((out0 + out1)) segments, $((re0 + re1)) retransmitted"
    else
      echo "$(num "$(calc '%f' "($out0 + $out1) / $n")") seg (retr. $(num "$(calc '%f' "($re0 + $re1) / $n")"))"
    fi
    return
  fi
  out0=$(kv "$res" n0_udp_out) out1=$(kv "$res" n1_udp_out)
  in0=$(kv "$res" n0_udp_in) in1=$(kv "$res" n1_udp_in)
  rb0=$(kv "$res" n0_udp_rcvbuf) rb1=$(kv "$res" n1_udp_rcvbuf)
  [ -n "$out0" ] && [ -n "$out1" ] || { echo "–"; return; }
  # Sent by one side and not received by the other: lost on the wire.
  local lost=$(((out0 - in1) + (out1 - in0)))
  local rb=$((rb0 + rb1)) rbt=""
  ((rb > 0)) && rbt=", rcvbuf $rb"
  if [ "$(kv "$res" incomplete)" != 0 ] || ((n == 0)); then
    echo "cut: $out0 + $out1 in $(calc '%.0f' "$(kv "$res" seconds)") s (lost $lost$rbt)$(srt_note "$res" "$sys")"
    return
  fi
  # A blockwire reply of R bytes is ceil(R / 1005) datagrams; what the server
  # sends beyond them and its one receipt of the request is re-sends.
  local resent=""
  if [[ $sys == bw* ]] && [ "$(kv "$res" workload)" = bulk ]; then
    local packets=$((($(kv "$res" reply) + 1004) / 1005))
    resent=", server re-sent $(num "$(calc '%f' "$out1 / $n - $packets - 1")")"
  fi
  echo "$(num "$(calc '%f' "($out0 + $out1) / $n")") (c→s $(num "$(calc '%f' "$out0 / $n")"), lost $(num "$(calc '%f' "$lost / $n")")$resent$rbt)$(srt_note "$res" "$sys" "$n")"
}

# SRT's own counters for result file $1 beside the kernel's: data packets
# both senders sent (re-sends included), re-sent and lost (as each sender
# learnt from the other's loss reports), per exchange, or in all ($3 empty,
# a cut run). The client prints both sides' lines after its workload; a cut
# client prints none, and then the server's own line (in its log) is used.
srt_note() {
  local res=$1 sys=$2 n=${3:-}
  [ "$sys" = srt ] || return 0
  local sent re lost who="SRT"
  sent=$(srtkv "$res" client sent)
  if [ -n "$sent" ] && [ -n "$(srtkv "$res" server sent)" ]; then
    sent=$((sent + $(srtkv "$res" server sent)))
    re=$(($(srtkv "$res" client retrans) + $(srtkv "$res" server retrans)))
    lost=$(($(srtkv "$res" client snd_loss) + $(srtkv "$res" server snd_loss)))
  else
    sent=$(srtkv "$res.server.log" server sent)
    [ -n "$sent" ] || { echo "; SRT counters: none"; return 0; }
    re=$(srtkv "$res.server.log" server retrans) lost=$(srtkv "$res.server.log" server snd_loss)
    who="SRT server"
    n=""
  fi
  if [ -n "$n" ] && ((n > 0)); then
    echo "; $who: sent $(num "$(calc '%f' "$sent / $n")"), re-sent $(num "$(calc '%f' "$re / $n")"), lost $(num "$(calc '%f' "$lost / $n")")"
  else
    echo "; $who in all: sent $sent, re-sent $re, lost $lost"
  fi
}

cpu_model=$(awk -F': ' '/^model name/{print $2; exit}' /proc/cpuinfo)
[ -n "$cpu_model" ] || cpu_model=unknown
src_dir=$(awk -F= '/^CMAKE_HOME_DIRECTORY/{print $2}' "$build/CMakeCache.txt" 2>/dev/null || true)
src_rev=""
if [ -n "$src_dir" ] && git -C "$src_dir" rev-parse HEAD >/dev/null 2>&1; then
  src_rev="$(git -C "$src_dir" rev-parse --short HEAD)"
  git -C "$src_dir" diff --quiet HEAD -- src include 2>/dev/null || src_rev+=" with uncommitted changes in src/ or include/"
fi

{
  echo "# Network benchmark, $today"
  echo
  echo "- machine: $(nproc) CPUs, $cpu_model, Linux $(uname -r); load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "- build: \`$build\`, source \`${src_dir:-?}\`${src_rev:+ (commit $src_rev)}"
  [ -n "$note" ] && echo "- note: $note"
  echo "- command: \`\`bench/net/run.sh$(printf ' %q' "${orig_args[@]}")\`\` (whole run $(($(date +%s) - t_begin)) s)"
  echo "- blockwire fast = \`SendWindow=1024\`, \`FastResend=1\` in Net.ini; a library that does not know the keys ignores them"
  echo
  if ((do_paths)); then
    echo "## Paths (tests/netns/netns.sh: two namespaces, vde2 wirefilter between them)"
    echo
    if [ -n "$paths_skipped" ]; then
      echo "Skipped: $paths_skipped"
      echo
    fi
  fi
  if ((paths_ran)); then
    echo "Delay and loss apply to each direction; the ping column is the path's round trip as"
    echo "measured before the systems ran (20 pings). Each cell is one client process in one"
    echo "namespace against the system's server in the other, exchanges one after another."
    echo "rtt: $rtt_count round trips of 64 bytes each way ($rtt_count_lossy at 10 % loss): p50 / p99 / max and"
    echo "exchanges per second. 1 MiB, 16 MiB: a 100-byte request answered by that many bytes,"
    echo "$bulk1_count and $bulk16_count times: MB/s (10^6 bytes) of reply over the exchanges' own time."
    echo "Bounds: rtt and 1 MiB start no exchange after ${small_max} s (\"time cap\") and are cut at"
    echo "${small_deadline} s; 16 MiB starts no second exchange after ${big_max} s and is cut at ${big_deadline} s, and is not"
    echo "run when 16 times the mean 1 MiB exchange already exceeds ${big_deadline} s (\"over ${big_deadline} s\")."
    echo "Every reply is checked (size, sequence number, every byte); \"WRONG\" would count bad ones."
    echo
    echo "| path (one way, loss) | ping min / avg / max ms | system | rtt | 1 MiB | 16 MiB |"
    echo "|---|---|---|---|---|---|"
    for d in "${delays[@]}"; do
      for l in "${losses[@]}"; do
        key="d${d}l${l}"
        first=1
        for sys in "${all_systems[@]}"; do
          if ((first)); then pcol="${d} ms, ${l} %"; pg="${ping_txt[$key]:-–}"; else pcol=""; pg=""; fi
          first=0
          if [ -n "${not_built[$sys]:-}" ]; then
            echo "| $pcol | $pg | ${sys_name[$sys]} | ${not_built[$sys]} | | |"
            continue
          fi
          echo "| $pcol | $pg | ${sys_name[$sys]} | $(speed_cell "$work/$key.$sys.rtt" rtt) | $(speed_cell "$work/$key.$sys.bulk1" bulk) | $(speed_cell "$work/$key.$sys.bulk16" bulk) |"
        done
      done
    done
    echo
    echo "### Datagrams per exchange"
    echo
    echo "From the kernel's UDP counters of both namespaces (\`/proc/PID/net/snmp\` of the client"
    echo "and of the server, read just before the first and after the last exchange): datagrams both"
    echo "sides sent per exchange, of them client to server, and per exchange the datagrams one side"
    echo "sent that the other did not receive (lost on the wire). rcvbuf: \`RcvbufErrors\` of both"
    echo "sides, shown when not 0. TCP: segments both ways and retransmitted segments. SRT: after the"
    echo "kernel's figures SRT's own counters (\`srt_bstats\` of both ends, from the connection's start"
    echo "to the workload's end): data packets both senders sent, re-sends included, of them re-sent,"
    echo "and those the senders were told were lost (the receivers' loss reports); a cut client has"
    echo "none, and then the server's are given in all (\"SRT server\"). A run that"
    echo "was cut shows its totals instead. The loss-free rows are the floor; what a lossy row has"
    echo "beyond it is re-sends and the reports they bring. For blockwire's bulk rows the re-sends of"
    echo "the server are counted: what it sent beyond the reply's datagrams (1005 bytes of payload"
    echo "each: 1044 for 1 MiB, 16694 for 16 MiB) and its receipt of the request. The 0 % rows can lose datagrams too:"
    echo "the path's forwarders (vde_switch, wirefilter) run in user space and drop what overflows"
    echo "them, as a full router queue would. A datagram in flight at a reading shows as ±1."
    echo
    echo "| path | system | rtt | 1 MiB | 16 MiB |"
    echo "|---|---|---|---|---|"
    for d in "${delays[@]}"; do
      for l in "${losses[@]}"; do
        key="d${d}l${l}"
        first=1
        for sys in "${all_systems[@]}"; do
          if ((first)); then pcol="${d} ms, ${l} %"; else pcol=""; fi
          first=0
          if [ -n "${not_built[$sys]:-}" ]; then
            echo "| $pcol | ${sys_name[$sys]} | ${not_built[$sys]} | | |"
            continue
          fi
          c16=$(dgram_cell "$work/$key.$sys.bulk16" "$sys")
          [ -f "$work/$key.$sys.bulk16.skip" ] && c16="skipped"
          echo "| $pcol | ${sys_name[$sys]} | $(dgram_cell "$work/$key.$sys.rtt" "$sys") | $(dgram_cell "$work/$key.$sys.bulk1" "$sys") | $c16 |"
        done
      done
    done
    echo
  fi
  if ((do_loopback)); then
    echo "## Loopback: $lo_clients client processes x $lo_rounds round trips, one server"
    echo
    if [ "$lo_mode" = namespace ]; then
      echo "On 127.0.0.1 in a network namespace of the run's own, so the counters hold only its"
      echo "datagrams (the $lo_clients registrations or connections included)."
    else
      echo "On the host's 127.0.0.1: the counters are the host's and include any other traffic."
    fi
    echo "Server on CPUs $server_cpus (blockwire: $q answering threads), clients on CPUs $client_cpus;"
    echo "64-byte requests and replies, sequential per client, all clients starting together."
    echo "Rate: all exchanges over the time from the start to the last client's end."
    echo
    echo "| system | exchanges/s | p50 / p99 / worst ms | done | datagrams per exchange | lost | RcvbufErrors |"
    echo "|---|---|---|---|---|---|---|"
    for sys in "${all_systems[@]}"; do
      dir="$work/lo.$sys"
      if [ -n "${not_built[$sys]:-}" ]; then
        echo "| ${sys_name[$sys]} | ${not_built[$sys]} | | | | | |"
        continue
      fi
      if [ -f "$dir/skip" ]; then
        echo "| ${sys_name[$sys]} | not run: $(cat "$dir/skip") | | | | | |"
        continue
      fi
      [ -d "$dir" ] || continue
      tot_done=0 tot_fail=0 tot_inc=0 nres=0 t0="" t1="" worst=0
      srt_re=0 srt_lost=0 srt_lines=0
      for ((i = 0; i < lo_clients; i++)); do
        r="$dir/r.$i"
        grep -q '^result ' "$r" 2>/dev/null || continue
        nres=$((nres + 1))
        if [ "$sys" = srt ] && [ -n "$(srtkv "$r" server retrans)" ] && [ -n "$(srtkv "$r" client retrans)" ]; then
          srt_lines=$((srt_lines + 1))
          srt_re=$((srt_re + $(srtkv "$r" client retrans) + $(srtkv "$r" server retrans)))
          srt_lost=$((srt_lost + $(srtkv "$r" client snd_loss) + $(srtkv "$r" server snd_loss)))
        fi
        tot_done=$((tot_done + $(kv "$r" "done")))
        tot_fail=$((tot_fail + $(kv "$r" failed) + $(kv "$r" bad)))
        tot_inc=$((tot_inc + $(kv "$r" incomplete)))
        s=$(kv "$r" t_start_ms) e=$(kv "$r" t_end_ms) m=$(kv "$r" max_ms)
        if [ -z "$t0" ] || ((s < t0)); then t0=$s; fi
        if [ -z "$t1" ] || ((e > t1)); then t1=$e; fi
        worst=$(calc '%s' "($m > $worst) ? $m : $worst")
      done
      if ((nres == 0)) || ((tot_done == 0)); then
        echo "| ${sys_name[$sys]} | no result ($(cat "$dir"/r.*.err 2>/dev/null | sort | uniq -c | sort -rn | head -n 1 | sed 's/^ *//')) | | | | | |"
        continue
      fi
      read -r p50 p99 < <(cat "$dir"/samples.* 2>/dev/null | sort -n |
        awk '{v[NR]=$1} END{i50=int(NR*0.5+0.999999); i99=int(NR*0.99+0.999999); print v[i50]/1000, v[i99]/1000}')
      pct="$(num "$p50") / $(num "$p99")"
      if [ "$sys" = tcp ]; then
        proto=Tcp ko=OutSegs ki=InSegs unit=" segments"
      else
        proto=Udp ko=OutDatagrams ki=InDatagrams unit=""
      fi
      o=$(($(snmp_field "$dir/snmp.after" $proto $ko) - $(snmp_field "$dir/snmp.before" $proto $ko)))
      in=$(($(snmp_field "$dir/snmp.after" $proto $ki) - $(snmp_field "$dir/snmp.before" $proto $ki)))
      rb=$(($(snmp_field "$dir/snmp.after" Udp RcvbufErrors) - $(snmp_field "$dir/snmp.before" Udp RcvbufErrors)))
      notes=""
      ((nres < lo_clients)) && notes+=", $((lo_clients - nres)) clients without result"
      ((tot_fail > 0)) && notes+=", $tot_fail failed"
      ((tot_inc > 0)) && notes+=", cut at $lo_deadline s: $tot_inc of the clients"
      # SRT's own counters, both sides of the clients that printed them.
      srt_txt=""
      [ "$sys" = srt ] && srt_txt=" (SRT, $srt_lines of $lo_clients connections: re-sent $srt_re, lost $srt_lost)"
      echo "| ${sys_name[$sys]} | $(calc '%.0f' "$tot_done / (($t1 - $t0) / 1000)") | $pct / $(fmt_ms "$worst") | $tot_done of $((lo_clients * lo_rounds))$notes | $(num "$(calc '%f' "$o / $tot_done")")$unit$srt_txt | $((o - in)) | $rb |"
    done
    echo
  fi
} >"$out"

cat "$out"
say "written to $out"
# Nothing measured at all: the skip code ctest knows.
if ((!paths_ran)) && ((!do_loopback)); then exit 77; fi
exit 0

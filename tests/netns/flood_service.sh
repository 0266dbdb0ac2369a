#!/usr/bin/env bash
# A flood of junk while a registered client is served: an exchange_host
# server in namespace a; in namespace b one client that makes M requests
# without a flood (the baseline), then the same workload again under another
# tag while flooder sends the server N datagrams from K ports of their own
# (junk, short datagrams, registrations under peer id 0, first packets that
# claim huge sizes, headers under random peer ids, copies), then a new
# client that registers after the flood and makes a few requests. The
# server's VmRSS is sampled every second throughout.
#
# Passes when every reply came back byte for byte, the server was given each
# request exactly once and nothing else as a request, the flooded run took
# at most --max-ratio times the baseline, the client after the flood was
# served, and the server's resident memory (every sample, and its VmHWM at
# the end) stayed under --rss-limit-mib.
#
#   flood_service.sh BUILD_DIR [--settings fast|default] [--requests M]
#       [--max-size BYTES] [--delay MS] [--loss PCT] [--flood N]
#       [--flood-sockets K] [--flood-rate PER_S] [--flood-from other|same]
#       [--flood-shapes NAME,NAME...] [--max-ratio X] [--rss-limit-mib MIB]
#       [--name NAME] [--seed S] [--time-limit SECS] [--keep DIR] [--log-events]
#
# BUILD_DIR holds exchange_host and flooder. --flood-rate 0 sends as fast as
# the sockets take it; by default the flood is paced to last about three
# quarters of the baseline, so that it covers the flooded run's exchanges,
# and at most 40,000 a second, about what this emulated wire carries with
# no loss of its own beyond --loss (measured: 98 % of 40,000 a second
# arrived at 1 % loss, against 32 % when sent unpaced). --flood-from other
# floods from a second address of namespace b; same floods from the
# client's own address, on other ports. --flood-shapes passes on to the
# flooder's --shapes (all shapes by default). --keep copies the scratch
# folder (outputs, the library logs, the RSS samples) to DIR before the
# teardown.
# --time-limit bounds the whole run, teardown included (default 180 s).
#
# Exit 0 pass, 1 fail, 2 bad usage, 77 when this machine cannot build the
# path (not root, or iproute2, vde2 or iputils-ping missing).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
netns=$here/netns.sh

usage() {
  cat >&2 <<'EOF2'
usage: flood_service.sh BUILD_DIR [--settings fast|default] [--requests M]
         [--max-size BYTES] [--delay MS] [--loss PCT] [--flood N]
         [--flood-sockets K] [--flood-rate PER_S] [--flood-from other|same]
         [--flood-shapes NAME,NAME...] [--max-ratio X] [--rss-limit-mib MIB]
         [--name NAME] [--seed S] [--time-limit SECS] [--keep DIR] [--log-events]
EOF2
  exit 2
}
die() {
  echo "flood_service: $*" >&2
  exit 2
}

(($# >= 1)) || usage
bin_dir=$1
shift
host=$bin_dir/exchange_host
flooder=$bin_dir/flooder
[ -x "$host" ] || die "no exchange_host in $bin_dir"
[ -x "$flooder" ] || die "no flooder in $bin_dir"

settings=fast requests=60 max_size=262144 delay=2 loss=1
flood=100000 flood_sockets=1000 flood_rate=auto flood_from=other flood_shapes=()
# Measured with the default flood: the server peaked at 22 to 27 MB of
# VmRSS (fast settings; 10 MB with the protocol's pacing), against 7 MB
# without a flood. 40 MiB leaves half as much again, and is still below
# what keeping the flood's bytes (44 MB) or the strangers' 64 MiB of
# claims would take.
max_ratio=2 rss_limit_mib=40
name=bwf$$ seed=1 keep="" log_events=()
time_limit=180
# Kept back for the client after the flood, stopping the server and the
# teardown.
readonly STOP_RESERVE=30
# The client after the flood: a few requests, enough to show it is served.
readonly AFTER_REQUESTS=5
# The highest rate the default pacing asks of the wire (see above).
readonly WIRE_RATE=40000
while (($#)); do
  opt=$1
  shift
  case "$opt" in
    --*=*) val=${opt#*=} opt=${opt%%=*} ;;
    --log-events) ;;
    --*) (($#)) || die "$opt needs a value"; val=$1; shift ;;
    *) die "unknown argument '$opt'" ;;
  esac
  case "$opt" in
    --settings) settings=$val ;;
    --requests) requests=$val ;;
    --max-size) max_size=$val ;;
    --delay) delay=$val ;;
    --loss) loss=$val ;;
    --flood) flood=$val ;;
    --flood-sockets) flood_sockets=$val ;;
    --flood-rate) flood_rate=$val ;;
    --flood-from) flood_from=$val ;;
    --flood-shapes) flood_shapes=(--shapes "$val") ;;
    --max-ratio) max_ratio=$val ;;
    --rss-limit-mib) rss_limit_mib=$val ;;
    --name) name=$val ;;
    --seed) seed=$val ;;
    --time-limit) time_limit=$val ;;
    --keep) keep=$val ;;
    --log-events) log_events=(--log-events) ;;
    *) die "unknown option '$opt'" ;;
  esac
done
case "$settings" in
  default) fast=() ;;
  fast) fast=(--fast) ;;
  *) die "--settings must be fast or default" ;;
esac
case "$flood_from" in other | same) ;; *) die "--flood-from must be other or same" ;; esac
for v in requests max_size flood flood_sockets rss_limit_mib seed time_limit; do
  [[ ${!v} =~ ^[0-9]+$ ]] || die "--${v//_/-} needs a whole number"
  printf -v "$v" '%d' "$((10#${!v}))"
done
[ "$flood_rate" = auto ] || [[ $flood_rate =~ ^[0-9]+$ ]] || die "--flood-rate needs a whole number"
[[ $max_ratio =~ ^[0-9]+([.][0-9]+)?$ ]] || die "--max-ratio needs a number"
((requests >= 1)) || die "--requests must be positive"
((flood_sockets >= 1 && flood_sockets <= 10000)) || die "--flood-sockets must be 1 to 10000"
((time_limit > STOP_RESERVE + 30)) || die "--time-limit must be above $((STOP_RESERVE + 30)) s"

rc=0
started=$SECONDS
"$netns" check || rc=$?
((rc == 0)) || exit "$rc"

tmp=$(mktemp -d /tmp/blockwire-flood-XXXXXX)
# shellcheck source=tests/netns/exchange_lib.sh
. "$here/exchange_lib.sh"
sampler_pid="" flood_pid=""
# The sampler runs outside the namespaces, so the path's teardown does not
# end it; the flooder runs inside, but may as well go first.
flood_cleanup() {
  local st=$?
  local p
  for p in "$sampler_pid" "$flood_pid"; do
    if [ -n "$p" ]; then kill -TERM "$p" 2>/dev/null || true; fi
  done
  if [ -n "$keep" ]; then
    mkdir -p "$keep" && cp -a "$tmp/." "$keep/" && echo "flood_service: kept $tmp in $keep"
  fi
  # cleanup takes the status from $?; errexit would end the trap at the
  # subshell's failing status instead.
  set +e
  (exit "$st")
  cleanup
}
trap flood_cleanup EXIT
trap 'exit 1' INT TERM HUP PIPE

# Milliseconds since the epoch.
now_ms() { echo $(($(date +%s%N) / 1000000)); }
secs() { printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)); }

echo "flood_service: $settings settings, $requests requests up to $max_size bytes a run," \
  "delay $delay ms, loss $loss % each way; a flood of $flood datagrams from $flood_sockets" \
  "ports (from the $flood_from address) during the second run (path $name)"
"$netns" up "$name" --delay "$delay" --loss "$loss"
addr_a=$("$netns" addr a)
addr_b=$("$netns" addr b)
server_port=2000 server_sockets=3 client_port=2110
flood_addr=$addr_b
if [ "$flood_from" = other ]; then
  # A second host on b's side of the wire: an address of its own on b's tap,
  # and a static entry on a's side as the path has for b, so that no reply
  # waits for address resolution.
  flood_addr=${addr_b%.*}.$((${addr_b##*.} + 100))
  mac_b=$(ip -n "$name-b" -o link show bw0 | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
  [ -n "$mac_b" ] || {
    echo "FAILED: no MAC address of bw0 in $name-b"
    exit 1
  }
  ip -n "$name-b" addr add "$flood_addr/24" dev bw0
  ip -n "$name-a" neigh replace "$flood_addr" lladdr "$mac_b" dev bw0 nud permanent
fi

"$netns" exec "$name" a timeout -k 5 "$time_limit" \
  "$host" server --dir "$tmp/server" --listen "$addr_a:$server_port" --sockets "$server_sockets" \
  "${fast[@]}" "${log_events[@]}" \
  </dev/null >"$tmp/server.out" 2>&1 &
server_pid=$!
await_server || exit 1
# server_pid is timeout's (ip netns exec replaces itself); the server is its
# child.
spid=$(pgrep -P "$server_pid" -x exchange_host || true)
if [ -z "$spid" ]; then
  echo "FAILED: no exchange_host process under $server_pid"
  exit 1
fi

# Every second: time, VmRSS in kB, and the phase the script is in.
echo starting >"$tmp/phase"
(
  for ((i = 0; i < time_limit; i++)); do
    rss=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$spid/status" 2>/dev/null) ||
      break
    [ -n "$rss" ] || break
    echo "$(now_ms) $rss $(cat "$tmp/phase" 2>/dev/null)"
    sleep 1
  done
) >"$tmp/rss.log" &
sampler_pid=$!

failures=0
fail() {
  failures=$((failures + 1))
  echo "FAILED: $*"
}

# Starts client TAG (M requests, LIMIT s at most) in the background.
start_client() {
  local tag=$1 count=$2 limit=$3
  "$netns" exec "$name" b timeout -k 5 "$limit" \
    "$host" client --dir "$tmp/client$tag" --server "$addr_a:$server_port" \
    --listen "$addr_b:$client_port" --sockets 3 "${fast[@]}" "${log_events[@]}" \
    --tag "$tag" --requests "$count" --max-size "$max_size" --seed "$seed" \
    </dev/null >"$tmp/client$tag.out" 2>&1 &
  client_pids=($!)
  client_t0=$(now_ms)
}

# Waits for the client that start_client started; sets wall_ms. 1, after a
# failure report, when it did not get every reply right.
finish_client() {
  local tag=$1 limit=$2 st=0 summary
  wait "${client_pids[0]}" || st=$?
  wall_ms=$(($(now_ms) - client_t0))
  client_pids=()
  summary=$(grep "^client $tag: ok=" "$tmp/client$tag.out" || true)
  echo "${summary:-client $tag: no summary} wall=$(secs "$wall_ms") s"
  ((st != 0)) || return 0
  if ((st == 124 || st == 137)); then
    fail "client $tag did not finish within $limit s"
  else
    fail "client $tag exited with status $st"
  fi
  grep -E 'FAILED|MISMATCH|failed' "$tmp/client$tag.out" | head -n 10 | sed 's/^/    /' || true
  show "client $tag" "$tmp/client$tag.out" 5
  show "client $tag library log" "$tmp/client$tag/LogC.txt"
  return 1
}

budget() { echo $((time_limit - (SECONDS - started) - STOP_RESERVE)); }

# The baseline.
echo baseline >"$tmp/phase"
limit=$(budget)
((limit >= 10)) || {
  fail "setting up took $((SECONDS - started)) s of the $time_limit s budget"
  exit 1
}
start_client 1 "$requests" "$limit"
finish_client 1 "$limit" || exit 1
base_ms=$wall_ms

# The flooded run: the flood starts once the client has registered.
if [ "$flood_rate" = auto ]; then
  flood_rate=$((flood * 1000 * 4 / 3 / (base_ms > 100 ? base_ms : 100)))
  ((flood_rate <= WIRE_RATE)) || flood_rate=$WIRE_RATE
  ((flood_rate >= 1000)) || flood_rate=1000
fi
limit=$(budget)
start_client 2 "$requests" "$limit"
for _ in $(seq 300); do
  grep -q '^client 2: registered' "$tmp/client2.out" && break
  kill -0 "${client_pids[0]}" 2>/dev/null || break
  sleep 0.05
done
if grep -q '^client 2: registered' "$tmp/client2.out"; then
  echo flood >"$tmp/phase"
  flood_at_ms=$(($(now_ms) - client_t0))
  "$netns" exec "$name" b timeout -k 5 "$limit" \
    "$flooder" --to "$addr_a:$server_port" --spread "$server_sockets" --from "$flood_addr" \
    --first-port 30000 --sockets "$flood_sockets" --count "$flood" --rate "$flood_rate" \
    --seconds "$limit" --seed "$seed" "${flood_shapes[@]}" </dev/null >"$tmp/flooder.out" 2>&1 &
  flood_pid=$!
else
  echo "client 2 did not register within 15 s; no flood"
fi
finish_client 2 "$limit" || true
flooded_ms=$wall_ms
flood_rc=0
if [ -n "$flood_pid" ]; then
  wait "$flood_pid" || flood_rc=$?
  flood_pid=""
  sed 's/^/    /' "$tmp/flooder.out"
  sent=$(sed -n 's/^flooder: sent=\([0-9]*\).*/\1/p' "$tmp/flooder.out")
  if ((flood_rc != 0)) || [ -z "$sent" ]; then
    fail "the flooder exited with status $flood_rc"
  elif ((sent < flood)); then
    fail "the flooder sent $sent of $flood datagrams"
  fi
  echo "flood: began $(secs "$flood_at_ms") s into the client's run of $(secs "$flooded_ms") s"
else
  fail "no flood was sent"
fi

# A client that registers after the flood.
echo after >"$tmp/phase"
limit=$((time_limit - (SECONDS - started) - 15))
if ((limit >= 5)); then
  start_client 3 "$AFTER_REQUESTS" "$limit"
  finish_client 3 "$limit" || true
else
  fail "no time left for the client after the flood"
fi

echo stopping >"$tmp/phase"
hwm=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$spid/status" 2>/dev/null || true)
if ! stop_server; then
  failures=$((failures + 1))
else
  delivered=$(field delivered) duplicates=$(field duplicates) errors=$(field errors)
  want=$((2 * requests + AFTER_REQUESTS))
  ((delivered == want)) || fail "the server was given $delivered requests, not $want"
  if ((duplicates != 0)); then
    fail "$duplicates request(s) delivered more than once:"
    grep '^duplicate:' "$tmp/server.out" | head -n 10 | sed 's/^/    /'
  fi
  # A flood datagram given to the host as a request shows as an error too.
  if ((errors != 0)); then
    fail "the server counted $errors error(s):"
    grep '^error:' "$tmp/server.out" | head -n 10 | sed 's/^/    /'
  fi
  # The flood's registrations all carry the same data, so their copies are
  # expected; a client's registration is given once.
  if grep -q "^registration duplicate: 'exchange_host client" "$tmp/server.out"; then
    fail "a client's registration was delivered more than once:"
    grep "^registration duplicate: 'exchange_host client" "$tmp/server.out" | sed 's/^/    /'
  fi
  echo "server: registrations answered $(field registrations) (the flood's included)"
fi
kill -TERM "$sampler_pid" 2>/dev/null || true
wait "$sampler_pid" 2>/dev/null || true
sampler_pid=""

# Memory: the peak of each phase's samples, and the kernel's high-water mark.
echo "server VmRSS, sampled every second (peak per phase):"
awk '{ if ($2 > peak[$3]) peak[$3] = $2; n[$3]++ }
     END { for (p in peak) printf "    %-9s %6d kB over %d samples\n", p, peak[p], n[p] }' \
  "$tmp/rss.log" | sort -k1,1
peak=$(awk 'BEGIN { m = 0 } $2 > m { m = $2 } END { print m }' "$tmp/rss.log")
samples=$(wc -l <"$tmp/rss.log")
echo "server memory: sampled peak $peak kB, VmHWM ${hwm:-?} kB; bound $((rss_limit_mib * 1024)) kB"
((samples >= 3)) || fail "only $samples VmRSS samples"
for kb in "$peak" "${hwm:-0}"; do
  if ((kb > rss_limit_mib * 1024)); then
    fail "the server's resident memory reached $kb kB, above $rss_limit_mib MiB"
    break
  fi
done

# Time.
echo "time: baseline $(secs "$base_ms") s, flooded $(secs "$flooded_ms") s, at most $max_ratio x"
if ! awk -v f="$flooded_ms" -v b="$base_ms" -v r="$max_ratio" 'BEGIN { exit !(f <= r * b) }'; then
  ratio=$(awk -v f="$flooded_ms" -v b="$base_ms" 'BEGIN { printf "%.2f", f / b }')
  fail "the flooded run took $ratio x the baseline"
fi

# What the flood made the server write: a sign of entries it can be made to
# repeat at will.
if [ -s "$tmp/server/LogS.txt" ]; then
  echo "server log: $(wc -l <"$tmp/server/LogS.txt") lines," \
    "$(wc -c <"$tmp/server/LogS.txt") bytes; most written:"
  # Error entries carry their code as raw bytes: left out of the tally.
  iconv -c -f CP1251 -t UTF-8 "$tmp/server/LogS.txt" | tr -d '\000-\011\013-\037' |
    sed 's/[0-9][0-9]*/N/g' | grep -v '^[[:space:]]*$' | sort | uniq -c | sort -rn | head -n 5 |
    sed 's/^/    /'
fi

if ((failures)); then
  show "server library log" "$tmp/server/LogS.txt"
  echo "flood_service: FAILED ($failures problem(s))"
  exit 1
fi
echo "flood_service: passed"

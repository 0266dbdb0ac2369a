#!/usr/bin/env bash
# A bounded soak across a path that delays, loses and duplicates datagrams:
# one exchange_host server in namespace a, --clients slots in namespace b,
# each on ports of its own. A slot of the --restart-share starts a new client
# process on its ports for every request (registration, one request,
# unregistration, as a host program that is restarted does); the others keep
# one process and one registration for all their requests.
#
#   soak.sh BUILD_DIR_OF_HOST [--clients N] [--requests M] [--max-size BYTES]
#       [--seed S] [--loss PCT] [--delay MS] [--dup PCT] [--settings default|fast]
#       [--restart-share K] [--client-limit SECS] [--time-limit SECS]
#       [--max-rss-mib MIB] [--name NAME] [--log-events]
#
# Passes when every reply came back byte for byte, the server was given each
# request and each registration exactly once, no client process ran past its
# bound (--client-limit for each exchange, default 180 s; a persistent
# client's process has what is left of the budget), the server's resident
# memory, sampled every second, never passed --max-rss-mib (default 512),
# and, when the host is an AddressSanitizer build, no process reported a
# leak or an error at its normal exit. --restart-share K makes slots 1 to K
# restart (default a quarter of the slots). Sizes of requests and replies
# are drawn from 0 to --max-size from --seed and each client's tag.
# --time-limit bounds the whole run, teardown included (default 285 s).
#
# Counters: UDP InDatagrams and OutDatagrams of each namespace, read from
# /proc/net/snmp before the server starts and after it stopped. "Re-sent" is
# what both sides sent beyond what a loss-free run of the same exchanges
# needs: every block's packets (1007 bytes of a request block per datagram,
# 1005 of a reply; a request block is the host's bytes and a type byte) and
# one receipt report per five packets of it, rounded up. It also counts the
# receipts that re-sent and duplicated packets draw and the progress reports
# of requests waiting for their answer, so it is an upper bound of the
# packets re-sent.
#
# Exit 0 pass, 1 fail, 2 bad usage, 77 when this machine cannot build the
# path (not root, or iproute2, vde2 or iputils-ping missing).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
netns=$here/netns.sh
me=soak
usage_text='usage: soak.sh BUILD_DIR_OF_HOST [--clients N] [--requests M] [--max-size BYTES]
         [--seed S] [--loss PCT] [--delay MS] [--dup PCT] [--settings default|fast]
         [--restart-share K] [--client-limit SECS] [--time-limit SECS]
         [--max-rss-mib MIB] [--name NAME] [--log-events]'
# shellcheck source=tests/netns/exchange_lib.sh
. "$here/exchange_lib.sh"

(($# >= 1)) || usage
host_in "$1"
shift

clients=4 requests=20 max_size=65536 seed=1 loss=10 delay=5 dup=5 settings=default
restart_share="" client_limit=180 time_limit=285 max_rss_mib=512 name=bws$$ log_events=""
readonly STOP_RESERVE=20
parse_opts "clients requests max-size seed loss delay dup settings restart-share client-limit
  time-limit max-rss-mib name" "log-events" "$@"
case "$settings" in
  default) fast=() ;;
  fast) fast=(--fast) ;;
  *) die "--settings must be default or fast" ;;
esac
whole_numbers clients requests max_size seed client_limit time_limit max_rss_mib
[ -n "$restart_share" ] || restart_share=$((clients / 4))
whole_numbers restart_share
# Slot i listens on 2100 + 10 i with 3 sockets: all below 3000.
((clients >= 1 && clients <= 80)) || die "--clients must be 1 to 80"
# A restarted slot's tags are slot * 100000 + request.
((requests >= 1 && requests <= 99999)) || die "--requests must be 1 to 99999"
((restart_share <= clients)) || die "--restart-share must be at most --clients"
((client_limit >= 5)) || die "--client-limit must be at least 5 s"
((max_rss_mib >= 1)) || die "--max-rss-mib must be positive"
((time_limit > STOP_RESERVE + client_limit)) ||
  die "--time-limit must be above --client-limit + $STOP_RESERVE s"
log_events=(${log_events:+--log-events})

# An AddressSanitizer build reports leaks at a normal exit, which every
# process here makes; its reports go to the processes' output files.
asan=0
if grep -aq __asan_init "$host"; then
  asan=1
  export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1
fi

started=$SECONDS
begin_run soak

echo "soak: $settings settings, $clients slots ($restart_share restarting per request)" \
  "x $requests requests of 0 to $max_size bytes, delay $delay ms, loss $loss %, dup $dup %" \
  "each way, seed $seed$( ((asan)) && echo ', AddressSanitizer build') (path $name)"
"$netns" up "$name" --delay "$delay" --loss "$loss" --dup "$dup"
addr_a=$("$netns" addr a)
addr_b=$("$netns" addr b)
server_port=2000

# udp_counters SIDE: "InDatagrams OutDatagrams RcvbufErrors" of that
# namespace. The last are datagrams that reached the host but found the
# socket's buffer full: lost as on the wire, but on this side.
udp_counters() {
  "$netns" exec "$name" "$1" cat /proc/net/snmp | awk '
    $1 == "Udp:" && !n { for (i = 2; i <= NF; i++) col[$i] = i; n = 1; next }
    $1 == "Udp:" { print $col["InDatagrams"], $col["OutDatagrams"], $col["RcvbufErrors"]; exit }'
}
read -r a_in0 a_out0 a_full0 <<<"$(udp_counters a)"
read -r b_in0 b_out0 b_full0 <<<"$(udp_counters b)"

t0=$(date +%s%N)
"$netns" exec "$name" a timeout -k 5 "$time_limit" \
  "$host" server --dir "$tmp/server" --listen "$addr_a:$server_port" --sockets 3 \
  "${fast[@]}" "${log_events[@]}" </dev/null >"$tmp/server.out" 2>&1 &
server_pid=$!
await_server || exit 1
host_pid=$(sed -n 's/^ready: server pid=\([0-9]*\).*/\1/p' "$tmp/server.out")
[ -n "$host_pid" ] || {
  echo "FAILED: the server's ready line names no pid"
  exit 1
}

# The end of the clients' share of the budget, in epoch seconds.
deadline=$(($(date +%s) + time_limit - (SECONDS - started) - STOP_RESERVE))
if ((deadline - $(date +%s) < client_limit)); then
  echo "FAILED: setting up took $((SECONDS - started)) s of the $time_limit s budget"
  exit 1
fi

# VmRSS in KiB, one "epoch kib" line a second, until the server is gone or
# the budget is over.
(
  while (($(date +%s) < deadline + STOP_RESERVE)); do
    kib=$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$host_pid/status" 2>/dev/null || true)
    [ -n "$kib" ] || break
    echo "$(date +%s) $kib"
    sleep 1
  done >"$tmp/rss.log"
) &
helper_pids+=($!)

# run_slot I: the client processes of slot I, one after another; writes
# "processes= ok= failed= hung= not_run=" to slotI.result. Every process
# of the slot shares its directory, Net.ini and ports.
run_slot() {
  local i=$1 procs=1 per=$requests limit tag st r
  local ok=0 failed=0 hung=0 not_run=0 ran=0
  if ((i <= restart_share)); then procs=$requests per=1; fi
  for ((r = 1; r <= procs; r++)); do
    # A process whose bound the budget cuts and that runs into it counts as
    # hung, though its own bound was not reached: the budget was too short.
    limit=$((deadline - $(date +%s)))
    tag=$i
    if ((procs > 1)); then
      tag=$((i * 100000 + r))
      ((limit <= client_limit)) || limit=$client_limit
    fi
    if ((limit < 5)); then
      not_run=$((procs - r + 1))
      break
    fi
    ran=$((ran + 1))
    st=0
    "$netns" exec "$name" b timeout -k 5 "$limit" \
      "$host" client --dir "$tmp/slot$i" --server "$addr_a:$server_port" \
      --listen "$addr_b:$((2100 + 10 * i))" --sockets 3 "${fast[@]}" "${log_events[@]}" \
      --tag "$tag" --requests "$per" --max-size "$max_size" --seed "$seed" \
      </dev/null >>"$tmp/slot$i.out" 2>&1 || st=$?
    if ((st == 0)); then
      ok=$((ok + 1))
    else
      if ((st == 124 || st == 137)); then hung=$((hung + 1)); else failed=$((failed + 1)); fi
      echo "client $tag: exited with status $st (bound $limit s)" >>"$tmp/slot$i.out"
      # The library log of the first failure, before a later process of the
      # slot appends to it.
      if ((hung + failed == 1)) && [ -e "$tmp/slot$i/LogC.txt" ]; then
        cp "$tmp/slot$i/LogC.txt" "$tmp/slot$i-$tag-LogC.txt"
      fi
    fi
  done
  echo "processes=$ran ok=$ok failed=$failed hung=$hung not_run=$not_run" >"$tmp/slot$i.result"
}

for ((i = 1; i <= clients; i++)); do
  run_slot "$i" &
  client_pids+=($!)
done
for p in "${client_pids[@]}"; do wait "$p" || true; done
client_pids=()
t1=$(date +%s%N)

failures=0
fail() {
  failures=$((failures + 1))
  echo "FAILED: $*"
}
# result I KEY: a number from slot I's result line.
result() { sed -n "s/.*\<$2=\([0-9]*\).*/\1/p" "$tmp/slot$1.result" 2>/dev/null; }
processes=0 made=0
for ((i = 1; i <= clients; i++)); do
  if [ ! -s "$tmp/slot$i.result" ]; then
    fail "slot $i left no result"
    continue
  fi
  ran=$(result "$i" processes)
  processes=$((processes + ran))
  if ((i <= restart_share)); then made=$((made + ran)); else made=$((made + requests)); fi
  if (($(result "$i" ok) != ran || $(result "$i" not_run) != 0)); then
    fail "slot $i: $(cat "$tmp/slot$i.result")"
    grep -E 'FAILED|MISMATCH|failed|exited with' "$tmp/slot$i.out" | head -n 10 |
      sed 's/^/    /' || true
    # Where a hung client was: its last request answered.
    show "slot $i" "$tmp/slot$i.out" 3
    for f in "$tmp"/slot"$i"-*-LogC.txt; do
      [ -e "$f" ] && show "slot $i library log" "$f" 15
    done
  fi
done
# A persistent client's single exchanges are bounded too.
slow=$(cat "$tmp"/slot*.out 2>/dev/null | awk -v lim="$client_limit" '
  /^req seq=/ { for (f = 1; f <= NF; f++) if ($f ~ /^ms=/) { v = substr($f, 4) + 0;
    if (v > lim * 1000) n++ } }
  END { print n + 0 }')
((slow == 0)) || fail "$slow request(s) took longer than --client-limit $client_limit s"

if ! stop_server; then
  failures=$((failures + 1))
else
  for check in "delivered:$made:requests" "registered:$processes:registrations" \
    "registrations:$processes:answered registrations"; do
    IFS=: read -r f want what <<<"$check"
    got=$(field "$f")
    ((got == want)) || fail "the server was given $got $what, not $want"
  done
  for f in duplicates reg_duplicates errors; do
    if (($(field "$f") != 0)); then
      fail "the server counted $f=$(field "$f"):"
      grep -E '^(duplicate|registration duplicate|error):' "$tmp/server.out" | head -n 10 |
        sed 's/^/    /'
    fi
  done
  ((failures == 0)) || show "server library log" "$tmp/server/LogS.txt"
fi
read -r a_in1 a_out1 a_full1 <<<"$(udp_counters a)"
read -r b_in1 b_out1 b_full1 <<<"$(udp_counters b)"

if ((asan)); then
  for f in "$tmp/server.out" "$tmp"/slot*.out; do
    if grep -qE 'ERROR: (LeakSanitizer|AddressSanitizer)|runtime error:' "$f"; then
      fail "sanitizer report in $(basename "$f"):"
      grep -E -A 12 'ERROR: (LeakSanitizer|AddressSanitizer)|runtime error:' "$f" |
        head -n 30 | sed 's/^/    /'
    fi
  done
fi

read -r rss_n rss_peak rss_last < <(awk '{ n++; if ($2 > p) p = $2; l = $2 }
  END { print n + 0, p + 0, l + 0 }' "$tmp/rss.log")
# ratio A B: A / B with one decimal.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b ? a / b : 0 }'; }
echo "soak: server VmRSS: peak $(ratio "$rss_peak" 1024) MiB, last $(ratio "$rss_last" 1024) MiB" \
  "($rss_n samples)"
((rss_n > 0)) || fail "no sample of the server's memory"
((rss_peak <= max_rss_mib * 1024)) ||
  fail "the server's resident memory reached $((rss_peak / 1024)) MiB, above --max-rss-mib $max_rss_mib"

# What a loss-free run sends: from each exchange's sizes, and per client
# process its registration and unregistration (one packet each way, each
# with its receipt).
read -r min_b min_a < <(cat "$tmp"/slot*.out 2>/dev/null | awk -v procs="$processes" '
  function packets(n, p) { return n <= p ? 1 : int((n + p - 1) / p) }
  function receipts(k) { return int((k + 4) / 5) }
  /^req seq=/ {
    for (f = 1; f <= NF; f++) {
      split($f, kv, "=")
      if (kv[1] == "req_bytes") q = packets(kv[2] + 1, 1007)
      if (kv[1] == "reply_bytes") a = packets(kv[2], 1005)
    }
    b += q + receipts(a); s += a + receipts(q)
  }
  END { print b + 4 * procs, s + 4 * procs }')
sent_a=$((a_out1 - a_out0)) sent_b=$((b_out1 - b_out0))
got_a=$((a_in1 - a_in0)) got_b=$((b_in1 - b_in0))
resent=$((sent_a - min_a + sent_b - min_b))
echo "soak: server (a): sent $sent_a received $got_a datagrams ($((a_full1 - a_full0)) found" \
  "the socket buffer full), a loss-free run sends $min_a"
echo "soak: clients (b): sent $sent_b received $got_b datagrams ($((b_full1 - b_full0)) found" \
  "the socket buffer full), a loss-free run sends $min_b"

wall=$(((t1 - t0) / 1000000))
printf 'soak: %s settings: %d requests, %d client processes, %d.%03d s wall, %s datagrams/request, %d re-sent (at most), peak server RSS %s MiB\n' \
  "$settings" "$made" "$processes" $((wall / 1000)) $((wall % 1000)) \
  "$(ratio $((sent_a + sent_b)) "$made")" "$resent" "$(ratio "$rss_peak" 1024)"
if ((failures)); then
  echo "soak: FAILED ($failures problem(s))"
  exit 1
fi
echo "soak: passed"

#!/usr/bin/env bash
# One client process after another on the same address and ports, across a
# path that delays and loses datagrams: an exchange_host server in namespace
# a; in namespace b, RUNS client processes in a row, each registering (with
# block number 0, as every new process does), making one request and
# unregistering. Passes when every process got its reply byte for byte and
# unregistered, and the server was given every registration and every
# request exactly once.
#
#   restart_exchange.sh BUILD_DIR_OF_HOST [--runs N] [--max-size BYTES]
#       [--delay MS] [--loss PCT] [--dup PCT] [--name NAME] [--seed S]
#       [--client-limit SECS] [--time-limit SECS] [--log-events]
#
# --time-limit bounds the whole run, teardown included (default 285 s); each
# client process gets at most --client-limit seconds (default 40), and no
# new one starts once less than that is left before the server's stop.
#
# Exit 0 pass, 1 fail, 2 bad usage, 77 when this machine cannot build the
# path (not root, or iproute2, vde2 or iputils-ping missing).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
netns=$here/netns.sh
me=restart_exchange
usage_text='usage: restart_exchange.sh BUILD_DIR_OF_HOST [--runs N] [--max-size BYTES]
         [--delay MS] [--loss PCT] [--dup PCT] [--name NAME] [--seed S]
         [--client-limit SECS] [--time-limit SECS] [--log-events]'
# shellcheck source=tests/netns/exchange_lib.sh
. "$here/exchange_lib.sh"

(($# >= 1)) || usage
host_in "$1"
shift

runs=100 max_size=8192 delay=5 loss=5 dup=0 name=bwr$$ seed=1 log_events=""
client_limit=40 time_limit=285
readonly STOP_RESERVE=20
parse_opts "runs max-size delay loss dup name seed client-limit time-limit" "log-events" "$@"
log_events=(${log_events:+--log-events})
whole_numbers runs max_size seed client_limit time_limit
((runs >= 1 && runs <= 100000)) || die "--runs must be 1 to 100000"
((client_limit >= 5)) || die "--client-limit must be at least 5 s"
((time_limit > STOP_RESERVE + client_limit)) ||
  die "--time-limit must be above --client-limit + $STOP_RESERVE s"

started=$SECONDS
begin_run restart

echo "restart_exchange: $runs client processes in a row on one address and ports," \
  "replies up to $max_size bytes, delay $delay ms, loss $loss %, dup $dup % each way (path $name)"
"$netns" up "$name" --delay "$delay" --loss "$loss" --dup "$dup"
addr_a=$("$netns" addr a)
addr_b=$("$netns" addr b)
server_port=2000 client_port=2100
t0=$(date +%s%N)

"$netns" exec "$name" a timeout -k 5 "$time_limit" \
  "$host" server --dir "$tmp/server" --listen "$addr_a:$server_port" --sockets 3 \
  "${log_events[@]}" </dev/null >"$tmp/server.out" 2>&1 &
server_pid=$!
await_server || exit 1

# Every process uses the same directory, Net.ini and ports, as a host that
# is restarted would; its tag (and so its name and requests) is its own.
ok=0 failed=0 hung=0 not_run=0
failures=0
for ((i = 1; i <= runs; i++)); do
  if ((time_limit - (SECONDS - started) - STOP_RESERVE < client_limit)); then
    not_run=$((runs - i + 1))
    break
  fi
  st=0
  "$netns" exec "$name" b timeout -k 5 "$client_limit" \
    "$host" client --dir "$tmp/client" --server "$addr_a:$server_port" \
    --listen "$addr_b:$client_port" --sockets 3 "${log_events[@]}" \
    --tag "$i" --requests 1 --max-size "$max_size" --seed "$((seed + i))" \
    </dev/null >"$tmp/client.out" 2>&1 &
  client_pids=($!)
  wait "${client_pids[0]}" || st=$?
  client_pids=()
  if ((st == 0)); then
    ok=$((ok + 1))
  else
    if ((st == 124 || st == 137)); then hung=$((hung + 1)); else failed=$((failed + 1)); fi
    if ((hung + failed <= 3)); then
      echo "run $i: client exited with status $st"
      grep -E 'FAILED|MISMATCH|failed' "$tmp/client.out" | head -n 5 | sed 's/^/    /' || true
      cp "$tmp/client/LogC.txt" "$tmp/client-$i-LogC.txt" 2>/dev/null || true
    fi
  fi
done
t1=$(date +%s%N)
echo "clients: runs=$runs ok=$ok failed=$failed hung=$hung not_run=$not_run"
((ok == runs)) || failures=$((failures + 1))

if ! stop_server; then
  failures=$((failures + 1))
else
  started_runs=$((runs - not_run))
  for check in "delivered:requests" "registered:registrations"; do
    f=${check%%:*} what=${check#*:}
    got=$(field "$f")
    if ((got != started_runs)); then
      failures=$((failures + 1))
      echo "FAILED: the server was given $got $what from $started_runs client processes"
    fi
  done
  for f in duplicates reg_duplicates errors; do
    if (($(field "$f") != 0)); then
      failures=$((failures + 1))
      echo "FAILED: the server counted $f=$(field "$f"):"
      grep -E '^(duplicate|registration duplicate|error):' "$tmp/server.out" | head -n 10 |
        sed 's/^/    /'
    fi
  done
fi
if ((failures)); then
  for f in "$tmp"/client-*-LogC.txt; do
    [ -e "$f" ] && show "client library log" "$f" 15
  done
fi

wall=$(((t1 - t0) / 1000000))
printf 'restart_exchange: %d client processes in %d.%03d s wall\n' $((runs - not_run)) \
  $((wall / 1000)) $((wall % 1000))
if ((failures)); then
  echo "restart_exchange: FAILED ($failures problem(s))"
  exit 1
fi
echo "restart_exchange: passed"

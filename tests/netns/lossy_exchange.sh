#!/usr/bin/env bash
# Runs blockwire across a path that delays, loses and duplicates datagrams:
# an exchange_host server in namespace a, clients in namespace b, each
# request and reply of random size checked byte for byte. Passes when every
# client got every reply right and the server saw each request exactly once.
#
#   lossy_exchange.sh BUILD_DIR_OF_HOST [--settings default|fast] [--clients N]
#       [--requests M] [--max-size BYTES] [--delay MS] [--loss PCT] [--dup PCT]
#       [--name NAME] [--seed S] [--time-limit SECS] [--log-events]
#
# --time-limit bounds the whole run, teardown included (default 285 s); the
# clients get what is left of it after setup, less 20 s for stopping.
# --log-events has both sides' libraries write event lines (lEvent=1) into
# the LogS.txt and LogC.txt that a failure shows the end of.
#
# Exit 0 pass, 1 fail, 2 bad usage, 77 when this machine cannot build the
# path (not root, or iproute2, vde2 or iputils-ping missing).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
netns=$here/netns.sh
me=lossy_exchange
usage_text='usage: lossy_exchange.sh BUILD_DIR_OF_HOST [--settings default|fast] [--clients N]
         [--requests M] [--max-size BYTES] [--delay MS] [--loss PCT] [--dup PCT]
         [--name NAME] [--seed S] [--time-limit SECS] [--log-events]'
# shellcheck source=tests/netns/exchange_lib.sh
. "$here/exchange_lib.sh"

(($# >= 1)) || usage
host_in "$1"
shift

settings=default clients=2 requests=25 max_size=262144 delay=2 loss=10 dup=5
name=bw$$ seed=1 log_events=""
# The bound of the whole run, teardown included. The ctest TIMEOUT lies
# above it: ctest kills without a trap, which would leave the path behind.
time_limit=285
# Kept back from the clients' share for stopping the server and tearing down.
readonly STOP_RESERVE=20
parse_opts "settings clients requests max-size delay loss dup name seed time-limit" \
  "log-events" "$@"
log_events=(${log_events:+--log-events})
case "$settings" in
  default) fast=() ;;
  fast) fast=(--fast) ;;
  *) die "--settings must be default or fast" ;;
esac
whole_numbers clients requests max_size seed time_limit
# Client i listens on 2100 + 10 i with 3 sockets: all below 3000.
((clients >= 1 && clients <= 80)) || die "--clients must be 1 to 80"
((requests >= 1)) || die "--requests must be positive"
((time_limit > STOP_RESERVE + 10)) || die "--time-limit must be above $((STOP_RESERVE + 10)) s"

started=$SECONDS
begin_run lossy

echo "lossy_exchange: $settings settings, $clients clients x $requests requests up to" \
  "$max_size bytes, delay $delay ms, loss $loss %, dup $dup % each way (path $name)"
"$netns" up "$name" --delay "$delay" --loss "$loss" --dup "$dup"
addr_a=$("$netns" addr a)
addr_b=$("$netns" addr b)
server_port=2000
t0=$(date +%s%N)

"$netns" exec "$name" a timeout -k 5 "$time_limit" \
  "$host" server --dir "$tmp/server" --listen "$addr_a:$server_port" --sockets 3 \
  "${fast[@]}" "${log_events[@]}" \
  </dev/null >"$tmp/server.out" 2>&1 &
server_pid=$!
await_server || exit 1

# What is left of the budget once the path and the server are up.
client_limit=$((time_limit - (SECONDS - started) - STOP_RESERVE))
if ((client_limit < 10)); then
  echo "FAILED: setting up took $((SECONDS - started)) s of the $time_limit s budget"
  exit 1
fi
for ((i = 1; i <= clients; i++)); do
  "$netns" exec "$name" b timeout -k 5 "$client_limit" \
    "$host" client --dir "$tmp/client$i" --server "$addr_a:$server_port" \
    --listen "$addr_b:$((2100 + 10 * i))" --sockets 3 "${fast[@]}" "${log_events[@]}" \
    --tag "$i" --requests "$requests" --max-size "$max_size" --seed "$((seed + i))" \
    </dev/null >"$tmp/client$i.out" 2>&1 &
  client_pids+=($!)
done

failures=0
for ((i = 1; i <= clients; i++)); do
  st=0
  wait "${client_pids[i - 1]}" || st=$?
  summary=$(grep "^client $i: ok=" "$tmp/client$i.out" || true)
  echo "${summary:-client $i: no summary}"
  if ((st != 0)); then
    failures=$((failures + 1))
    if ((st == 124)); then
      echo "FAILED: client $i did not finish within $client_limit s"
    else
      echo "FAILED: client $i exited with status $st"
    fi
    grep -E 'FAILED|MISMATCH|failed' "$tmp/client$i.out" | head -n 10 | sed 's/^/    /' || true
    show "client $i" "$tmp/client$i.out" 5
    show "client $i library log" "$tmp/client$i/LogC.txt"
  fi
done
client_pids=()
t1=$(date +%s%N)

if ! stop_server; then
  failures=$((failures + 1))
else
  delivered=$(field delivered) duplicates=$(field duplicates) errors=$(field errors)
  want=$((clients * requests))
  if ((delivered != want)); then
    failures=$((failures + 1))
    echo "FAILED: the server was given $delivered requests, not $want"
  fi
  if ((duplicates != 0)); then
    failures=$((failures + 1))
    echo "FAILED: $duplicates request(s) delivered more than once:"
    grep '^duplicate:' "$tmp/server.out" | head -n 10 | sed 's/^/    /'
  fi
  if ((errors != 0)); then
    failures=$((failures + 1))
    echo "FAILED: the server counted $errors error(s):"
    grep '^error:' "$tmp/server.out" | head -n 10 | sed 's/^/    /'
  fi
  ((failures == 0)) || show "server library log" "$tmp/server/LogS.txt"
fi

wall=$(((t1 - t0) / 1000000))
printf 'lossy_exchange: %s settings: %d requests in %d.%03d s wall\n' "$settings" \
  $((clients * requests)) $((wall / 1000)) $((wall % 1000))
if ((failures)); then
  echo "lossy_exchange: FAILED ($failures problem(s))"
  exit 1
fi
echo "lossy_exchange: passed"

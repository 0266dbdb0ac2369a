#!/usr/bin/env bash
# The guide's C server and client (docs/examples/), compiled with the command
# the guide gives and run on loopback against the built library: the
# registration and its answer, requests of one datagram and of several, the
# provisional peer id of the registration beside the later one, the ports
# the server reads from the counters, a clean stop by SIGINT; the same
# exchanges with the server whose threads take their messages
# (taking_server.c) and its stop by SIGTERM; then a client without a server, which must fail with -10 once
# its BlockTimeout has passed, and a server whose Net.ini has LF line ends,
# which must refuse to start and name the reason in LogS.txt. Run by
# port_lease, which holds the ports from $BLOCKWIRE_TEST_PORT (16 of them).
#   usage: examples_test.sh CC "CFLAGS" "LDFLAGS" INCLUDE_DIR LIB_DIR EXAMPLES_DIR
set -uo pipefail

cc=$1
cflags=$2
ldflags=$3
include_dir=$4
lib_dir=$5
examples=$6
base=${BLOCKWIRE_TEST_PORT:?run this under port_lease}
. "$(dirname "$0")/../common/host_test_lib.sh"
begin_test docs-test
# ini FILE LINE...: writes the lines with CR LF ends, as the library reads them.
ini() {
  local f=$1
  shift
  printf '%s\r\n' "$@" >"$f"
}
# wait_for FILE TEXT SECONDS: 0 once FILE holds TEXT.
wait_for() {
  for _ in $(seq $(($3 * 10))); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The guide shows the programs whole: each code block that follows a
# "<!-- docs/examples/NAME -->" line must be that file, byte for byte.
guide=$examples/../guide.md
for prog in server client taking_server; do
  awk -v mark="<!-- docs/examples/$prog.c -->" '
    $0 == mark { armed = 1; next }
    armed && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$guide" >"$tmp/$prog.shown"
  cmp -s "$tmp/$prog.shown" "$examples/$prog.c" ||
    fail "docs/guide.md shows another $prog.c than docs/examples/$prog.c"
done

# The guide's commands, with this build's paths and flags (a sanitizer
# build's library needs its runtime in the program too).
# shellcheck disable=SC2086
for prog in server client taking_server; do
  if ! "$cc" $cflags -std=c99 -Wall -Wextra -Wpedantic -Werror -pthread -I"$include_dir" \
    "$examples/$prog.c" -o "$tmp/$prog" $ldflags -L"$lib_dir" -lblockwire \
    -Wl,-rpath,"$lib_dir" 2>"$tmp/$prog.cc"; then
    cat "$tmp/$prog.cc"
    echo "FAILED: $prog.c does not compile"
    exit 1
  fi
done

mkdir -p "$tmp/srv" "$tmp/cli" "$tmp/lonely" "$tmp/lf"
ini "$tmp/srv/Net.ini" "LocalHost=127.0.0.1" "LocalPort=$base" "CountSockets=2"
ini "$tmp/cli/Net.ini" "LocalHost=127.0.0.1" "LocalPort=$((base + 8))" "CountSockets=2" \
  "ServerHost=127.0.0.1" "ServerPort=$base"

(cd "$tmp/srv" && exec "$tmp/server") >"$tmp/server.out" 2>&1 &
server_pid=$!
if ! wait_for "$tmp/server.out" "serving" 10; then
  cat "$tmp/server.out"
  echo "FAILED: the server did not start"
  exit 1
fi
# Its ports, from the counters: two, from LocalPort, all free in the lease.
check_has "server" "$tmp/server.out" "serving on ports $base to $((base + 1));"

# More than one datagram holds (1007 bytes for a request, 1005 for a reply).
long=$(head -c 2600 /dev/zero | tr '\0' 'x')
# run_client OUT: the client's three requests, each answered with its own
# bytes.
run_client() {
  local out=$1 rc
  (cd "$tmp/cli" && timeout 60 "$tmp/client" hello "a second request" "$long") >"$out" 2>&1
  rc=$?
  [ $rc -eq 0 ] || fail "client: exit status $rc, not 0"
  check_has "client" "$out" "registered: welcome"
  grep -qxE 'reply 1 \(peer [0-9]+\): hello' "$out" || fail "client: reply 1 is not 'hello'"
  grep -qxE 'reply 2 \(peer [0-9]+\): a second request' "$out" ||
    fail "client: reply 2 is not 'a second request'"
  grep -qxE "reply 3 \(peer [0-9]+\): $long" "$out" ||
    fail "client: reply 3 is not the 2600 bytes sent"
}
run_client "$tmp/client.out"

# The Status of every reply names the id the server gave the client, and
# the server's requests come under that id, not under the registration's.
client_ids=$(sed -nE 's/^reply [0-9]+ \(peer ([0-9]+)\).*/\1/p' "$tmp/client.out" | sort -u)
reg_id=$(sed -nE 's/^registration from peer ([0-9]+): example client$/\1/p' "$tmp/server.out")
req_ids=$(sed -nE 's/^request from peer ([0-9]+): .*/\1/p' "$tmp/server.out" | sort -u)
[ -n "$reg_id" ] || fail "server: no registration line with the client's name"
[ "$(grep -c '^request from peer' "$tmp/server.out")" -eq 3 ] || fail "server: not 3 requests"
check_has "server" "$tmp/server.out" "request from peer $req_ids: 2600 bytes"
[ "$(echo "$client_ids" | wc -l)" -eq 1 ] && [ "$client_ids" -gt 0 ] ||
  fail "client: replies name the peer ids '$client_ids', not one id above 0"
[ "$client_ids" = "$req_ids" ] ||
  fail "requests came under '$req_ids', the replies name '$client_ids'"
[ "$reg_id" != "$req_ids" ] ||
  fail "the registration's provisional id $reg_id is also the requests' id"

# stop_server NAME OUT SIGNAL: the signal ends the server with exit 0 and
# its "closed" line.
stop_server() {
  local rc
  kill "-$3" "$server_pid"
  if server_ended; then
    wait "$server_pid"
    rc=$?
    [ $rc -eq 0 ] || fail "$1: exit status $rc after SIG$3, not 0"
    check_has "$1" "$2" "closed"
  else
    fail "$1: still running 30 s after SIG$3"
  fi
  server_pid=""
}
stop_server server "$tmp/server.out" INT
[ -f "$tmp/srv/LogS.txt" ] || fail "server: no LogS.txt"
[ -f "$tmp/cli/LogC.txt" ] || fail "client: no LogC.txt"

# The same server with its messages taken on four threads of its own.
(cd "$tmp/srv" && exec "$tmp/taking_server") >"$tmp/taking.out" 2>&1 &
server_pid=$!
if wait_for "$tmp/taking.out" "serving with 4 taking threads" 10; then
  run_client "$tmp/taking-client.out"
  check_has "taking server" "$tmp/taking.out" "registration from peer"
  [ "$(grep -c '^request from peer' "$tmp/taking.out")" -eq 3 ] ||
    fail "taking server: not 3 requests"
  stop_server "taking server" "$tmp/taking.out" TERM
else
  fail "the taking server did not start"
fi
server_pid=""

# No server: the registration is given up once the client's BlockTimeout
# (3 s here) has passed without any sign of the server.
ini "$tmp/lonely/Net.ini" "LocalHost=127.0.0.1" "LocalPort=$((base + 8))" "CountSockets=1" \
  "ServerHost=127.0.0.1" "ServerPort=$((base + 4))" "BlockTimeout=3000"
start=$(date +%s)
(cd "$tmp/lonely" && timeout 60 "$tmp/client" hello) >"$tmp/lonely.out" 2>&1
rc=$?
took=$(($(date +%s) - start))
[ $rc -eq 1 ] || fail "client without a server: exit status $rc, not 1"
check_has "client without a server" "$tmp/lonely.out" "registration failed: -10"
[ $took -ge 3 ] || fail "client without a server gave up after $took s, before its BlockTimeout"

# LF line ends make the whole file one line: no LocalPort, no start.
printf 'LocalHost=127.0.0.1\nLocalPort=%s\nCountSockets=2\n' "$base" >"$tmp/lf/Net.ini"
(cd "$tmp/lf" && timeout 30 "$tmp/server") >"$tmp/lf.out" 2>&1
rc=$?
[ $rc -eq 1 ] || fail "server with LF line ends: exit status $rc, not 1"
check_has "server with LF line ends" "$tmp/lf.out" "InitNetServerM failed"
check_has "LogS.txt of the LF Net.ini" "$tmp/lf/LogS.txt" "ReadNetConfig"

if [ $failures -ne 0 ]; then
  for f in server client taking taking-client lonely lf; do
    echo "--- $f.out"
    cat "$tmp/$f.out" 2>/dev/null
  done
  echo "$failures check(s) failed"
  exit 1
fi
echo "the guide's examples: all checks passed"

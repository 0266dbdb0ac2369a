#!/usr/bin/env bash
# blockwire-server and blockwire-client as separate processes on loopback:
# echo, a file fetched and compared byte for byte, requests from standard
# input, the reply's mark byte (an error is marked, data that looks like an
# error is not), and paths that try to leave the served root, which must be
# refused with an error and never served; the ports the server really
# bound, also when its first choice is taken; the counters; the client's
# progress line, on a terminal only. Run by port_lease, which holds the ports from
# $BLOCKWIRE_TEST_PORT (16 of them) for the duration.
#   usage: tools_test.sh SERVER CLIENT
set -uo pipefail

server=$1
client=$2
base=${BLOCKWIRE_TEST_PORT:?run this under port_lease}
. "$(dirname "$0")/../common/host_test_lib.sh"
begin_test tools-test
holder_pid=""
# shellcheck disable=SC2034 # read by end_test
extra_pid_vars=holder_pid
server_port=$base
# A client run against the test server; its output goes to $tmp/$1.out.
run_client() {
  local name=$1
  shift
  timeout 120 "$client" --dir "$tmp/cli" --listen "127.0.0.1:$((base + 8))" --sockets 2 \
    --server "127.0.0.1:$server_port" "$@" >"$tmp/$name.out" 2>&1
}
# counter FILE NAME: the first value of the counter NAME printed in FILE.
counter() {
  sed -n "s/^  $2  *\([0-9]*\)\$/\1/p" "$1" | head -n 1
}

mkdir -p "$tmp/srv" "$tmp/cli" "$tmp/root/sub"
printf 'TOP-SECRET-OUTSIDE' >"$tmp/secret"
head -c 300000 /dev/urandom >"$tmp/root/small.bin"
printf 'INSIDE-TEXT' >"$tmp/root/sub/inside.txt"
# Data that reads like an error text, and an empty file (the mark alone).
printf 'ERR this is data\n-and so is this' >"$tmp/root/err.txt"
: >"$tmp/root/empty.txt"
ln -s ../secret "$tmp/root/link-out"
ln -s "$tmp" "$tmp/root/dir-out"
ln -s sub/inside.txt "$tmp/root/link-in"
ln -s sub "$tmp/root/dir-in"
# A FIFO would block an open for reading until a writer comes.
mkfifo "$tmp/root/fifo"
# A sibling whose name starts with the root's: a plain string prefix test of
# the resolved path would take it for inside.
mkdir -p "$tmp/root-sibling"
printf 'TOP-SECRET-OUTSIDE' >"$tmp/root-sibling/file"
ln -s ../root-sibling/file "$tmp/root/link-sibling"

# Command-line errors fail at once, before anything starts.
for args in "--sockets 0" "--sockets 65" "--listen 127.0.0.1:3000" "--listen nohost" \
  "--workers x" "--bogus"; do
  # shellcheck disable=SC2086
  timeout 10 "$server" --dir "$tmp/srv" $args >/dev/null 2>&1
  [ $? -eq 1 ] || fail "server $args: exit status not 1"
done
timeout 10 "$client" --server 127.0.0.1:0 >/dev/null 2>&1
[ $? -eq 1 ] || fail "client --server 127.0.0.1:0: exit status not 1"
timeout 10 "$server" --help | grep -q -- "--root" || fail "server --help"
timeout 10 "$client" --help | grep -q -- "--stdin" || fail "client --help"
# -h is help, and another word with a dash is a mistyped option: neither
# reaches a server (none listens on port 1; a request would wait for it).
timeout 10 "$client" -h | grep -q -- "--stdin" || fail "client -h"
for arg in -x - --bogus --stat; do
  timeout 10 "$client" --server 127.0.0.1:1 "$arg" >"$tmp/dash.out" 2>&1
  [ $? -eq 1 ] || fail "client $arg: exit status not 1"
  grep -qF "unknown option '$arg'" "$tmp/dash.out" || fail "client $arg: no message"
done
for prog in "$server" "$client"; do
  timeout 10 "$prog" --version >"$tmp/version.out" 2>&1 || fail "$prog --version: exit status"
  grep -qE '^blockwire-(server|client) [0-9]+\.[0-9]+\.[0-9]+, library [0-9]+\.[0-9]+\.[0-9]+$' \
    "$tmp/version.out" || fail "$prog --version: $(cat "$tmp/version.out")"
  # Built together, the program and the library it loads are of one version.
  sed -E 's/^[^ ]+ ([^,]+), library (.*)$/\1 \2/' "$tmp/version.out" | {
    read -r mine lib
    [ "$mine" = "$lib" ]
  } || fail "$prog --version: the versions differ"
  for opt in --check-config --version --stats --dir --listen --sockets; do
    timeout 10 "$prog" --help | grep -q -- "^  $opt" || fail "$prog --help: no $opt"
  done
done
# Without the options there is no Net.ini to start from.
timeout 30 "$server" --dir "$tmp/srv" >/dev/null 2>&1
[ $? -eq 1 ] || fail "server without Net.ini: exit status not 1"

# Each server is bounded by its own --seconds, not by timeout(1): its pid is
# then the server's, for the signals below and for the clean-up.
"$server" --dir "$tmp/srv" --root "$tmp/root" --listen "127.0.0.1:$base" \
  --sockets 3 --workers 2 --stats --seconds 200 >"$tmp/server.out" 2>&1 &
server_pid=$!
if ! wait_ready "$tmp/server.out" "$server_pid"; then
  cat "$tmp/server.out"
  echo "FAILED: the server did not start"
  exit 1
fi
check_has "server Net.ini" "$tmp/srv/Net.ini" "LocalPort=$base"
check_has "server" "$tmp/server.out" "ports: $base to $((base + 2)) (3 sockets)"
check_lacks "server" "$tmp/server.out" "was taken"

# Echo and a file, written with --out and compared; the client's counters
# hold at least the file's bytes.
run_client good "echo hello world" "echo" "get small.bin" "get sub//./inside.txt" \
  --out "$tmp/small.copy" --stats 2>"$tmp/good.err" || fail "good client: exit status not 0"
received=$(counter "$tmp/good.out" "bytes received")
[ "${received:-0}" -ge 300000 ] || fail "good client --stats: bytes received '$received'"
[ "$(counter "$tmp/good.out" "first local port")" = $((base + 8)) ] ||
  fail "good client --stats: first local port"
# SIGUSR1: the server's counters now, and it goes on serving.
kill -USR1 "$server_pid"
for _ in $(seq 100); do
  grep -q '^counters:' "$tmp/server.out" && break
  sleep 0.1
done
check_has "server SIGUSR1" "$tmp/server.out" "counters:"
[ "$(counter "$tmp/server.out" "local ports")" = 3 ] || fail "server SIGUSR1: local ports"
sent=$(counter "$tmp/server.out" "bytes sent")
[ "${sent:-0}" -ge 300000 ] || fail "server SIGUSR1: bytes sent '$sent'"
check_has "good client" "$tmp/good.out" "registered: welcome"
check_has "good client" "$tmp/good.out" "< hello world"
check_has "good client" "$tmp/good.out" "< 300000 bytes written to $tmp/small.copy"
check_has "good client" "$tmp/good.out" "  unregistered"
# The last get wrote the file.
[ "$(cat "$tmp/small.copy" 2>/dev/null)" = "INSIDE-TEXT" ] || fail "get sub/inside.txt: wrong content"
run_client good2 "get small.bin" --out "$tmp/small.copy"
cmp -s "$tmp/root/small.bin" "$tmp/small.copy" || fail "get small.bin: copy differs"

# Requests from standard input; a client Net.ini written by the options.
printf 'echo one\r\n\necho two\n' | run_client stdin --stdin || fail "stdin client: exit status not 0"
check_has "stdin client" "$tmp/stdin.out" "< one"
check_has "stdin client" "$tmp/stdin.out" "< two"
check_has "client Net.ini" "$tmp/cli/Net.ini" "ServerPort=$base"

# A file that begins with "ERR " is data: printed and written whole, exit 0.
run_client errdata "get err.txt" "get empty.txt" || fail "errdata client: exit status not 0"
grep -qx -- "< ERR this is data" "$tmp/errdata.out" || fail "get err.txt: not printed as data"
grep -qx -- "-and so is this" "$tmp/errdata.out" || fail "get err.txt: second line missing"
grep -A1 -xF -- "> get empty.txt" "$tmp/errdata.out" | grep -qx -- "< " ||
  fail "get empty.txt: not an empty reply"
run_client errdata2 "get err.txt" --out "$tmp/err.copy" || fail "errdata2 client: exit status not 0"
cmp -s "$tmp/root/err.txt" "$tmp/err.copy" || fail "get err.txt --out: copy differs"

# Escapes: each is refused with an error, and nothing outside the root is
# served.
# Links are never followed, also those that stay inside the root.
escapes=("get ../secret" "get /etc/passwd" "get link-out" "get dir-out/secret" "get link-sibling"
  "get sub/../../secret" "get sub/.." "get $tmp/secret" "get ./../secret" "get link-in"
  "get dir-in/inside.txt")
run_client escape "${escapes[@]}" "frobnicate" "get sub" "get missing.txt" "get " "get fifo" \
  "get small.bin/x"
[ $? -eq 1 ] || fail "escape client: exit status not 1"
for e in "${escapes[@]}"; do
  grep -A1 -xF -- "> $e" "$tmp/escape.out" | grep -q '^< error: ' || fail "'$e' not refused"
done
check_has "escape client" "$tmp/escape.out" "< error: unknown command"
check_has "escape client" "$tmp/escape.out" "< error: not a regular file"
check_has "escape client" "$tmp/escape.out" "< error: no such file"
check_has "escape client" "$tmp/escape.out" "< error: get needs a path"
for e in "get link-out" "get dir-out/secret" "get link-in" "get dir-in/inside.txt"; do
  grep -A1 -xF -- "> $e" "$tmp/escape.out" | grep -qx '< error: symbolic link refused' ||
    fail "'$e' not refused as a link"
done
grep -A1 -xF -- "> get fifo" "$tmp/escape.out" | grep -qx '< error: not a regular file' ||
  fail "get fifo: not refused"
grep -A1 -xF -- "> get small.bin/x" "$tmp/escape.out" | grep -qx '< error: not a directory on the way' ||
  fail "get small.bin/x: not refused"

check_has "escape client" "$tmp/escape.out" "  unregistered"
check_lacks "escape client" "$tmp/escape.out" "TOP-SECRET-OUTSIDE"
check_lacks "escape client" "$tmp/escape.out" "root:"

kill -TERM "$server_pid"
if ! server_ended; then
  fail "the server did not stop on SIGTERM"
else
  wait "$server_pid" || fail "server: exit status not 0"
fi
server_pid=""
check_has "server" "$tmp/server.out" "registration peer="
check_has "server" "$tmp/server.out" "\"get ../secret\" -> error: path leaves the root"
check_has "server" "$tmp/server.out" "\"get /etc/passwd\" -> error: absolute path refused"
check_has "server" "$tmp/server.out" "\"get small.bin\" -> 300000 bytes"
check_has "server" "$tmp/server.out" "stopping (SIGTERM)"
check_has "server" "$tmp/server.out" "closed"
# Six clients registered: one line each.
[ "$(grep -c '^registration peer=' "$tmp/server.out")" -eq 6 ] || fail "server: registrations"

check_has "server --stats" "$tmp/server.out" "  datagrams received"
[ "$(grep -c '^counters:' "$tmp/server.out")" -eq 2 ] || fail "server --stats: not printed on exit"

# Its first port held by another server, a server moves up and says so; a
# client reaches it at the ports it names. It is slow (--delay) and stops by
# itself after its requests.
mkdir -p "$tmp/holder"
"$server" --dir "$tmp/holder" --listen "127.0.0.1:$base" --sockets 2 --seconds 100 \
  >"$tmp/holder.out" 2>&1 &
holder_pid=$!
wait_ready "$tmp/holder.out" "$holder_pid" || fail "the holding server did not start"
"$server" --dir "$tmp/srv" --listen "127.0.0.1:$base" --requests 2 --linger 1 --delay 1300 \
  --seconds 60 >"$tmp/server2.out" 2>&1 &
server_pid=$!
wait_ready "$tmp/server2.out" "$server_pid" || fail "the second server did not start"
check_has "moved server" "$tmp/server2.out" "ports: $((base + 2)) to $((base + 4)) (3 sockets)"
check_has "moved server" "$tmp/server2.out" "LocalPort $base was taken: the library moved up to $((base + 2))"
server_port=$((base + 2))
# Standard error is no terminal here: no progress line, nothing at all.
run_client once "echo bye" 2>"$tmp/once.err"
rc=$?
[ $rc -eq 0 ] || fail "client of the moved server: exit status $rc"
check_has "client of the moved server" "$tmp/once.out" "< bye"
[ ! -s "$tmp/once.err" ] || fail "client without a terminal wrote to stderr: $(cat -v "$tmp/once.err")"
check_lacks "client without a terminal" "$tmp/once.out" " received, "
# On a terminal (script gives it one) the line shows, and is cleared.
if command -v script >/dev/null; then
  cmd=$(printf '%q ' timeout 60 "$client" --dir "$tmp/cli" --listen "127.0.0.1:$((base + 8))" \
    --sockets 2 --server "127.0.0.1:$server_port" "echo slow")
  timeout 90 script -qfec "$cmd" /dev/null </dev/null >"$tmp/tty.out" 2>&1 ||
    fail "client on a terminal: exit status not 0"
  check_has "client on a terminal" "$tmp/tty.out" "< slow"
  grep -qaE $'\r\033\\[K  [0-9]+\\.[0-9] s, [0-9.]+ [KM]?i?B received, [0-9.]+ [KM]?i?B sent' \
    "$tmp/tty.out" || fail "client on a terminal: no progress line: $(cat -v "$tmp/tty.out")"
  grep -qa $'sent\r\033\\[K' "$tmp/tty.out" || fail "client on a terminal: the line is not cleared"
else
  echo "skipped: the progress line on a terminal (no 'script' command)"
  run_client once2 "echo slow"
fi
server_port=$base
if ! server_ended; then
  fail "the --requests 2 server did not stop by itself"
else
  wait "$server_pid" || fail "--requests server: exit status not 0"
  check_has "--requests server" "$tmp/server2.out" "stopping (request limit) after 2 requests"
fi
server_pid=""
kill -TERM "$holder_pid"
wait "$holder_pid" || fail "holding server: exit status not 0"
holder_pid=""

# Sanitizer builds report on stderr, which every .out file holds.
for f in "$tmp"/*.out; do
  for pat in "ERROR: AddressSanitizer" "ERROR: LeakSanitizer" "WARNING: ThreadSanitizer" \
    "runtime error:"; do
    check_lacks "sanitizers" "$f" "$pat"
  done
done

if [ $failures -ne 0 ]; then
  for f in "$tmp"/*.out; do
    echo "----- $(basename "$f")"
    cat "$f"
  done
  echo "$failures check(s) failed"
  exit 1
fi
echo "tools loopback test passed"

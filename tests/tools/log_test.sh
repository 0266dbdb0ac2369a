#!/usr/bin/env bash
# blockwire-log on the logs of real runs: a server and a client with their
# log switches on, and a second server started on the first one's busy
# ports, which logs bind errors. The decoded text must be valid UTF-8, name
# the error with its number, split every key right, spell out the
# abbreviations with --explain, and --summary must count what the raw files
# hold. Then the unhappy paths: broken and foreign input, usage errors.
# Run by port_lease, which holds the ports from $BLOCKWIRE_TEST_PORT (16 of
# them) for the duration.
#   usage: log_test.sh SERVER CLIENT BLOCKWIRE_LOG VERSION
set -uo pipefail

server=$1
client=$2
log=$3
version=$4
base=${BLOCKWIRE_TEST_PORT:?run this under port_lease}
. "$(dirname "$0")/../common/host_test_lib.sh"
begin_test log-test
# The raw bytes of a UTF-8 text as the library writes it.
cp1251() { printf '%s' "$1" | iconv -f UTF-8 -t CP1251; }
# Lines of a raw log that begin with the CP1251 form of a text.
raw_count() { grep -a -c -- "^$(cp1251 "$2")" "$1"; }
# The count --summary prints for KEY under its heading: "   N  KEY".
summary_count() {
  local n
  n=$(grep -E -- "^ +[0-9]+  $(printf '%s' "$2" | sed 's/[][().*^$]/\\&/g')\$" "$1" |
    awk '{print $1}')
  echo "${n:-0}"
}
decode() { timeout 60 "$log" "$@"; }

mkdir -p "$tmp/srv" "$tmp/busy" "$tmp/cli" "$tmp/root"
head -c 20000 /dev/urandom >"$tmp/root/data.bin"

# The server, with event lines.
timeout 200 "$server" --dir "$tmp/srv" --root "$tmp/root" --listen "127.0.0.1:$base" \
  --sockets 3 --log-events >"$tmp/server.out" 2>&1 &
server_pid=$!
if ! wait_ready "$tmp/server.out"; then
  cat "$tmp/server.out"
  echo "FAILED: the server did not start"
  exit 1
fi
first_pid=$server_pid

# A second server on the same ports: each busy port is a bind error entry,
# and it settles on the ports after them. It stops by itself.
timeout 60 "$server" --dir "$tmp/busy" --listen "127.0.0.1:$base" --sockets 3 --log-events \
  --seconds 1 >"$tmp/busy.out" 2>&1 || fail "second server: exit status not 0"

# The client with every switch: events, queues and packets.
printf 'LocalHost=127.0.0.1\r\nLocalPort=%s\r\nCountSockets=2\r\nServerHost=127.0.0.1\r\nServerPort=%s\r\nlPack=1\r\nlList=1\r\nlEvent=1\r\n' \
  $((base + 8)) "$base" >"$tmp/cli/Net.ini"
timeout 120 "$client" --dir "$tmp/cli" "echo hello" "get data.bin" --out "$tmp/data.copy" \
  >"$tmp/client.out" 2>&1 || fail "client: exit status not 0"
cmp -s "$tmp/root/data.bin" "$tmp/data.copy" || fail "client: the file came back different"

server_pid=$first_pid
kill -TERM "$server_pid"
for _ in $(seq 300); do
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
wait "$server_pid" || fail "server: exit status not 0"
server_pid=""

srv=$tmp/srv/LogS.txt
busy=$tmp/busy/LogS.txt
cli=$tmp/cli/LogC.txt
for f in "$srv" "$busy" "$cli"; do
  [ -s "$f" ] || fail "no log written: $f"
done

# ---- Decoded text.
for f in "$srv" "$busy" "$cli"; do
  name=$(basename "$(dirname "$f")")
  decode "$f" >"$tmp/$name.txt" 2>"$tmp/$name.err" || fail "$name: exit status not 0"
  decode --explain "$f" >"$tmp/$name.explain" 2>&1 || fail "$name --explain: exit status not 0"
  decode --summary "$f" >"$tmp/$name.summary" 2>&1 || fail "$name --summary: exit status not 0"
  for out in "$tmp/$name.txt" "$tmp/$name.explain" "$tmp/$name.summary"; do
    iconv -f UTF-8 -t UTF-8 "$out" >/dev/null 2>&1 || fail "$(basename "$out"): not valid UTF-8"
  done
  # Every entry of a real run is one the decoder knows, whole.
  grep -q '!!' "$tmp/$name.txt" && fail "$name: entries with problems: $(grep -B1 '!!' "$tmp/$name.txt" | head -4)"
  grep -qE 'unknown lines|malformed' "$tmp/$name.summary" && fail "$name: unknown or broken entries"
  # Every key is split right.
  grep -oE 'key [0-9]+ \(peer [0-9]+, block [0-9]+\)' "$tmp/$name.txt" | tr -d '(),' |
    while read -r _ key _ peer _ block; do
      [ $((key >> 16)) -eq "$peer" ] && [ $((key & 65535)) -eq "$block" ] ||
        echo "key $key split as peer $peer, block $block"
    done >"$tmp/$name.badkeys"
  [ -s "$tmp/$name.badkeys" ] && fail "$name: $(head -1 "$tmp/$name.badkeys")"
  # As many entries as the raw file has lines (none of these holds an
  # error code with an LF byte), nothing merged or lost.
  lines=$(wc -l <"$f")
  grep -qx "entries: $lines" "$tmp/$name.summary" ||
    fail "$name: summary does not count $lines entries: $(head -1 "$tmp/$name.summary")"
done

# The bind errors, with their number and name, counted as the raw file has them.
binds=$(grep -a -c '^bind' "$busy")
[ "$binds" -ge 1 ] || fail "busy server: no bind error entry in the raw log"
check_has "busy" "$tmp/busy.txt" "bind: error 10048 WSAEADDRINUSE: Address already in use"
[ "$(grep -c 'bind: error 10048 WSAEADDRINUSE' "$tmp/busy.txt")" -eq "$binds" ] ||
  fail "busy: not every bind entry decoded"
[ "$(summary_count "$tmp/busy.summary" "bind: 10048 WSAEADDRINUSE")" -eq "$binds" ] ||
  fail "busy --summary: bind count is not $binds"
check_has "busy --explain" "$tmp/busy.explain" "= binding a socket to its address and port failed"

# Keys and fields of the event, queue and packet lines.
check_has "server" "$tmp/srv.txt" "Успешно запущен сервер"
grep -qE '^ +[0-9]+  ВсеД [0-9]+ \| key [0-9]+ \(peer [0-9]+, block [0-9]+\)$' "$tmp/srv.txt" ||
  fail "server: no ВсеД line with its key split"
grep -qE 'ПП [0-9]+ [0-9]+ [0-9]+ [0-9]+ \| key [0-9]+ \(peer [0-9]+, block [0-9]+\), packet [0-9]+, [0-9]+ bytes, tick [0-9]+ ms' \
  "$tmp/cli.txt" || fail "client: no ПП line decoded"
grep -qE 'ДвОП [0-9]+ [0-9]+ [0-9]+ \| key [0-9]+ \(peer [0-9]+, block [0-9]+\), [0-9]+ bytes' \
  "$tmp/cli.txt" || fail "client: no ДвОП line read as a reply"
grep -qE 'Получен блок Id[0-9]+ [0-9]+ [0-9]+ \| request of peer [0-9]+, block [0-9]+' \
  "$tmp/srv.txt" || fail "server: no Получен блок line read as a request"

# --explain spells the abbreviations out.
for text in "= receipt report sent: all packets received" "ОЗ(вп): receipt report sent, all packets received" \
  "[ВсеД: all delivered]" "Отпр.: sent" "рег.: registration" "ОО: send queue"; do
  check_has "server --explain" "$tmp/srv.explain" "$text"
done
for text in "ДвОО: added to the send queue" "ПП: packet received" "ОП: packet sent" "б: bytes"; do
  check_has "client --explain" "$tmp/cli.explain" "$text"
done

# --summary counts what the raw files hold.
for pair in "srv:ВсеД" "srv:ОЗ(вп)" "srv:По треб. отпр. из ОО" "srv:Получен блок Id" \
  "cli:ПП" "cli:ОП" "cli:ДвОО" "cli:УизОО" "cli:ДвОП" "cli:Отпр. запрос" "busy:Закрытие сервера"; do
  name=${pair%%:*}
  text=${pair#*:}
  case $name in srv) raw=$srv ;; cli) raw=$cli ;; busy) raw=$busy ;; esac
  want=$(raw_count "$raw" "$text")
  [ "$want" -ge 1 ] || fail "$name: no '$text' line in the raw log"
  got=$(summary_count "$tmp/$name.summary" "$text")
  [ "$got" -eq "$want" ] || fail "$name --summary: '$text' counted $got, the raw log has $want"
done

# Several files, and standard input, which learns the side from the lines.
decode "$srv" "$cli" >"$tmp/both.txt" || fail "two files: exit status not 0"
check_has "two files" "$tmp/both.txt" "== $srv =="
check_has "two files" "$tmp/both.txt" "== $cli =="
decode - <"$cli" >"$tmp/stdin.txt" || fail "stdin: exit status not 0"
cmp -s "$tmp/stdin.txt" "$tmp/cli.txt" || fail "stdin: output differs from the file's"

# ---- Unhappy paths.
# CP1251 as iconv reads it, every printable byte but the unassigned 0x98.
bytes=""
for b in $(seq 32 126) $(seq 128 151) $(seq 153 255); do bytes+=$(printf '\\x%02x' "$b"); done
printf '%b\r\n' "$bytes" >"$tmp/table.txt"
# A log line after it, or the file would count as foreign.
printf 'SockAddr\r\n' >>"$tmp/table.txt"
decode "$tmp/table.txt" >"$tmp/table.out" 2>&1
[ "$(sed -n 1p "$tmp/table.out" | cut -c9-)" = "$(head -1 "$tmp/table.txt" | tr -d '\r' | iconv -f CP1251 -t UTF-8)" ] ||
  fail "CP1251 table differs from iconv's"

# A log cut in the middle of an entry, LF-only line ends, a huge line, 0x98.
head -c $(($(stat -c %s "$srv") - 5)) "$srv" >"$tmp/cut.txt"
decode "$tmp/cut.txt" >"$tmp/cut.out" 2>&1 || fail "cut log: exit status not 0"
check_has "cut log" "$tmp/cut.out" "no line end: the input ends inside this line"
sed 's/\r$//' "$srv" >"$tmp/lf.txt"
decode "$tmp/lf.txt" >"$tmp/lf.out" 2>&1 || fail "LF log: exit status not 0"
check_has "LF log" "$tmp/lf.out" "ends with LF only"
check_has "LF log" "$tmp/lf.out" "Успешно запущен сервер"
{
  cat "$busy"
  head -c 5000000 /dev/zero | tr '\0' 'x'
  printf '\r\nSock\x98Addr\r\n'
  cat "$busy"
} >"$tmp/huge.txt"
decode "$tmp/huge.txt" >"$tmp/huge.out" 2>&1 || fail "huge line: exit status not 0"
check_has "huge line" "$tmp/huge.out" "line of 5000000 bytes"
check_has "huge line" "$tmp/huge.out" "0x98, which CP1251 does not assign"
[ "$(grep -c 'bind: error 10048' "$tmp/huge.out")" -eq $((2 * binds)) ] ||
  fail "huge line: the entries around it were not all read"

# Foreign and binary files, and files that are not there.
check_status() {
  local want=$1 what=$2
  shift 2
  decode "$@" >"$tmp/status.out" 2>&1
  local got=$?
  [ "$got" -eq "$want" ] || fail "$what: exit status $got, not $want"
}
head -c 65536 "$log" >"$tmp/binary.bin"
check_status 1 "binary file" "$tmp/binary.bin"
check_has "binary file" "$tmp/status.out" "not a blockwire log"
check_status 1 "a text file" "${BASH_SOURCE[0]}"
check_status 1 "missing file" "$tmp/none.txt"
check_has "missing file" "$tmp/status.out" "cannot open"
check_status 1 "a directory" "$tmp"
check_status 1 "a good file and a missing one" "$busy" "$tmp/none.txt"
check_has "a good file and a missing one" "$tmp/status.out" "bind: error 10048"
: >"$tmp/empty.txt"
check_status 0 "empty file" "$tmp/empty.txt"
check_status 2 "no file"
check_status 2 "unknown option" --bogus "$busy"
check_status 2 "bad --side" --side both "$busy"
check_status 2 "--side without a value" --side
check_status 0 "--side client" --side=client "$busy"
decode --help | grep -q -- "--summary" || fail "--help"
[ "$(decode --version)" = "blockwire-log $version" ] || fail "--version: $(decode --version)"

if [ $failures -ne 0 ]; then
  for f in "$tmp"/*.out "$tmp"/*.txt "$tmp"/*.summary; do
    [ "$(stat -c %s "$f")" -lt 100000 ] || continue
    echo "----- $(basename "$f")"
    head -60 "$f"
  done
  echo "$failures check(s) failed"
  exit 1
fi
echo "log decoder test passed"

#!/usr/bin/env bash
# --check-config of both programs against a table of Net.ini files: each
# defect alone, then a mix; the exit status, the number of problems in the
# summary and the line number and words of every finding are checked.
#   usage: check_config_test.sh SERVER CLIENT
set -uo pipefail

server=$1
client=$2
tmp=$(mktemp -d /tmp/blockwire-check-config-XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

ok_server='LocalHost=127.0.0.1\r\nLocalPort=2000\r\nCountSockets=3\r\n'
ok_client='LocalHost=127.0.0.1\r\nLocalPort=2500\r\nCountSockets=2\r\nServerHost=127.0.0.1\r\nServerPort=2000\r\n'
# An address of no machine here (TEST-NET-3), unless an interface has it.
foreign=203.0.113.254
if ip -4 -o addr 2>/dev/null | grep -qF " $foreign/"; then foreign=""; fi

n=0
# expect SIDE STATUS PROBLEMS CONTENT [PATTERN ...]: CONTENT (printf format)
# as Net.ini, checked by SIDE's program; exit STATUS, PROBLEMS problems in
# the summary ("sound" for 0), and a line holding each fixed PATTERN.
expect() {
  local side=$1 status=$2 problems=$3 content=$4
  shift 4
  n=$((n + 1))
  local dir="$tmp/case$n"
  mkdir -p "$dir"
  # shellcheck disable=SC2059
  printf "$content" >"$dir/Net.ini"
  local prog=$server
  [ "$side" = client ] && prog=$client
  timeout 20 "$prog" --check-config --dir "$dir" >"$dir/out" 2>&1
  local rc=$?
  local what="case $n ($side: $(printf '%s' "$content" | head -c 60))"
  [ $rc -eq "$status" ] || fail "$what: exit status $rc, not $status"
  if [ "$problems" -eq 0 ]; then
    grep -qxF "$dir/Net.ini: sound for a $side" "$dir/out" || fail "$what: not sound"
    [ "$(grep -vc -e ": note: " -e ": sound for a " "$dir/out")" -eq 0 ] ||
      fail "$what: more than notes and the summary"
  else
    local word=problems
    [ "$problems" -eq 1 ] && word=problem
    grep -qF "$dir/Net.ini: $problems $word for a $side" "$dir/out" ||
      fail "$what: not $problems $word"
  fi
  for pat in "$@"; do
    grep -qF -- "$dir/Net.ini$pat" "$dir/out" || fail "$what: no line with '$pat'"
  done
  if [ $failures -ne 0 ] && [ ! -e "$dir/shown" ]; then
    cat "$dir/out"
    touch "$dir/shown"
  fi
}

# Sound files, also with every optional key, a heading (a note only) and
# the server keys in a server's file.
expect server 0 0 "$ok_server"
expect client 0 0 "$ok_client"
expect server 0 0 "[Net]\r\n${ok_server}lPack=0\r\nlList=1\r\nlEvent=0\r\nSendWindow=1024\r\nFastResend=1\r\nMaxAssemblyMiB=65536\r\nBlockTimeout=3000\r\nBusyPollUs=10000\r\nServerHost=x\r\nServerPort=9\r\n" \
  ":1: note: not a key=value line: ignored" ":13: note: ServerHost is not read by a server"
expect server 0 0 'LocalHost=localhost\r\nLocalPort=2990\r\nCountSockets=10'

# Line ends.
expect server 1 3 'LocalHost=127.0.0.1\nLocalPort=2000\nCountSockets=3\n' \
  ":1: lines 1 to 3 end with LF alone, not CR LF" \
  ": no line sets LocalPort, which a server needs: the library refuses to start (line 2 meant it" \
  ": no line sets CountSockets"
expect server 1 2 "LocalHost=127.0.0.1\r\nLocalPort=2000\nlEvent=1\r\nCountSockets=3\r\n" \
  ":2: lines 2 to 3 end with LF alone" \
  ":2: LocalPort '2000\\nlEvent=1' is not a plain number: the library reads 2000"
expect server 1 2 "\r\nLocalHost=127.0.0.1\r\nLocalPort=2000\r\nCountSockets=3\r\n" \
  ":1: the file begins with an empty line (CR LF), which the library joins with the next one: lines 1 to 2" \
  ": no line sets LocalHost"
expect server 1 1 "LocalPort=2000\r\nCountSockets=3\r\nLocalHost=127.0.0.1\r" \
  ":3: a CR that ends no line stays in the text: 'LocalHost=127.0.0.1\\r'"
expect server 1 2 "LocalHost=127.0.0.1\r\nLocalPort=2000\r junk\r\nCountSockets=3\r\n" \
  ":2: a CR that ends no line stays in the text" ":2: LocalPort '2000\\r junk' is not a plain"
expect server 1 2 "\xef\xbb\xbf${ok_server}lEvent=1\r\n" \
  ": no line sets LocalHost" ":1: the file begins with a UTF-8 byte order mark"

# Keys: blanks, letter case, unknown, missing, given twice, no value.
expect server 1 2 "LocalHost=127.0.0.1\r\nLocalPort = 2000\r\nCountSockets=3\r\n" \
  ":2: blank around '=': the key is 'LocalPort ', not LocalPort; the line is ignored" \
  ": no line sets LocalPort"
expect server 1 1 "LocalHost= 127.0.0.1\r\nLocalPort=2000\r\nCountSockets=3\r\n" \
  ":1: blank around '=': the host is ' 127.0.0.1', blanks included"
expect server 1 1 "${ok_server}lEvent = 1\r\n" ":4: blank around '=': the key is 'lEvent '"
expect server 1 2 "localhost=127.0.0.1\r\nLocalPort=2000\r\nCountSockets=3\r\n" \
  ":1: letter case: the key is 'localhost', not LocalHost (keys compare exactly)" \
  ": no line sets LocalHost"
expect server 1 1 "${ok_server}SendWindows=64\r\n" ":4: unknown key 'SendWindows': ignored"
expect client 1 2 "$ok_server" ": no line sets ServerHost, which a client needs" \
  ": no line sets ServerPort"
expect server 1 1 "LocalPort=1000\r\n${ok_server}" \
  ":1: LocalPort is set again on line 3, which wins: this line is ignored"
expect server 1 2 "LocalHost=127.0.0.1\r\nLocalPort=\r\nCountSockets=3\r\n" \
  ":2: 'LocalPort' has no value: the library ignores the line" ": no line sets LocalPort"
expect server 1 1 "${ok_server}=lEvent\r\n" ":4: the line begins with '=', so it names no key"

# Values.
expect server 1 1 "LocalHost=127.0.0.1\r\nLocalPort=0\r\nCountSockets=3\r\n" \
  ":2: LocalPort 0 is outside 1 to 2999"
expect server 1 1 "LocalHost=127.0.0.1\r\nLocalPort=3000\r\nCountSockets=3\r\n" \
  ":2: LocalPort 3000 is outside 1 to 2999"
expect server 1 1 "LocalHost=127.0.0.1\r\nLocalPort=2990\r\nCountSockets=11\r\n" \
  ":2: LocalPort 2990 with 11 sockets needs ports up to 3000"
expect server 1 1 "LocalHost=127.0.0.1\r\nLocalPort=x\r\nCountSockets=3\r\n" \
  ":2: LocalPort 'x' has no digit: the library refuses to start"
expect server 1 1 "LocalHost=127.0.0.1\r\nLocalPort=67536\r\nCountSockets=3\r\n" \
  ":2: LocalPort 67536 does not fit in 16 bits: the library reads 2000"
expect server 1 1 "LocalHost=127.0.0.1\r\nLocalPort=2000\r\nCountSockets=0\r\n" \
  ":3: CountSockets 0 is outside 1 to 64: the library refuses to start"
expect server 1 1 "LocalHost=127.0.0.1\r\nLocalPort=2000\r\nCountSockets=65\r\n" \
  ":3: CountSockets 65 is outside 1 to 64"
expect server 1 1 "LocalHost=127.0.0.1\r\nLocalPort=2000\r\nCountSockets=2x\r\n" \
  ":3: CountSockets '2x' is not a plain number: the library reads 2"
expect client 1 1 "${ok_server}ServerHost=127.0.0.1\r\nServerPort=3000\r\n" \
  ":5: ServerPort 3000 is outside 1 to 2999"
expect client 1 1 "${ok_server}ServerHost=0.0.0.0\r\nServerPort=2000\r\n" \
  ":4: ServerHost 0.0.0.0 is no address"
expect server 1 1 "${ok_server}lEvent=true\r\n" ":4: lEvent 'true' reads as off"
expect server 1 1 "${ok_server}lPack=10\r\n" ":4: lPack '10' reads as on"
for bad in "SendWindow=4" "SendWindow=1025" "FastResend=2" "MaxAssemblyMiB=0" \
  "MaxAssemblyMiB=65537" "BlockTimeout=2999" "BlockTimeout=1000000000" "SendWindow=+64" \
  "BlockTimeout=5000 " "BusyPollUs=10001" "BusyPollUs=1e3"; do
  expect server 1 1 "${ok_server}${bad}\r\n" ":4: ${bad%%=*} '${bad#*=}' is not a number from"
done
# A server on an address other hosts reach is told of the fast settings,
# unless it has them; one on loopback is not.
own=$(ip -4 -o addr 2>/dev/null | awk '{ split($4, a, "/") } a[1] !~ /^127\./ { print a[1]; exit }')
if [ -n "$own" ]; then
  expect server 0 0 "LocalHost=$own\r\nLocalPort=2000\r\nCountSockets=3\r\n" \
    ":1: note: clients on other hosts: over a path with delay or loss"
  for lines in "LocalHost=$own\r\nLocalPort=2000\r\nCountSockets=3\r\nSendWindow=1024\r\nFastResend=1\r\n" \
    "$ok_server"; do
    mkdir -p "$tmp/fast"
    # shellcheck disable=SC2059
    printf "$lines" >"$tmp/fast/Net.ini"
    timeout 20 "$server" --check-config --dir "$tmp/fast" >"$tmp/fast/out" 2>&1 ||
      fail "a sound server file failed: $(cat "$tmp/fast/out")"
    if grep -qF "clients on other hosts" "$tmp/fast/out"; then
      fail "the fast settings' note for a server that needs none: $(printf '%s' "$lines" | head -c 60)"
    fi
  done
  expect client 0 0 "LocalHost=$own\r\nLocalPort=2500\r\nCountSockets=2\r\nServerHost=127.0.0.1\r\nServerPort=2000\r\n"
  if grep -qF "clients on other hosts" "$tmp/case$n/out"; then fail "a client was given the server's note"; fi
else
  echo "skipped: this machine has no IPv4 address beside loopback"
fi
if [ -n "$foreign" ]; then
  expect server 1 1 "LocalHost=$foreign\r\nLocalPort=2000\r\nCountSockets=3\r\n" \
    ":1: LocalHost '$foreign' is not an address of this machine (it has 127.0.0.1"
else
  echo "skipped: $foreign is an address of this machine"
fi

# A mix: every finding at its line, the notes not counted.
expect client 1 8 "[Net]\r\nlocalHost=127.0.0.1\r\nLocalHost=127.0.0.1\r\nLocalPort= 2500\r\nCountSockets=99\r\nServerHost=127.0.0.1\r\nServerPort =2000\r\nlEvent=yes\r\nFastResend=1\nSendWindow=64\r\nCountSockets=3\r\n" \
  ":1: note: not a key=value line" ":2: letter case: the key is 'localHost'" \
  ":4: LocalPort ' 2500' is not a plain number: the library reads 2500" \
  ":5: CountSockets is set again on line 11, which wins" ":7: blank around '=': the key is 'ServerPort '" \
  ":8: lEvent 'yes' reads as off" ":9: lines 9 to 10 end with LF alone" \
  ":9: FastResend '1\\nSendWindow=64' is not a number from 0 to 1" \
  ": no line sets ServerPort, which a client needs: the library refuses to start (line 7 meant it"

# No file, an empty file, and the options that would write one.
mkdir -p "$tmp/none" "$tmp/empty"
: >"$tmp/empty/Net.ini"
timeout 20 "$server" --check-config --dir "$tmp/none" >"$tmp/none.out" 2>&1
[ $? -eq 1 ] || fail "no Net.ini: exit status not 1"
grep -qF "$tmp/none/Net.ini: cannot be read" "$tmp/none.out" || fail "no Net.ini: no message"
timeout 20 "$client" --check-config --dir "$tmp/empty" >"$tmp/empty.out" 2>&1
[ $? -eq 1 ] || fail "empty Net.ini: exit status not 1"
grep -qF "the file is empty: the library refuses to start" "$tmp/empty.out" ||
  fail "empty Net.ini: no message"
timeout 20 "$server" --check-config --dir "$tmp/empty" --listen 127.0.0.1:2000 >/dev/null 2>&1
[ $? -eq 1 ] || fail "--check-config --listen: exit status not 1"
[ ! -s "$tmp/empty/Net.ini" ] || fail "--check-config --listen wrote Net.ini"
# The current directory without --dir.
(cd "$tmp/case1" && timeout 20 "$server" --check-config) | grep -qxF "./Net.ini: sound for a server" ||
  fail "--check-config in the current directory"

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "check-config test passed ($n files)"

#!/usr/bin/env bash
# The Linux and the Windows build against each other over loopback:
#   - the Windows server (win_host.exe under wine) with the Linux client, and
#     the Linux server with the Windows client: registration, answers to
#     requests of 0 B, 1 B, 1007 B, 1008 B, 64 KiB and 16 MiB (the bytes
#     reversed) compared byte for byte, unregistration;
#   - the event logs (lEvent=1) of the two servers, and of the two clients,
#     for that same scenario: the same lines, in CP1251;
#   - a server whose first port is busy: both builds log the error entry
#     "bind" with the Winsock code 10048 (bytes 40 27 00 00) and go on at the
#     next ports.
# Both sides are the test host of host_common.c, which the end-to-end tests
# drive too: linux_host of the Linux build (a sanitizer build's, with its
# flags, loads that build's library) and win_host.exe. This script reads
# their output lines and judges them. Every process runs under `timeout 300`.
#
#   usage: tests/windows/interop.sh [LINUX_BUILD [WINDOWS_BUILD]]
#          (defaults build/release and build/mingw32; they need
#          libblockwire.so with linux_host, and blockwire.dll with
#          win_host.exe)
#
# Ports: 32 below 3000, taken as two 16-port units locked with the same lock
# files as the test suite's port blocks (tests/common/test_ports.h), so that
# tests running at the same time never meet these sockets.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
linux_build=$(cd "${1:-$root/build/release}" 2>/dev/null && pwd) || {
  echo "interop: no Linux build at ${1:-$root/build/release}" >&2
  exit 1
}
win_build=$(cd "${2:-$root/build/mingw32}" 2>/dev/null && pwd) || {
  echo "interop: no Windows build at ${2:-$root/build/mingw32}" >&2
  exit 1
}
lib=$linux_build/libblockwire.so
linux_host=$linux_build/linux_host
exe=$win_build/win_host.exe
for f in "$lib" "$linux_host" "$exe" "$win_build/blockwire.dll"; do
  if [ ! -f "$f" ]; then
    echo "interop: $f is missing; build both presets first" >&2
    exit 1
  fi
done
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$win_build/wineprefix}
export LC_ALL=C.UTF-8

passed=0
failed=0
bg_pids=()
tmp=$(mktemp -d /tmp/blockwire-interop-XXXXXX)

cleanup() {
  for p in "${bg_pids[@]}"; do
    kill "$p" 2>/dev/null
  done
  if ((failed == 0)); then
    rm -rf "$tmp"
  else
    echo "interop: logs and outputs kept in $tmp"
  fi
}
trap cleanup EXIT

check() {  # check NAME STATUS [DETAIL]
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1))
    echo "PASS $1"
  else
    failed=$((failed + 1))
    echo "FAIL $1${3:+: $3}"
  fi
}

# A program's output without the CRs of a Windows console program.
text_of() { tr -d '\r' <"$1" 2>/dev/null; }
# FILE has a whole line matching the extended regular expression.
out_has() { grep -qxE -- "$2" < <(text_of "$1"); }

# ---- ports ----

ports_in_use() {
  local f local_addr
  for f in /proc/net/udp /proc/net/udp6; do
    [ -r "$f" ] || continue
    while read -r _ local_addr _; do
      printf '%d\n' "$((16#${local_addr##*:}))"
    done < <(tail -n +2 "$f")
  done
}
range_free() {  # range_free FIRST COUNT
  local used
  used=$(ports_in_use)
  for ((p = $1; p < $1 + $2; ++p)); do
    grep -qx "$p" <<<"$used" && return 1
  done
  return 0
}
base=""
for ((b = 1100; b + 32 <= 2980; b += 16)); do
  exec 8<>"/tmp/blockwire-test-port-unit-$b.lock" 9<>"/tmp/blockwire-test-port-unit-$((b + 16)).lock"
  if flock -n 8 && flock -n 9 && range_free "$b" 32; then
    base=$b
    break
  fi
  exec 8>&- 9>&-
done
if [ -z "$base" ]; then
  echo "interop: no free block of 32 UDP ports below 3000" >&2
  exit 1
fi
server_port=$base
client_port=$((base + 8))
busy_port=$((base + 16))
echo "ports $base to $((base + 31))"

# ---- programs ----

# The command of a host of either build; children do not keep the port
# locks (8 and 9), and a command started with & is timeout's own pid.
host_cmd() {  # host_cmd win|linux: sets cmd
  if [ "$1" = win ]; then
    cmd=(timeout 300 wine "$exe")
  else
    cmd=(timeout 300 "$linux_host" --lib "$lib")
  fi
}

# The first wine run may have to make the prefix; let it happen here, not
# inside a timed wait. Without arguments the host prints its usage (status 2).
host_cmd win
"${cmd[@]}" >"$tmp/usage.out" 2>&1 8>&- 9>&-
rc=$?
check "win_host.exe runs under wine" "$([ $rc -eq 2 ] && out_has "$tmp/usage.out" 'usage:.*'; echo $?)" \
  "status $rc"

# Net.ini with CR LF lines; a client also names the server.
write_ini() {  # write_ini DIR PORT SOCKETS [SERVER_PORT]
  {
    printf 'LocalHost=127.0.0.1\r\nLocalPort=%s\r\nCountSockets=%s\r\n' "$2" "$3"
    [ -n "${4:-}" ] && printf 'ServerHost=127.0.0.1\r\nServerPort=%s\r\n' "$4"
    printf 'lEvent=1\r\n'
  } >"$1/Net.ini"
}

# Waits up to SECONDS for a line in FILE while PID lives.
wait_for_line() {  # wait_for_line FILE LINE PID SECONDS
  local i
  for ((i = 0; i < $4 * 10; ++i)); do
    out_has "$1" "$2" && return 0
    kill -0 "$3" 2>/dev/null || break
    sleep 0.1
  done
  out_has "$1" "$2"
}
# Waits up to SECONDS for PID to end; kills it after that. Its status.
wait_or_kill() {  # wait_or_kill PID SECONDS
  local i
  for ((i = 0; i < $2 * 10; ++i)); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill "$1" 2>/dev/null
  wait "$1"
}

# A server host of KIND in DIR, its output in PREFIX.out. Its commands go to
# fd 7, the writing end of the FIFO PREFIX.in that it reads as stdin; the
# FIFO is opened for both, so that neither side waits for the other. Sets
# spid.
start_server() {  # start_server KIND DIR PREFIX
  rm -f "$3.in"
  mkfifo "$3.in"
  exec 7<>"$3.in"
  host_cmd "$1"
  "${cmd[@]}" server "$2" <"$3.in" >"$3.out" 2>&1 7>&- 8>&- 9>&- &
  spid=$!
  bg_pids+=("$spid")
}
# "quit" to the server, which then answers what is queued and closes; its
# exit status (it is killed after SECONDS).
stop_server() {  # stop_server SECONDS
  echo quit >&7
  exec 7>&-
  wait_or_kill "$spid" "$1"
}

sizes=(0 1 1007 1008 65536 16777216)
reg_text=interop-client
# Standard input in hex, as the host prints message bytes.
hex() { od -An -tx1 -v | tr -d ' \n'; }

# One server and one client, of the given builds, in $tmp/NAME.
run_pair() {  # run_pair NAME SERVER_KIND CLIENT_KIND
  local name=$1 skind=$2 ckind=$3 d=$tmp/$1 rc s steps=("reg=$reg_text")
  mkdir -p "$d/srv" "$d/cli"
  write_ini "$d/srv" "$server_port" 3
  write_ini "$d/cli" "$client_port" 3 "$server_port"
  start_server "$skind" "$d/srv" "$d/server"
  wait_for_line "$d/server.out" 'start r=1' "$spid" 120
  check "$name: $skind server started" $? "$(text_of "$d/server.out" | tail -n 3)"
  for s in "${sizes[@]}"; do steps+=("req=$s"); done
  local t0=$SECONDS
  host_cmd "$ckind"
  "${cmd[@]}" client "$d/cli" 1 "${steps[@]}" close >"$d/client.out" 2>&1 7>&- 8>&- 9>&-
  rc=$?
  echo "  $ckind client took $((SECONDS - t0)) s; it printed:"
  text_of "$d/client.out" | sed 's/^/    /'
  # The first client of a fresh server gets id 2; a reply of 0 bytes comes
  # without a buffer, every other one is released.
  local all=0 free
  for s in "${sizes[@]}"; do
    free=1
    ((s == 0)) && free=0
    out_has "$d/client.out" "req n=$s status=[0-9]+ id=2 size=$s match=1 free=$free ms=[0-9]+" ||
      all=1
  done
  check "$name: $ckind client: registration, answers to ${sizes[*]} bytes, unregistration" \
    "$([ $rc -eq 0 ] && [ $all -eq 0 ] &&
      out_has "$d/client.out" "reg status=[0-9]+ size=$((3 + ${#reg_text})) data=$(printf '%s' "1ok$reg_text" | hex) ret=same null=0 free=1 ms=[0-9]+" &&
      out_has "$d/client.out" 'close r=1' && out_has "$d/client.out" 'done'
      echo $?)" "status $rc"
  stop_server 30
  rc=$?
  local regs reqs answers
  regs=$(text_of "$d/server.out" | grep -c "^msg type=R peer=1 block=[0-9]* size=${#reg_text} data=$(printf '%s' "$reg_text" | hex)$")
  reqs=$(text_of "$d/server.out" | grep -c '^msg type=Q ')
  answers=$(text_of "$d/server.out" | grep -c '^answer .* r=1$')
  check "$name: $skind server answered everything and closed" \
    "$([ $rc -eq 0 ] && [ "$regs" -eq 1 ] && [ "$reqs" -eq ${#sizes[@]} ] &&
      [ "$answers" -eq $((1 + ${#sizes[@]})) ] && out_has "$d/server.out" 'close r=1'
      echo $?)" \
    "status $rc; $regs registrations, $reqs requests, $answers answers; $(text_of "$d/server.out" | grep -vE '^(msg|answer) ' | tr '\n' ' ')"
}

echo "=== Windows server, Linux client"
run_pair win-server win linux
echo "=== Linux server, Windows client"
run_pair linux-server linux win

# ---- logs ----

# Lines of the data traffic (bursts, receipt reports, progress, time-outs).
traffic='^(По треб\.|По истеч\. вр\.|ОЗ |ПЗ|Отпр\. % вып|Получ\. % вып|Таймаут|Превышен)'
# Lines that only timing brings about: re-sends on the timer, progress
# reports, time-outs.
timing='^(По истеч\. вр\.|Отпр\. % вып|Получ\. % вып|Таймаут|Превышен|ПЗ\(неизв\))'

utf8() { iconv -f CP1251 -t UTF-8 "$1"; }
# Event lines with every number as N, each text once: how often a line comes
# (a receipt repeated for a re-sent packet, a late duplicate) is a matter of
# scheduling, not of the build.
event_lines() { utf8 "$1" | grep -avE "$traffic" | sed -E 's/[0-9]+/N/g' | sort -u; }
# Distinct line texts, numbers as N, without the timing-only ones.
line_kinds() { utf8 "$1" | grep -avE "$timing" | sed -E 's/[0-9]+/N/g' | sort -u; }

compare_logs() {  # compare_logs WHAT WIN_LOG LINUX_LOG
  local what=$1 w=$2 l=$3 dif
  if [ ! -s "$w" ] || [ ! -s "$l" ]; then
    check "$what: both logs written" 1 "$(wc -c "$w" "$l" 2>&1 | tr '\n' ' ')"
    return
  fi
  echo "  $what: $(wc -l <"$w") lines (Windows), $(wc -l <"$l") lines (Linux)"
  dif=$(diff <(event_lines "$w") <(event_lines "$l") | head -n 20)
  check "$what: the same event lines, numbers aside" "$([ -z "$dif" ]; echo $?)" "$dif"
  dif=$(diff <(line_kinds "$w") <(line_kinds "$l") | head -n 20)
  check "$what: the same kinds of line" "$([ -z "$dif" ]; echo $?)" "$dif"
}

echo "=== logs of the same scenario"
compare_logs "server log" "$tmp/win-server/srv/LogS.txt" "$tmp/linux-server/srv/LogS.txt"
compare_logs "client log" "$tmp/linux-server/cli/LogC.txt" "$tmp/win-server/cli/LogC.txt"

# Once each, in CP1251 (and not in UTF-8).
cp1251_once() {  # cp1251_once WHAT FILE TEXT
  local want n
  want=$(printf '%s' "$3" | iconv -f UTF-8 -t CP1251)
  n=$(grep -caF -- "$want" "$2" 2>/dev/null)
  check "$1: \"$3\" in CP1251" \
    "$([ "${n:-0}" -eq 1 ] && ! grep -qaF -- "$3" "$2"; echo $?)" "found ${n:-0} times"
}
for kind in win linux; do
  cp1251_once "$kind server log" "$tmp/$kind-server/srv/LogS.txt" "Успешно запущен сервер"
done
cp1251_once "Windows client log" "$tmp/linux-server/cli/LogC.txt" \
  "Регистрация на сервере успешно снята"
cp1251_once "Linux client log" "$tmp/win-server/cli/LogC.txt" \
  "Регистрация на сервере успешно снята"

# ---- a busy first port ----

echo "=== first port busy ($busy_port held by a plain socket)"
bind_entry=$(printf 'bind' | hex)40270000
timeout 300 "$linux_host" hold "$busy_port" 120 >"$tmp/hold.out" 2>&1 8>&- 9>&- &
hold_pid=$!
bg_pids+=("$hold_pid")
wait_for_line "$tmp/hold.out" held "$hold_pid" 10
check "port $busy_port held" $? "$(text_of "$tmp/hold.out")"
for kind in win linux; do
  d=$tmp/busy-$kind
  mkdir -p "$d"
  write_ini "$d" "$busy_port" 2
  start_server "$kind" "$d" "$tmp/busy-$kind-server"
  wait_for_line "$tmp/busy-$kind-server.out" 'start r=1' "$spid" 120
  check "$kind server starts with its first port busy" $? "$(text_of "$tmp/busy-$kind-server.out" | tail -n 3)"
  # The pool goes on at the next two ports.
  used=$(ports_in_use)
  check "$kind server bound $((busy_port + 1)) and $((busy_port + 2))" \
    "$(grep -qx $((busy_port + 1)) <<<"$used" && grep -qx $((busy_port + 2)) <<<"$used"; echo $?)"
  stop_server 30
  check "$kind server closed on quit" $?
  log=$d/LogS.txt
  h=$(hex 2>/dev/null <"$log")
  check "$kind server log: error entry \"bind\" with 40 27 00 00" \
    "$([[ $h == *"$bind_entry"* ]]; echo $?)" "log starts ${h:0:64}"
  check "$kind server log: no InitSocketNum" "$(! grep -qa InitSocketNum "$log"; echo $?)"
  # What follows the code is the system's text for it, if it has one.
  at=$(grep -boa bind "$log" | head -n 1 | cut -d: -f1)
  if [ -n "$at" ]; then
    echo "  $kind: the bytes after the code, up to a line end: \"$(dd if="$log" bs=1 skip=$((at + 8)) count=60 \
      2>/dev/null | iconv -f CP1251 -t UTF-8 | sed -n 1p | tr -d '\r')\""
  fi
done
kill "$hold_pid" 2>/dev/null
wait "$hold_pid" 2>/dev/null

echo "$passed passed, $failed failed"
((failed == 0))

# shellcheck shell=bash disable=SC2154
# Shared by the exchange scripts of this folder (sourced, not run): the
# usage errors and options, the teardown, the failure report of a log, and the server's start
# and stop. The sourcing script sets netns, name, tmp, and keeps server_pid
# and the arrays client_pids and helper_pids (processes outside the
# namespaces, such as samplers) current.

server_pid=""
client_pids=()
helper_pids=()

# The sourcing script's usage error: it sets `me` to its name and
# `usage_text` to its synopsis.
usage() {
  echo "$usage_text" >&2
  exit 2
}
die() {
  echo "$me: $*" >&2
  exit 2
}

# host_in BUILD_DIR: sets host to the exchange_host there, or dies.
host_in() {
  host=$1/exchange_host
  [ -x "$host" ] || die "no exchange_host in $1"
}

# parse_opts "VALUE-OPTIONS" "FLAGS" ARGS...: each --opt VALUE or
# --opt=VALUE named in the first list, and each bare --flag of the second,
# goes into the variable of the option's name with '_' for '-' (a flag gets
# 1); the lists may span lines. Anything else is the caller's die.
parse_opts() {
  local opts=" ${1//$'\n'/ } " flags=" ${2//$'\n'/ } " opt val
  shift 2
  while (($#)); do
    opt=$1
    shift
    case "$opt" in
      --*=*) val=${opt#*=} opt=${opt%%=*} ;;
      --*)
        if [[ $flags == *" ${opt#--} "* ]]; then
          val=1
        else
          (($#)) || die "$opt needs a value"
          val=$1
          shift
        fi
        ;;
      *) die "unknown argument '$opt'" ;;
    esac
    [[ $opts$flags == *" ${opt#--} "* ]] || die "unknown option '$opt'"
    opt=${opt#--}
    printf -v "${opt//-/_}" '%s' "$val"
  done
}

# whole_numbers VAR...: each variable holds digits only (else die), then
# reads as decimal (no octal from a leading 0).
whole_numbers() {
  local v
  for v; do
    [[ ${!v} =~ ^[0-9]+$ ]] || die "--${v//_/-} needs a whole number"
    printf -v "$v" '%d' "$((10#${!v}))"
  done
}

# begin_run KIND: exits 77, saying why, when this machine cannot build the
# path; else makes the scratch folder tmp and sets the traps that tear
# everything down.
begin_run() {
  local rc=0
  "$netns" check || rc=$?
  ((rc == 0)) || exit "$rc"
  tmp=$(mktemp -d "/tmp/blockwire-$1-XXXXXX")
  trap cleanup EXIT
  # A signal (or a reader of our output that went away) still tears down.
  trap 'exit 1' INT TERM HUP PIPE
}

# Ends what this script started, then the path and the scratch folder.
cleanup() {
  local st=$?
  trap - EXIT INT TERM HUP PIPE
  local p
  for p in "$server_pid" "${client_pids[@]}" "${helper_pids[@]}"; do
    if [ -n "$p" ]; then kill -TERM "$p" 2>/dev/null || true; fi
  done
  # Also ends whatever is left inside the namespaces.
  "$netns" down "$name" || true
  rm -rf "$tmp"
  exit "$st"
}

# The last lines of a log, indented, for a failure report. The library
# writes its logs in CP1251.
show() {
  [ -s "$2" ] || return 0
  echo "--- $1 (last ${3:-20} lines of $(basename "$2")):"
  case "$2" in
    *.txt) tail -n "${3:-20}" "$2" | { iconv -c -f CP1251 -t UTF-8 2>/dev/null || cat; } ;;
    *) tail -n "${3:-20}" "$2" ;;
  esac | sed 's/^/    /'
}

# Waits (10 s at most) for the server started as server_pid to say "ready"
# in $tmp/server.out; 1 with a failure report when it does not.
await_server() {
  for _ in $(seq 100); do
    grep -q '^ready' "$tmp/server.out" && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^ready' "$tmp/server.out" && return 0
  echo "FAILED: the server did not come up"
  show server "$tmp/server.out"
  show "server library log" "$tmp/server/LogS.txt"
  return 1
}

# Stops the server (bounded: one that does not stop is left to the
# teardown's KILL) and sets `line` to its summary line. 1, after a failure
# report, when it did not stop cleanly or said nothing.
stop_server() {
  kill -TERM "$server_pid" 2>/dev/null || true
  for _ in $(seq 150); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  local st=0 why
  if kill -0 "$server_pid" 2>/dev/null; then
    why="did not stop within 15 s of SIGTERM"
  else
    wait "$server_pid" || st=$?
    server_pid=""
    why="exited with status $st"
  fi
  line=$(grep '^server: delivered=' "$tmp/server.out" || true)
  echo "${line:-server: no summary}"
  if [ -n "$server_pid" ] || ((st != 0)) || [ -z "$line" ]; then
    echo "FAILED: the server $why"
    show server "$tmp/server.out"
    return 1
  fi
}

# A number from the server's summary line: field NAME.
field() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<<"$line"; }

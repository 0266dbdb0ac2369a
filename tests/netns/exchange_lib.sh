# shellcheck shell=bash disable=SC2154
# Shared by the exchange scripts of this folder (sourced, not run): the
# teardown, the failure report of a log, and the server's start and stop.
# The sourcing script sets netns, name, tmp, and keeps server_pid and the
# array client_pids current.

server_pid=""
client_pids=()

# Ends what this script started, then the path and the scratch folder.
cleanup() {
  local st=$?
  trap - EXIT INT TERM HUP PIPE
  local p
  for p in "$server_pid" "${client_pids[@]}"; do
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

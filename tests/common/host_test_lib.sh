# shellcheck shell=bash
# Shared by the shell tests that run the host programs (sourced, not run):
# a temporary directory removed at the end with whatever the test left
# running, the failure count and the checks that add to it. The test keeps
# server_pid (and the variables named in extra_pid_vars) current.

# begin_test NAME: tmp (under /tmp, after NAME), server_pid, failures.
begin_test() {
  tmp=$(mktemp -d "/tmp/blockwire-$1-XXXXXX")
  server_pid=""
  failures=0
  trap end_test EXIT
}
end_test() {
  local v pid
  for v in server_pid ${extra_pid_vars:-}; do
    pid=${!v:-}
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null; fi
  done
  rm -rf "$tmp"
}

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# check_has WHAT FILE TEXT: FILE has a line holding the fixed string TEXT.
check_has() {
  grep -qF -- "$3" "$2" || fail "$1: no line with '$3' in $(basename "$2")"
}
check_lacks() {
  ! grep -qF -- "$3" "$2" || fail "$1: '$3' appears in $(basename "$2")"
}

# wait_ready FILE [PID]: waits up to 20 s for the server PID (server_pid by
# default) to print its "ready" line into FILE; 0 when it did.
wait_ready() {
  local pid=${2:-$server_pid}
  for _ in $(seq 200); do
    grep -q '^ready' "$1" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^ready' "$1"
}
# Waits up to 30 s for the server to end; 0 when it did.
server_ended() {
  for _ in $(seq 300); do
    kill -0 "$server_pid" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

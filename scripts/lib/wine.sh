# A wine prefix with a server that stays up for a whole test stage (sourced
# by scripts/test).
#
# A wine process that finds no server starts one, and with it the prefix's
# system processes (services.exe, explorer.exe, winedevice.exe, ...). These
# inherit the standard output of that process and keep it open until the
# server goes, a few seconds after the last wine process ended: ctest then
# waited on the test that had started them until the stage was over, and
# that slot ran nothing else. The server started here is persistent and its
# system processes write to /dev/null, so no test's output is held, and a
# wine process finds everything up: it starts in a fraction of a second.
# Each step is bounded; a wine that fails here is left to the tests, which
# then fail saying why.

# wine_prefix PREFIX: makes the prefix (or brings it up to date), then waits
# for the server of that to go, so that the prefix is whole on disk.
wine_prefix() {
  local env=(env WINEDEBUG=-all "WINEPREFIX=$1")
  "${env[@]}" timeout 300 wineboot -i </dev/null >/dev/null 2>&1 || true
  "${env[@]}" timeout 120 wineserver -w </dev/null >/dev/null 2>&1 || true
}

# wine_up PREFIX: starts the prefix's persistent server and its system
# processes, after making the prefix if it has none yet.
wine_up() {
  local env=(env WINEDEBUG=-all "WINEPREFIX=$1")
  [ -e "$1/system.reg" ] || wine_prefix "$1"
  "${env[@]}" wineserver -p </dev/null >/dev/null 2>&1 || true
  "${env[@]}" timeout 120 wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

# wine_down PREFIX: ends that prefix's server and whatever still runs in it.
wine_down() {
  env WINEDEBUG=-all "WINEPREFIX=$1" timeout 60 wineserver -k </dev/null >/dev/null 2>&1 || true
}

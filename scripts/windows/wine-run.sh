#!/usr/bin/env bash
# Runs a Windows program under Wine with a prefix of its own:
#   scripts/windows/wine-run.sh <prefix dir> <program.exe> [args...]
# The build writes build-windows/wine, which passes its own prefix
# (build-windows/wine-prefix): `build-windows/wine prog.exe args`.
# The prefix is created on first use; no display, no Wine debug output.
set -euo pipefail
prefix=$(realpath -m "$1"); shift
export WINEPREFIX=$prefix WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$prefix/system.reg" ]; then
  # Two tests starting at once: one creates the prefix, the other waits for it.
  mkdir -p "$(dirname "$prefix")"
  exec 9>"$prefix.lock"
  flock 9
  if [ ! -f "$prefix/system.reg" ]; then
    # No Mono or Gecko: nothing here needs them, and asking for them would stall.
    WINEDLLOVERRIDES="mscoree,mshtml=" wine wineboot -i >/dev/null 2>&1
    wineserver -w
  fi
  exec 9>&-
fi
exec wine "$@"

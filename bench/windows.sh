#!/usr/bin/env bash
# bench/windows.sh <Windows build dir> [<Linux build dir>]: the Windows exe under
# Wine beside the Linux program, with the Linux mock management server and the
# stand-in frpc of each platform on loopback. Prints figures; asserts nothing.
#   1. exec to /healthz answering (median of 5 starts, unconfigured client);
#   2. private memory of the client after 10 s idle, configured and running frpc
#      (Wine: the Linux process that runs the exe, Wine's own share included);
#   3. stop with frpc running: SIGINT (Ctrl+C under Wine) to the process's exit;
#   4. size of the stripped executable.
set -euo pipefail
win=$(cd "${1:-build-windows}" && pwd)
lin=$(cd "${2:-build}" && pwd)
source "$(dirname "$0")/../scripts/lib/loopback.sh"
need_executables "$win/wine" "$win/zarn-client.exe" "$win/tests/support/fake_frpc/fake_frpc.exe" \
  "$lin/zarn-client" "$lin/tests/support/fake_frpc/fake_frpc" "$lin/tests/support/mock_server/mock_mgmt_server"
tmp=$(mktemp -d /tmp/zarn-windows-bench-XXXXXX)
client_pid=
cleanup() {
  [ -n "$client_pid" ] && { kill -KILL "$client_pid" 2>/dev/null || true; wait "$client_pid" 2>/dev/null || true; }
  exec 3>&- 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# One Wine server for the whole run, as the tests do.
"$win/wine" cmd /c exit 0
export WINEPREFIX=$win/wine-prefix
wineserver -p 60 || true

cat >"$tmp/sample.json" <<'JSON'
{"version":1,"frp":{"server_addr":"127.0.0.1","server_port":7000,"token":"t"},
 "client":{"client_id":"bench","name":"bench"},
 "proxies":[{"name":"ssh","type":"tcp","local_ip":"127.0.0.1","local_port":22,"remote_port":6022},
  {"name":"web","type":"http","local_ip":"127.0.0.1","local_port":8080,"custom_domains":["web.example.com"]}]}
JSON
start_mock "$tmp" "$lin/tests/support/mock_server/mock_mgmt_server" --client-id bench --client-key bench-key \
  --hold-ms 15000 --config "$tmp/sample.json"

run_client() {  # platform, folder: starts the client in the folder, sets client_pid
  if [ "$1" = windows ]; then
    (cd "$2" && exec "$win/wine" "$win/zarn-client.exe" -c zarn-client.toml >client.out 2>&1) &
  else
    (cd "$2" && exec "$lin/zarn-client" -c zarn-client.toml >client.out 2>&1) &
  fi
  client_pid=$!
}
stop_client() {  # prints the ms from SIGINT to the exit
  local t0
  t0=$(date +%s%N)
  kill -INT "$client_pid"
  wait "$client_pid" 2>/dev/null || true
  ms_since "$t0"
  client_pid=
}

for platform in linux windows; do
  if [ "$platform" = windows ]; then
    frpc=$win/tests/support/fake_frpc/fake_frpc.exe exe=$win/zarn-client.exe
  else
    frpc=$lin/tests/support/fake_frpc/fake_frpc exe=$lin/zarn-client
  fi
  # 1. exec to /healthz.
  times=()
  for i in 1 2 3 4 5; do
    dir=$tmp/$platform-start-$i port=$(free_port)
    mkdir -p "$dir"
    printf 'panel_port = %s\nfrpc_admin_addr = "127.0.0.1:%s"\nopen_browser = false\nfrpc_bin = "%s"\n' \
      "$port" "$(free_port)" "$frpc" >"$dir/zarn-client.toml"
    t0=$(date +%s%N)
    run_client "$platform" "$dir"
    for _ in $(seq 3000); do curl -sf -o /dev/null "http://127.0.0.1:$port/healthz" && break; sleep 0.01; done
    times+=("$(ms_since "$t0")")
    stop_client >/dev/null
  done
  start_ms=$(printf '%s\n' "${times[@]}" | median)

  # 2. and 3. Configured, frpc running.
  dir=$tmp/$platform-run port=$(free_port)
  mkdir -p "$dir"
  cat >"$dir/zarn-client.toml" <<TOML
panel_port = $port
server_url = "http://127.0.0.1:$mock_port"
client_id = "bench"
client_key = "bench-key"
frpc_bin = "$frpc"
frpc_admin_addr = "127.0.0.1:$(free_port)"
open_browser = false
TOML
  run_client "$platform" "$dir"
  n=0
  for _ in $(seq 600); do
    n=$(curl -s "http://127.0.0.1:$port/api/status" | grep -o '"status":"running"' | wc -l || true)
    [ "${n:-0}" -ge 2 ] && break
    sleep 0.1
  done
  if [ "${n:-0}" -lt 2 ]; then
    echo "$platform: the proxies did not turn running" >&2
    tail -5 "$dir/client.out" >&2
    mem="-" stop_ms="-"
    stop_client >/dev/null
  else
    sleep 10
    mem=$(awk '/^Private_(Clean|Dirty)/ {s += $2} END {print s " kB"}' "/proc/$client_pid/smaps_rollup")
    stop_ms="$(stop_client) ms"
    sleep 1
    # frpc's command line names its file in this run's folder (with / or \ under Wine).
    left=$(pgrep -fc "$(basename "$tmp").$platform-run" || true)
    [ "${left:-0}" = 0 ] || stop_ms="$stop_ms (stand-in frpc processes left: $left)"
  fi
  x86_64-w64-mingw32-strip -o "$tmp/stripped.exe" "$win/zarn-client.exe"
  strip -o "$tmp/stripped" "$lin/zarn-client"
  size=$(stat -c %s "$tmp/$([ "$platform" = windows ] && echo stripped.exe || echo stripped)")
  printf '%-8s exec->/healthz %6s ms (median of 5)   idle private memory %10s   stop with frpc running %s   stripped size %s bytes\n' \
    "$platform" "$start_ms" "$mem" "$stop_ms" "$size"
done
wineserver -k 2>/dev/null || true

#!/usr/bin/env bash
# Panel throughput of the whole program: the built client, configured against
# the mock management server with 10 proxies and running the stand-in frpc, so
# that every /api/status asks frpc's admin API for the live state. wrk against
# /healthz and /api/status for a bounded time each; the client's resident
# memory before and after, and its CPU time over the runs.
#   bench/panel_program.sh <build dir> [seconds per run] [connections]
# With connections 1, wrk runs one thread on one connection: the latency of
# requests one at a time.
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
secs=${2:-10}
conns=${3:-16}
threads=$((conns < 2 ? 1 : 2))
mock_bin=$build/tests/support/mock_server/mock_mgmt_server
frpc_bin=$build/tests/support/fake_frpc/fake_frpc
source "$(dirname "$0")/../scripts/lib/loopback.sh"
client_bin=$(client_under_test "$build")  # the release build when it exists
need_executables "$client_bin" "$mock_bin" "$frpc_bin"
command -v wrk >/dev/null || { echo "wrk not installed" >&2; exit 1; }

dir=$(mktemp -d /tmp/zarn-bench-XXXXXX)
client_pid=
cleanup() {
  [ -n "$client_pid" ] && { kill -TERM "$client_pid" 2>/dev/null || true; wait "$client_pid" 2>/dev/null || true; }
  exec 3>&- 2>/dev/null || true  # the mock ends when its standard input closes
  rm -rf "$dir"
}
trap cleanup EXIT

{
  printf '{"version":1,"frp":{"server_addr":"127.0.0.1","server_port":7000},"client":{"client_id":"bench"},"proxies":['
  for i in $(seq 1 10); do
    [ "$i" -gt 1 ] && printf ','
    printf '{"name":"p%d","type":"tcp","local_ip":"127.0.0.1","local_port":%d,"remote_port":%d}' "$i" $((10000 + i)) $((20000 + i))
  done
  printf ']}\n'
} >"$dir/config.json"

# Each configuration request is held 15 s, within the client's 20 s limit, so
# the client long-polls as against a real server instead of timing out.
start_mock "$dir" "$mock_bin" --client-id bench --client-key bench-key --hold-ms 15000 \
  --config "$dir/config.json"

panel_port=$(free_port)
admin_port=$(free_port)
while [ "$admin_port" = "$panel_port" ]; do admin_port=$(free_port); done
cat >"$dir/zarn-client.toml" <<TOML
panel_port = $panel_port
server_url = "http://127.0.0.1:$mock_port"
client_id = "bench"
client_key = "bench-key"
frpc_bin = "$frpc_bin"
frpc_admin_addr = "127.0.0.1:$admin_port"
open_browser = false
TOML
(cd "$dir" && exec "$client_bin" -c zarn-client.toml >"$dir/client.out" 2>&1) &
client_pid=$!
url=http://127.0.0.1:$panel_port

# Wait until all ten proxies are reported running.
for _ in $(seq 200); do
  n=$(curl -s "$url/api/status" | grep -o '"status":"running"' | wc -l || true)
  [ "${n:-0}" -ge 10 ] && break
  sleep 0.1
done
[ "${n:-0}" -ge 10 ] || { echo "the proxies did not turn running" >&2; tail -20 "$dir/client.out" >&2; exit 1; }

cpu() { awk '{print $14 + $15}' /proc/$client_pid/stat; }  # user + system, clock ticks
rss() { awk '/^VmRSS/ {print $2 " kB"}' /proc/$client_pid/status; }
hz=$(getconf CLK_TCK)
echo "$client_bin at $url (pid $client_pid), frpc running with 10 proxies"
echo "RSS before: $(rss)"
for route in /healthz /api/status; do
  before=$(cpu)
  echo "== $route: wrk -t$threads -c$conns -d${secs}s --latency"
  wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$url$route" |
    grep -E 'Requests/sec|Transfer/sec|^ +(50|75|90|99)%|Non-2xx|Socket errors|requests in'
  echo "client CPU during the run: $(awk -v a="$before" -v b="$(cpu)" -v hz="$hz" 'BEGIN {printf "%.2f s", (b - a) / hz}')"
done
echo "RSS after: $(rss)"

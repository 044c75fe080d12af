#!/usr/bin/env bash
# Panel throughput: wrk against /healthz and /api/status of the panel fixture
# (10 proxies, frpc "running"), 10 s each, and the panel's resident memory
# before and after.
#   bench/panel.sh <build dir> [seconds per run]
set -euo pipefail
build=${1:?build dir}
secs=${2:-10}
fixture=$build/tests/support/panel_fixture/panel_fixture
[ -x "$fixture" ] || { echo "missing $fixture (build first)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk not installed" >&2; exit 1; }

out=$(mktemp)
"$fixture" --configured --proxies 10 --logs 0 --until-killed >"$out" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do grep -q '^PANEL_URL=' "$out" && break; sleep 0.05; done
url=$(sed -n 's/^PANEL_URL=//p' "$out")
[ -n "$url" ] || { echo "fixture did not start" >&2; exit 1; }

rss() { awk '/^VmRSS/ {print $2 " kB"}' /proc/$pid/status; }
echo "panel fixture at $url (pid $pid), 10 proxies"
echo "RSS before: $(rss)"
for route in /healthz /api/status; do
  echo "== $route: wrk -t2 -c16 -d${secs}s --latency"
  wrk -t2 -c16 -d"${secs}s" --latency "$url$route" |
    grep -E 'Requests/sec|Transfer/sec|^ +(50|75|90|99)%|Non-2xx|Socket errors|requests in'
done
echo "RSS after: $(rss)"

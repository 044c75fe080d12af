#!/usr/bin/env bash
# The scripted run that the release build's code layout is learnt from: the
# client starts configured against the test build's mock management server
# with the stand-in frpc, syncs, long-polls, answers the page's requests
# (/healthz, /api/status, /api/logs and the page itself, on fresh and on
# kept-alive connections, one at a time and many at once), applies a second configuration (frpc reloaded) and
# ends on SIGTERM. Whatever runs in that time is what stays resident while the
# client idles; scripts/linux/layout.sh places it together.
#   scripts/linux/train.sh <zarn-client> <test build dir> [command prefix ...]
# The prefix runs the client under a tool (valgrind, say). Exits 1 when a step
# does not happen within its bound, naming it.
set -euo pipefail
client=$(realpath "${1:?zarn-client}")
build=$(cd "${2:?test build dir}" && pwd)
shift 2
wrap=("$@")
mock=$build/tests/support/mock_server/mock_mgmt_server
frpc=$build/tests/support/fake_frpc/fake_frpc
source "$(dirname "$0")/../lib/loopback.sh"
need_executables "$client" "$mock" "$frpc"

tmp=$(mktemp -d /tmp/zarn-train-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  exec 3>&- 2>/dev/null || true  # the mock ends when its standard input closes
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "training run FAILED: $*" >&2; [ -f "$tmp/client.out" ] && tail -15 "$tmp/client.out" >&2; exit 1; }

# Configuration $1 with $2 proxies.
config_json() {
  printf '{"version":%s,"frp":{"server_addr":"127.0.0.1","server_port":7000,"token":"t"},' "$1"
  printf '"client":{"client_id":"train","name":"train"},"proxies":['
  for i in $(seq 1 "$2"); do
    [ "$i" -gt 1 ] && printf ','
    printf '{"name":"p%d","type":"tcp","local_ip":"127.0.0.1","local_port":%d,"remote_port":%d}' \
      "$i" $((10000 + i)) $((20000 + i))
  done
  printf ',{"name":"web","type":"http","local_ip":"127.0.0.1","local_port":8080,"custom_domains":["web.example.com"]}]}\n'
}
config_json 1 3 >"$tmp/config.json"
# A short hold: several long-poll rounds within the run.
start_mock "$tmp" "$mock" --client-id train --client-key train-key --hold-ms 2000 --config "$tmp/config.json"
panel_port=$(free_port)
admin_port=$(free_port)
while [ "$admin_port" = "$panel_port" ]; do admin_port=$(free_port); done
mkdir -p "$tmp/client"
cat >"$tmp/client/zarn-client.toml" <<TOML
panel_port = $panel_port
server_url = "http://127.0.0.1:$mock_port"
client_id = "train"
client_key = "train-key"
frpc_bin = "$frpc"
frpc_admin_addr = "127.0.0.1:$admin_port"
frpc_admin_password = "train-pw"
open_browser = false
TOML
chmod 600 "$tmp/client/zarn-client.toml"
(cd "$tmp/client" && exec "${wrap[@]}" "$client" -c zarn-client.toml >"$tmp/client.out" 2>&1) &
runner=$!
pids+=("$runner")
url=http://127.0.0.1:$panel_port

# Waits up to $1 seconds until /api/status matches the regular expression $2.
wait_status() {
  local end=$((SECONDS + $1)) body=
  while [ "$SECONDS" -lt "$end" ]; do
    body=$(curl -s --max-time 5 "$url/api/status" || true)
    grep -Eq "$2" <<<"$body" && return 0
    sleep 0.2
  done
  return 1
}
# The bounds are wide: under valgrind the client runs many times slower.
wait_status 120 '"config_version":1' || fail "configuration 1 not applied within 120 s"
wait_status 60 '"status":"running"' || fail "no proxy running within 60 s"

page_round() {
  curl -s -o /dev/null --max-time 10 "$url/healthz" || true
  curl -s -o /dev/null --max-time 10 "$url/api/status" || true
  curl -s -o /dev/null --max-time 10 "$url/api/logs" || true
  # One connection for several requests, as a browser and a load tool keep it.
  curl -s -o /dev/null -o /dev/null -o /dev/null -o /dev/null --max-time 20 \
    "$url/healthz" "$url/api/status" "$url/api/logs" "$url/api/status" || true
}
# Connections at the same time (the panel's list of them then has more than
# one entry, other code than for one at a time): parallel requests, and a short
# load as bench/panel_vs_go.sh makes.
burst() {
  local args=() i
  for i in $(seq 8); do args+=(-o /dev/null "$url/api/status" -o /dev/null "$url/healthz"); done
  curl -s -Z --parallel-max 8 --max-time 30 "${args[@]}" 2>/dev/null || true
  if command -v wrk >/dev/null; then
    wrk -t2 -c16 -d1s "$url/healthz" >/dev/null || true
    wrk -t2 -c16 -d1s "$url/api/status" >/dev/null || true
  fi
}
curl -s -o /dev/null --max-time 10 "$url/" || true
for _ in 1 2 3; do page_round; sleep 1; done
burst

# A second configuration: rendered again, frpc reloaded.
config_json 2 4 >"$tmp/config2.json"
curl -fs -o /dev/null --max-time 10 -X POST --data-binary @"$tmp/config2.json" \
  "http://127.0.0.1:$mock_port/_control/publish" || fail "the mock refused the second configuration"
wait_status 120 '"config_version":2' || fail "configuration 2 not applied within 120 s"
# Long-poll rounds with the page polling, as at idle.
for _ in 1 2 3 4 5; do page_round; sleep 1; done
burst

kill -TERM "$runner"  # the subshell exec'd the client (or its prefix): the same process
end=$((SECONDS + 60))
while kill -0 "$runner" 2>/dev/null; do
  [ "$SECONDS" -lt "$end" ] || fail "the client did not end within 60 s of SIGTERM"
  sleep 0.2
done
wait "$runner" || fail "the client exited with code $?"

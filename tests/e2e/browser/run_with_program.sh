#!/usr/bin/env bash
# The panel browser test against the real client: the mock management server
# (accepting the credentials the test types) and the stand-in frpc, all on
# loopback in a temporary folder that is removed afterwards.
#   run_with_program.sh <zarn-client> <mock_mgmt_server> <fake_frpc> <screenshot folder>
# With ZARN_LAUNCHER set (the Wine wrapper) the client is a Windows build run
# through it, and <fake_frpc> is the stand-in's path as that client names it.
set -euo pipefail
client_bin=$1 mock_bin=$2 frpc_bin=$3 out=$4
launcher=${ZARN_LAUNCHER:-}
stop_signal=TERM
# Under Wine SIGTERM kills a process outright; SIGINT arrives as Ctrl+C.
[ -n "$launcher" ] && stop_signal=INT
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d /tmp/zarn-browser-XXXXXX)
client_pid=
# Whether the client still runs (a process that has ended but is not yet
# waited for does not count).
client_running() { [ -r "/proc/$client_pid/stat" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$client_pid/stat"; }
# Asks the client to stop and gives it 30 s; sets client_code to its exit
# code, or to "none" after killing it when it did not end.
stop_client() {
  kill -"$stop_signal" "$client_pid" 2>/dev/null || true
  for _ in $(seq 300); do client_running || break; sleep 0.1; done
  if client_running; then
    kill -KILL "$client_pid" 2>/dev/null || true
    wait "$client_pid" 2>/dev/null || true
    client_code=none
  else
    client_code=0
    wait "$client_pid" || client_code=$?
  fi
  client_pid=
}
cleanup() {
  [ -n "$client_pid" ] && stop_client
  exec 3>&- || true  # the mock ends when its standard input closes
  rm -rf "$dir"
}
trap cleanup EXIT

source "$here/../../../scripts/lib/loopback.sh"

cat >"$dir/sample.json" <<'JSON'
{"version":1,
 "frp":{"server_addr":"127.0.0.1","server_port":7000,"token":"frps-token"},
 "client":{"client_id":"cli_test","name":"browser test"},
 "proxies":[
  {"name":"ssh","type":"tcp","local_ip":"127.0.0.1","local_port":22,"remote_port":6022},
  {"name":"web","type":"http","local_ip":"127.0.0.1","local_port":8080,"custom_domains":["web.example.com"]},
  {"name":"api","type":"https","local_ip":"127.0.0.1","local_port":8443,"subdomain":"api"}]}
JSON
start_mock "$dir" "$mock_bin" --client-id cli_test --client-key sk_typed_key --hold-ms 5000 --config "$dir/sample.json"

panel_port=$(free_port)
cat >"$dir/zarn-client.toml" <<TOML
panel_port = $panel_port
frpc_bin = '$frpc_bin'
frpc_admin_addr = "127.0.0.1:$(free_port)"
open_browser = false
TOML
(cd "$dir" && exec $launcher "$client_bin" -c zarn-client.toml >"$dir/client.out" 2>&1) &
client_pid=$!
for _ in $(seq 400); do
  curl -fs "http://127.0.0.1:$panel_port/healthz" >/dev/null 2>&1 && break
  sleep 0.05
done

status=0
node "$here/panel.test.mjs" --url "http://127.0.0.1:$panel_port" --serverUrl "http://127.0.0.1:$mock_port" \
  --out "$out" || status=$?
stop_client
if [ "$client_code" != 0 ]; then
  echo "the client did not end with exit code 0 on SIG$stop_signal (exit code: $client_code)"
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "--- client output"; cat "$dir/client.out"
fi
exit "$status"

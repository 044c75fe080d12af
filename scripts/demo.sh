#!/usr/bin/env bash
# The whole flow on this machine, without a real frp server: the client, the
# mock management server and the stand-in frpc, all on loopback, in a temporary
# folder that is removed when you press Ctrl+C.
#   scripts/demo.sh <build folder>      (./dev demo builds first and calls this)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
client_bin=$build/zarn-client
mock_bin=$build/tests/support/mock_server/mock_mgmt_server
frpc_bin=$build/tests/support/fake_frpc/fake_frpc
source "$(dirname "$0")/lib/loopback.sh"
need_executables "$client_bin" "$mock_bin" "$frpc_bin"

dir=$(mktemp -d /tmp/zarn-demo-XXXXXX)
client_pid=
cleanup() {
  trap - EXIT INT TERM
  [ -n "$client_pid" ] && { kill -TERM "$client_pid" 2>/dev/null || true; wait "$client_pid" 2>/dev/null || true; }
  exec 3>&- 2>/dev/null || true  # the mock server ends when its standard input closes
  rm -rf "$dir"
  echo "demo stopped; $dir removed"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# The sample configuration the management server hands out: three proxies.
cat >"$dir/sample-config.json" <<'JSON'
{"version":1,
 "frp":{"server_addr":"127.0.0.1","server_port":7000,"token":"demo-frps-token"},
 "client":{"client_id":"demo-client","name":"demo machine"},
 "proxies":[
  {"name":"ssh","type":"tcp","local_ip":"127.0.0.1","local_port":22,"remote_port":6022},
  {"name":"web","type":"http","local_ip":"127.0.0.1","local_port":8080,"custom_domains":["web.demo.example"]},
  {"name":"admin","type":"https","local_ip":"127.0.0.1","local_port":8443,"subdomain":"admin"}]}
JSON

start_mock "$dir" "$mock_bin" --client-id demo-client --client-key demo-key --hold-ms 15000 \
  --config "$dir/sample-config.json"

panel_port=$(free_port 7400)
admin_port=$(free_port 7401)
cat >"$dir/zarn-client.toml" <<TOML
panel_port = $panel_port
frpc_bin = "$frpc_bin"
frpc_admin_addr = "127.0.0.1:$admin_port"
open_browser = false
TOML

cat <<TEXT
==========================================================================
 zarn-client demo — uses TEST STAND-INS, not real servers:
   management server: the mock from tests/support/mock_server
   frpc:              the stand-in from tests/support/fake_frpc
                      (it pretends to log in; no tunnel is opened)
 Folder: $dir

 Open the panel:   http://127.0.0.1:$panel_port
 and enter
   服务端地址 (server URL):   http://127.0.0.1:$mock_port
   客户端 ID (client ID):      demo-client
   客户端密钥 (client key):    demo-key
 The proxies ssh, web and admin then turn "running".

 Publish a new configuration (version 2, one more proxy) with:
   curl -s -XPOST http://127.0.0.1:$mock_port/_control/publish -d '{"version":2,
     "frp":{"server_addr":"127.0.0.1","server_port":7000},"client":{"client_id":"demo-client"},
     "proxies":[{"name":"db","type":"tcp","local_ip":"127.0.0.1","local_port":5432,"remote_port":6543}]}'

 Press Ctrl+C to stop everything.
==========================================================================
TEXT

(cd "$dir" && exec "$client_bin" -c zarn-client.toml) &
client_pid=$!
wait "$client_pid" || true
client_pid=

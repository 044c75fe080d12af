#!/usr/bin/env bash
# zarn-client.exe as a real service under Wine's service manager, driven with
# sc.exe from Linux, in a Wine prefix of its own:
#   service.sh <zarn-client.exe> <fake_frpc.exe> <service_watch.exe> <mock_mgmt_server> <prefix dir>
# 1. A configured service: sc start → start pending, running (the panel
#    answers, frpc runs); sc stop → stop pending, stopped with exit code 0 and
#    no frpc left; sc delete.
# 2. A service whose panel port is taken: it stops by itself, and sc query
#    shows stopped with exit code 1.
# service_watch.exe records every state change, and being an ordinary Wine
# process it keeps Wine's service manager, which ends every service when the
# last ordinary process exits, alive for the whole test.
set -euo pipefail
client_exe=$(realpath "$1") frpc_exe=$(realpath "$2") watch_exe=$(realpath "$3") mock_bin=$(realpath "$4")
prefix=$(realpath -m "$5")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
source "$root/scripts/lib/loopback.sh"

name=zarn-client
dir=$(mktemp -d /tmp/zarn-wine-service-XXXXXX)
fail_files=("$dir/watch.out" "$dir/data/zarn-client.log" "$dir/frpc-record")
cleanup_more() { exec 3>&- || true; }  # the mock ends when its standard input closes
source "$here/service_lib.sh"

# The states the watcher saw since line $1 of its output, e.g. "2 4 3 1".
states_since() { tail -n +"$1" "$dir/watch.out" | sed -n 's/^state=\([0-9]*\) .*/\1/p' | uniq | tr '\n' ' ' | sed 's/ $//'; }
# The value of one field of `sc query`, e.g. "STATE" → "4".
sc_field() { wine sc query "$name" | tr -d '\r' | awk -v f="$1" '$1 == f { print $3 }'; }
frpc_processes() { grep -l -a -F "$(basename "$dir")" /proc/[0-9]*/cmdline 2>/dev/null \
                     | xargs -r grep -l -a -F frpc.toml 2>/dev/null | wc -l; }

start_mock "$dir" "$mock_bin" --client-id svc-client --client-key svc-key --hold-ms 2000
publish='{"version":1,"frp":{"server_addr":"127.0.0.1","server_port":7000,"token":"t"},
  "client":{"client_id":"svc-client"},
  "proxies":[{"name":"ssh","type":"tcp","local_ip":"127.0.0.1","local_port":22,"remote_port":6022}]}'
curl -fsS -XPOST "http://127.0.0.1:$mock_port/_control/publish" -d "$publish" >/dev/null

# The service has none of this shell's environment: everything it needs is in
# its command line, its configuration and the stand-in's knob file.
write_config() {  # panel port
  cat >"$dir/zarn-client.toml" <<TOML
panel_port = $1
server_url = "http://127.0.0.1:$mock_port"
client_id = "svc-client"
client_key = "svc-key"
frpc_bin = '$(winpath "$frpc_exe")'
frpc_admin_addr = "127.0.0.1:$(free_port)"
frpc_admin_password = "svc-admin-pw"
open_browser = false
TOML
}
mkdir -p "$dir/data"
printf 'FAKE_FRPC_RECORD=%s\nFAKE_FRPC_LOGIN_DELAY_MS=10\n' "$(winpath "$dir/frpc-record")" >"$dir/data/frpc.toml.fake"

# A service left by an interrupted earlier run. (A service marked for deletion
# goes only once no handle to it is open, the watcher's included.)
wine sc delete "$name" >/dev/null 2>&1 || true
# Started directly (not through the function) so that $! is the Wine process itself.
"$root/scripts/windows/wine-run.sh" "$prefix" "$watch_exe" "$name" 170 >"$dir/watch.out" 2>"$dir/watch.err" &
watch_pid=$!
wine sc create "$name" binPath= "$(winpath "$client_exe") -c $(winpath "$dir/zarn-client.toml")" >/dev/null \
  || fail "sc create"

echo "== a configured service: start, query, stop"
t0=$(date +%s%N)
panel_port=$(free_port)
write_config "$panel_port"
from=$(($(wc -l <"$dir/watch.out") + 1))
wine sc start "$name" >/dev/null || fail "sc start"
wait_for 30 last_state_is 4 0 || fail "not running"
wait_for 15 curl -fs "http://127.0.0.1:$panel_port/healthz" -o /dev/null || fail "the panel does not answer"
wait_for 15 sh -c "curl -fs http://127.0.0.1:$panel_port/api/status | grep -q '\"state\":\"running\"'" \
  || fail "the agent does not reach running"
[ "$(frpc_processes)" = 1 ] || fail "frpc is not running"
[ "$(sc_field STATE)" = 4 ] || fail "sc query does not show RUNNING"
stop_out=$(wine sc stop "$name") || fail "sc stop"
wait_for 30 last_state_is 1 0 || fail "not stopped with exit code 0"
# STOP_PENDING can be shorter than the watcher's poll (ending frpc's job is
# instant): then the status sc stop got back from the service must show it.
stop_state=$(printf '%s\n' "$stop_out" | tr -d '\r' | awk '$1 == "STATE" { print $3 }')
case "$(states_since "$from")" in
  "2 4 3 1") ;;
  "2 4 1") [ "$stop_state" = 3 ] \
             || fail "states seen: 2 4 1 and sc stop got ${stop_state:-no state}; want STOP_PENDING (3) before STOPPED" ;;
  *) fail "states seen: $(states_since "$from"), want 2 4 3 1" ;;
esac
[ "$(sc_field STATE)" = 1 ] && [ "$(sc_field WIN32_EXIT_CODE)" = 0 ] || fail "sc query: not STOPPED with 0"
wait_for 5 test "$(frpc_processes)" = 0 || fail "frpc is still running"
echo "ok: states $(states_since "$from"), exit code 0, frpc gone ($((($(date +%s%N) - t0) / 1000000)) ms)"

echo "== the panel port taken: the service stops by itself with exit code 1"
t0=$(date +%s%N)
write_config "$mock_port"  # the mock holds that port
from=$(($(wc -l <"$dir/watch.out") + 1))
wine sc start "$name" >/dev/null || fail "sc start"
wait_for 30 last_state_is 1 1 || fail "not stopped with exit code 1"
[ "$(states_since "$from")" = "2 4 1" ] || fail "states seen: $(states_since "$from"), want 2 4 1"
[ "$(sc_field STATE)" = 1 ] && [ "$(sc_field WIN32_EXIT_CODE)" = 1 ] || fail "sc query: not STOPPED with 1"
wait_for 5 test "$(frpc_processes)" = 0 || fail "frpc is still running"
echo "ok: states $(states_since "$from"), exit code 1 ($((($(date +%s%N) - t0) / 1000000)) ms)"

kill "$watch_pid" && wait "$watch_pid" 2>/dev/null || true
watch_pid=
wine sc delete "$name" >/dev/null || fail "sc delete"
wait_for 10 sh -c "! \"$root/scripts/windows/wine-run.sh\" \"$prefix\" sc query $name >/dev/null 2>&1" \
  || fail "still there after sc delete"
echo "ok: deleted"

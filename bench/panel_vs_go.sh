#!/usr/bin/env bash
# The panel side by side with a Go net/http peer that serves the same answers
# (../shared/bench/go-peer beside the clone, built here with Debian's golang-go).
# The whole client runs configured against the mock management server with the
# stand-in frpc reporting 10 proxies; the peer with -admin asks the same frpc's
# admin API on every status request, as a program without a shared answer
# would. Runs alternate (client, peer, client, peer, ...) and the medians and
# their ratios are printed, then idle memory after a minute of the page's
# polling, then the snapshot and start-up rows from bench/agent and
# bench/startup when asked for. Prints figures, asserts nothing.
#   bench/panel_vs_go.sh <build dir> [seconds per run] [rounds]
#   ZARN_IDLE_SECS (default 60); ZARN_BENCH_ALL=1 adds the snapshot and start-up rows;
#   The client measured is build-release/zarn-client when `./dev release` has made it, else the
#   build's own; ZARN_CLIENT_BIN runs another build of the client (an earlier one, to compare);
#   ZARN_CLIENT_BEFORE adds an earlier build beside it to the rows with a new connection per request.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build dir}" && pwd)
secs=${2:-3}
rounds=${3:-3}
idle_secs=${ZARN_IDLE_SECS:-60}
mock_bin=$build/tests/support/mock_server/mock_mgmt_server
frpc_bin=$build/tests/support/fake_frpc/fake_frpc
source "$here/../scripts/lib/loopback.sh"
client_bin=$(client_under_test "$build")
need_executables "$client_bin" "$mock_bin" "$frpc_bin"
command -v wrk >/dev/null || { echo "wrk not installed" >&2; exit 1; }

dir=$(mktemp -d /tmp/zarn-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  exec 3>&- 2>/dev/null || true  # the mock ends when its standard input closes
  rm -rf "$dir"
}
trap cleanup EXIT

# The peer's source beside the clone (../shared), or beside the folder of
# worktrees; ZARN_GO_PEER_SRC names another.
peer_src=${ZARN_GO_PEER_SRC:-}
for d in "$here/../../shared/bench/go-peer" "$here/../../../shared/bench/go-peer"; do
  [ -z "$peer_src" ] && [ -f "$d/main.go" ] && peer_src=$(cd "$d" && pwd)
done
peer_src=${peer_src:-$here/../../shared/bench/go-peer}
peer_bin=$dir/go-peer
if [ -f "$peer_src/main.go" ] && command -v go >/dev/null; then
  (cd "$peer_src" && GOFLAGS=-buildvcs=false go build -o "$peer_bin" .) || { echo "go-peer did not build" >&2; exit 1; }
else
  echo "no Go peer: needs $peer_src and Debian's golang-go; only this program's figures follow"
  peer_bin=
fi

{
  printf '{"version":1,"frp":{"server_addr":"127.0.0.1","server_port":7000},"client":{"client_id":"bench"},"proxies":['
  for i in $(seq 1 10); do
    [ "$i" -gt 1 ] && printf ','
    printf '{"name":"p%d","type":"tcp","local_ip":"127.0.0.1","local_port":%d,"remote_port":%d}' "$i" $((10000 + i)) $((20000 + i))
  done
  printf ']}\n'
} >"$dir/config.json"
# Each configuration request is held 15 s, within the client's 20 s limit: the
# client long-polls as it would against a real server.
start_mock "$dir" "$mock_bin" --client-id bench --client-key bench-key --hold-ms 15000 --config "$dir/config.json"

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
frpc_admin_password = "bench-pw"
open_browser = false
TOML
(cd "$dir" && exec "$client_bin" -c zarn-client.toml >"$dir/client.out" 2>&1) &
client_pid=$!
pids+=("$client_pid")
url=http://127.0.0.1:$panel_port
for _ in $(seq 200); do
  n=$(curl -s "$url/api/status" | grep -o '"status":"running"' | wc -l || true)
  [ "${n:-0}" -ge 10 ] && break
  sleep 0.1
done
[ "${n:-0}" -ge 10 ] || { echo "the proxies did not turn running" >&2; tail -20 "$dir/client.out" >&2; exit 1; }

peer_url= peer_admin_url= peer_pid= peer_admin_pid=
if [ -n "$peer_bin" ]; then
  p=$(free_port); while [ "$p" = "$panel_port" ] || [ "$p" = "$admin_port" ]; do p=$(free_port); done
  "$peer_bin" -addr "127.0.0.1:$p" >"$dir/peer.out" 2>&1 &
  peer_pid=$!; pids+=("$peer_pid"); peer_url=http://127.0.0.1:$p
  q=$(free_port); while [ "$q" = "$p" ] || [ "$q" = "$panel_port" ] || [ "$q" = "$admin_port" ]; do q=$(free_port); done
  "$peer_bin" -addr "127.0.0.1:$q" -admin "http://127.0.0.1:$admin_port" -user admin -password bench-pw \
    >"$dir/peer-admin.out" 2>&1 &
  peer_admin_pid=$!; pids+=("$peer_admin_pid"); peer_admin_url=http://127.0.0.1:$q
  for _ in $(seq 100); do listening "$p" && listening "$q" && break; sleep 0.05; done
fi

# wrk once: prints "<req/s> <p50 in ms>".
run_wrk() {  # url, connections
  wrk -t"$(($2 < 2 ? 1 : 2))" -c"$2" -d"${secs}s" --latency "$1" | awk '
    /Requests\/sec/ {rps = $2}
    /^ +50%/ {v = $2; if (v ~ /us$/) {sub(/us/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms/, "", v)} else if (v ~ /s$/) {sub(/s/, "", v); v *= 1000}; p50 = v}
    END {printf "%s %s\n", rps, p50}'
}
median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

load=$(cut -d' ' -f1-3 /proc/loadavg)
echo "client: $client_bin"
echo "machine: $(nproc) cores, load average before the runs $load"
echo "each figure: median of $rounds alternating wrk -t2 (-t1 at one connection) -d${secs}s runs"
printf '%-34s %5s %12s %12s %7s %10s %10s\n' "route" "conns" "client r/s" "peer r/s" "ratio" "client p50" "peer p50"
for route_and_peer in "/healthz|$peer_url" "/api/status|$peer_admin_url"; do
  route=${route_and_peer%%|*}
  purl=${route_and_peer#*|}
  for c in 1 16 64; do
    : >"$dir/ours" ; : >"$dir/theirs"
    for _ in $(seq "$rounds"); do
      run_wrk "$url$route" "$c" >>"$dir/ours"
      [ -n "$purl" ] && run_wrk "$purl$route" "$c" >>"$dir/theirs"
    done
    ours=$(cut -d' ' -f1 "$dir/ours" | median)
    ours_p50=$(cut -d' ' -f2 "$dir/ours" | median)
    if [ -n "$purl" ]; then
      theirs=$(cut -d' ' -f1 "$dir/theirs" | median | xargs printf '%.0f')
      theirs_p50=$(cut -d' ' -f2 "$dir/theirs" | median)
      ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}')
    else
      theirs=- theirs_p50=- ratio=-
    fi
    label=$route
    [ "$route" = /api/status ] && label="/api/status (peer with -admin)"
    printf '%-34s %5s %12.0f %12s %7s %8s ms %8s ms\n' "$label" "$c" "$ours" "$theirs" "$ratio" "$ours_p50" "$theirs_p50"
  done
done

# What the check of each connection's peer costs: every request on a new
# connection (Connection: close) to /healthz, which is checked like any route
# but answers without the agent. ZARN_CLIENT_BEFORE names an earlier build of
# the client, measured alternating with this one (each unconfigured, on a port
# of its own).
fresh_url() {  # client binary, folder: starts it and prints its panel URL
  local bin=$1 d=$2 port
  mkdir -p "$d"
  port=$(free_port)
  printf 'panel_port = %s\nopen_browser = false\nfrpc_admin_password = "bench-pw"\n' "$port" >"$d/zarn-client.toml"
  (cd "$d" && exec "$bin" -c zarn-client.toml >"$d/client.out" 2>&1) &
  pids+=("$!")
  for _ in $(seq 100); do listening "$port" && break; sleep 0.05; done
  echo "http://127.0.0.1:$port"
}
after_url=$(fresh_url "$client_bin" "$dir/after")
before_url=
if [ -n "${ZARN_CLIENT_BEFORE:-}" ]; then
  need_executables "$ZARN_CLIENT_BEFORE"
  before_url=$(fresh_url "$ZARN_CLIENT_BEFORE" "$dir/before")
  echo "before: $ZARN_CLIENT_BEFORE"
fi
run_wrk_close() {  # url, connections
  wrk -t"$(($2 < 2 ? 1 : 2))" -c"$2" -d"${secs}s" --latency -H 'Connection: close' "$1" | awk '
    /Requests\/sec/ {rps = $2}
    /^ +50%/ {v = $2; if (v ~ /us$/) {sub(/us/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms/, "", v)} else if (v ~ /s$/) {sub(/s/, "", v); v *= 1000}; p50 = v}
    END {printf "%s %s\n", rps, p50}'
}
printf '%-34s %5s %12s %12s %7s %10s %10s\n' "new connection per request" "conns" "after r/s" "before r/s" "ratio" "after p50" "before p50"
for c in 1 64; do
  : >"$dir/after.runs" ; : >"$dir/before.runs"
  for _ in $(seq "$rounds"); do
    run_wrk_close "$after_url/healthz" "$c" >>"$dir/after.runs"
    [ -n "$before_url" ] && run_wrk_close "$before_url/healthz" "$c" >>"$dir/before.runs"
  done
  a=$(cut -d' ' -f1 "$dir/after.runs" | median)
  a50=$(cut -d' ' -f2 "$dir/after.runs" | median)
  if [ -n "$before_url" ]; then
    b=$(cut -d' ' -f1 "$dir/before.runs" | median | xargs printf '%.0f')
    b50=$(cut -d' ' -f2 "$dir/before.runs" | median)
    ratio=$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}')
  else
    b=- b50=- ratio=-
  fi
  printf '%-34s %5s %12.0f %12s %7s %8s ms %8s ms\n' "/healthz, Connection: close" "$c" "$a" "$b" "$ratio" "$a50" "$b50"
done

# Idle memory: the page polls status and log every 3 s; the client long-polls
# the mock and runs frpc. The peer with -admin is polled the same way.
rss() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
echo "idle for ${idle_secs}s with the page's polling every 3 s ..."
end=$((SECONDS + idle_secs))
while [ "$SECONDS" -lt "$end" ]; do
  curl -s -o /dev/null "$url/api/status"; curl -s -o /dev/null "$url/api/logs"
  [ -n "$peer_admin_url" ] && curl -s -o /dev/null "$peer_admin_url/api/status"
  sleep 3
done
printf 'idle RSS after %ss: client %s MiB' "$idle_secs" "$(rss "$client_pid")"
[ -n "$peer_admin_pid" ] && printf ', Go peer with -admin %s MiB' "$(rss "$peer_admin_pid")"
printf ' (load average now %s)\n' "$(cut -d' ' -f1-3 /proc/loadavg)"

if [ "${ZARN_BENCH_ALL:-}" = 1 ]; then
  echo "== snapshot rows (bench/agent.sh)"
  "$here/agent.sh" "$build" 0 || true
  echo "== start-up rows (bench/startup.sh)"
  "$here/startup.sh" "$build" || true
fi

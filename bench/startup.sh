#!/usr/bin/env bash
# bench/startup.sh <build dir>: start-up time, idle cost and binary size of the
# client, with the mock management server and the stand-in frpc on loopback.
# Prints figures; asserts nothing. Takes about 90 s (60 s of it the idle run).
#   1. exec to /healthz answering, median of 20 starts, without a carried frpc;
#   2. the same with a 16 MB carried frpc already written out (each start reads
#      and digests the file again): a second client is linked from the same
#      objects with a 16 MB random blob, in the temporary folder;
#   3. resident memory and CPU time over 60 s while configured and long-polling
#      (hold 15 s: the client gives each exchange 20 s), with the page's polls
#      (status every 3 s, logs every 5 s) made by curl;
#   4. size of the stripped binary.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
mock=$build/tests/support/mock_server/mock_mgmt_server
frpc=$build/tests/support/fake_frpc/fake_frpc
bench=$build/bench/startup/startup_bench
source "$(dirname "$0")/../scripts/lib/loopback.sh"
client=$(client_under_test "$build")  # the release build when it exists
client_build=$(dirname "$client")
need_executables "$client" "$mock" "$frpc" "$bench"
tmp=$(mktemp -d /tmp/zarn-startup-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

config() {  # folder, panel port, extra lines
  mkdir -p "$1"
  printf 'panel_port = %s\nfrpc_admin_addr = "127.0.0.1:%s"\nopen_browser = false\nfrpc_admin_password = "bench"\n%s' \
    "$2" "$(free_port)" "${3:-}" >"$1/zarn-client.toml"
  chmod 600 "$1/zarn-client.toml"  # it holds secrets; the client warns about a file others may read
}

echo "client: $client ($(grep -s -m1 '^CMAKE_BUILD_TYPE' "$client_build/CMakeCache.txt" | cut -d= -f2))"

# 1. No carried frpc.
port=$(free_port)
config "$tmp/plain" "$port" "frpc_bin = \"$frpc\"
"
printf '%-46s' "start-up, no carried frpc:"
"$bench" "$client" "$tmp/plain" "$port" 20

# 2. A 16 MB carried frpc, written out by a first start.
head -c 16153600 /dev/urandom >"$tmp/blob.bin"
cat >"$tmp/blob.S" <<ASM
  .section .rodata.zarn_bundled_frpc,"a",%progbits
  .balign 16
  .globl zarn_bundled_frpc_start
zarn_bundled_frpc_start:
  .incbin "$tmp/blob.bin"
zarn_bundled_frpc_end:
  .balign 8
  .globl zarn_bundled_frpc_size
zarn_bundled_frpc_size:
  .quad zarn_bundled_frpc_end - zarn_bundled_frpc_start
  .section .note.GNU-stack,"",%progbits
ASM
cc -c "$tmp/blob.S" -o "$tmp/blob.o"
# Its digest, as the build computes it for a carried file.
cmake -DIN="$tmp/blob.bin" -DOUT="$tmp/blob_digest.S" -DSYMBOL=zarn_bundled_frpc \
  -P "$(dirname "$0")/../src/bundled/digest.cmake"
cc -c "$tmp/blob_digest.S" -o "$tmp/blob_digest.o"
# The client's own link command, with the blob's definition placed before the library's empty one.
link=$(ninja -C "$client_build" -t commands zarn-client | tail -n1)
link=${link/ -o zarn-client / -o $tmp/zarn-client-16m $tmp/blob.o $tmp/blob_digest.o }
(cd "$client_build" && eval "$link")
port=$(free_port)
config "$tmp/carried" "$port"
"$bench" "$tmp/zarn-client-16m" "$tmp/carried" "$port" 1 >/dev/null  # writes data/bin/frpc.exe
cmp -s "$tmp/blob.bin" "$tmp/carried/data/bin/frpc.exe" || { echo "the carried frpc was not written out" >&2; exit 1; }
printf '%-46s' "start-up, 16 MB carried frpc already written:"
"$bench" "$tmp/zarn-client-16m" "$tmp/carried" "$port" 20

# 3. Idle while configured: long-polling the mock, frpc (stand-in) running, page polls.
cat >"$tmp/sample.json" <<'JSON'
{"version":1,"frp":{"server_addr":"127.0.0.1","server_port":7000,"token":"t"},
 "client":{"client_id":"bench","name":"bench"},
 "proxies":[{"name":"ssh","type":"tcp","local_ip":"127.0.0.1","local_port":22,"remote_port":6022},
  {"name":"web","type":"http","local_ip":"127.0.0.1","local_port":8080,"custom_domains":["web.example.com"]},
  {"name":"api","type":"https","local_ip":"127.0.0.1","local_port":8443,"subdomain":"api"}]}
JSON
start_mock "$tmp" "$mock" --client-id bench --client-key bench-key --hold-ms 15000 --config "$tmp/sample.json"
port=$(free_port)
config "$tmp/idle" "$port" "frpc_bin = \"$frpc\"
server_url = \"http://127.0.0.1:$mock_port\"
client_id = \"bench\"
client_key = \"bench-key\"
"
(cd "$tmp/idle" && exec "$client" -c zarn-client.toml >/dev/null 2>&1) &
cpid=$!
pids+=($cpid)
for _ in $(seq 200); do
  curl -fs "http://127.0.0.1:$port/api/status" 2>/dev/null | grep -q '"state":"running"' && break
  sleep 0.05
done
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
rss0=$(rss "$cpid")
t0=$(cpu_ticks "$cpid")
polls() {  # url, interval
  while :; do curl -fs -o /dev/null "$1" || true; sleep "$2"; done
}
polls "http://127.0.0.1:$port/api/status" 3 & pids+=($!)
polls "http://127.0.0.1:$port/api/logs" 5 & pids+=($!)
sleep 60
t1=$(cpu_ticks "$cpid")
rss1=$(rss "$cpid")
state=$(curl -fs "http://127.0.0.1:$mock_port/_control/state")
echo "idle 60 s (configured, long-polling, page polls):"
echo "  resident memory: ${rss0} KiB at the start, ${rss1} KiB after 60 s"
echo "  CPU time (user+system): $(( (t1 - t0) * 1000 / hz )) ms in 60 s"
echo "  mock server counters: $state"

# 4. Size.
strip -o "$tmp/zarn-client.stripped" "$client"
echo "binary: $(stat -c %s "$client") bytes, stripped $(stat -c %s "$tmp/zarn-client.stripped") bytes"
echo "binary with the 16 MB blob, stripped: $(strip -o "$tmp/s16" "$tmp/zarn-client-16m" && stat -c %s "$tmp/s16") bytes"

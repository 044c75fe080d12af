#!/usr/bin/env bash
# Checks a release build of the client on loopback, with the test build's mock
# management server and stand-in frpc:
#   1. it needs no shared library but glibc's;
#   2. over plain HTTP it answers /healthz, syncs once (configuration applied,
#      frpc running) and ends with exit code 0 on SIGTERM, and OpenSSL is never
#      initialised (under gdb, with breakpoints on OpenSSL's init functions;
#      skipped, and said so, when gdb is missing);
#   3. over HTTPS it syncs with certificate checks off, and with them on it
#      refuses the mock's self-signed certificate.
#   scripts/release-check.sh <zarn-client> <test build dir>
# Exits 1 at the first failed check, naming it.
set -euo pipefail
client=$(realpath "${1:?zarn-client}")
build=$(cd "${2:?test build dir}" && pwd)
mock=$build/tests/support/mock_server/mock_mgmt_server
frpc=$build/tests/support/fake_frpc/fake_frpc
source "$(dirname "$0")/lib/loopback.sh"
need_executables "$client" "$mock" "$frpc"

tmp=$(mktemp -d /tmp/zarn-release-check-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  exec 3>&- 2>/dev/null || true  # the mocks end when their standard input closes
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "release check FAILED: $*" >&2; for f in "${shown[@]}"; do [ -f "$f" ] && tail -15 "$f" >&2; done; exit 1; }
shown=()

# 1. Shared libraries.
needed=$(readelf -dW "$client" | awk '/\(NEEDED\)/ {gsub(/[][]/, "", $NF); print $NF}' | sort | tr '\n' ' ')
for lib in $needed; do
  case $lib in libc.so.6|libm.so.6|ld-linux-x86-64.so.2) ;; *) fail "needs the shared library $lib ($needed)" ;; esac
done
echo "ok: shared libraries: $needed"

cat >"$tmp/config.json" <<'JSON'
{"version":1,"frp":{"server_addr":"127.0.0.1","server_port":7000},"client":{"client_id":"check"},
 "proxies":[{"name":"ssh","type":"tcp","local_ip":"127.0.0.1","local_port":22,"remote_port":6022}]}
JSON

# A client folder for one run: name, server URL, extra settings.
client_dir() {
  local d=$tmp/$1
  mkdir -p "$d"
  panel_port=$(free_port)
  local admin; admin=$(free_port)
  while [ "$admin" = "$panel_port" ]; do admin=$(free_port); done
  printf 'panel_port = %s\nserver_url = "%s"\nclient_id = "check"\nclient_key = "check-key"\nfrpc_bin = "%s"\nfrpc_admin_addr = "127.0.0.1:%s"\nopen_browser = false\n%s' \
    "$panel_port" "$2" "$frpc" "$admin" "${3:-}" >"$d/zarn-client.toml"
  chmod 600 "$d/zarn-client.toml"
  dir=$d
}

# Waits up to $1 seconds until /api/status matches the regular expression $2.
wait_status() {
  local end=$((SECONDS + $1)) body=
  while [ "$SECONDS" -lt "$end" ]; do
    body=$(curl -s --max-time 2 "http://127.0.0.1:$panel_port/api/status" || true)
    grep -Eq "$2" <<<"$body" && return 0
    sleep 0.1
  done
  echo "last /api/status: ${body:-none}" >&2
  return 1
}
synced='"config_version":1.*"frpc_running":true|"frpc_running":true.*"config_version":1'

# 2. Plain HTTP, under gdb when there is one.
start_mock "$tmp" "$mock" --client-id check --client-key check-key --hold-ms 2000 --config "$tmp/config.json"
client_dir http "http://127.0.0.1:$mock_port"
shown=("$dir/client.out")
if command -v gdb >/dev/null; then
  cat >"$tmp/gdb.cmd" <<'GDB'
set pagination off
set breakpoint pending on
handle SIGTERM nostop noprint pass
break OPENSSL_init_ssl
break OPENSSL_init_crypto
commands 1-2
  echo OPENSSL-INIT-CALLED\n
  bt 8
  continue
end
run
GDB
  (cd "$dir" && exec gdb -q -batch -x "$tmp/gdb.cmd" --args "$client" -c zarn-client.toml >client.out 2>&1) &
else
  echo "note: no gdb, the check that OpenSSL stays uninitialised is skipped (apt-get install gdb)"
  (cd "$dir" && exec "$client" -c zarn-client.toml >client.out 2>&1) &
fi
runner=$!
pids+=("$runner")
end=$((SECONDS + 15))
until [ "$(curl -s --max-time 2 "http://127.0.0.1:$panel_port/healthz" -o /dev/null -w '%{http_code}' || true)" = 200 ]; do
  [ "$SECONDS" -lt "$end" ] || fail "over HTTP: /healthz did not answer 200 within 15 s"
  sleep 0.05
done
echo "ok: /healthz answers 200"
wait_status 15 "$synced" || fail "over HTTP: no configuration applied with frpc running within 15 s"
echo "ok: one sync over HTTP (configuration version 1 applied, frpc running)"
client_pid=$(pgrep -n -f -x "$client -c zarn-client.toml" || true)
[ -n "$client_pid" ] || fail "cannot find the client's process"
kill -TERM "$client_pid"
end=$((SECONDS + 10))
while kill -0 "$runner" 2>/dev/null; do
  [ "$SECONDS" -lt "$end" ] || fail "over HTTP: the client did not end within 10 s of SIGTERM"
  sleep 0.05
done
wait "$runner" && status=0 || status=$?
if command -v gdb >/dev/null; then
  ! grep -q OPENSSL-INIT-CALLED "$dir/client.out" || fail "over HTTP: OpenSSL was initialised"
  grep -q 'exited normally' "$dir/client.out" || fail "over HTTP: the client did not exit with code 0"
  echo "ok: OpenSSL never initialised over HTTP (gdb breakpoints on OPENSSL_init_ssl/OPENSSL_init_crypto)"
else
  [ "$status" = 0 ] || fail "over HTTP: the client exited with code $status"
fi
echo "ok: exit code 0 on SIGTERM"
exec 3>&-

# 3. HTTPS against the mock with a self-signed certificate.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
rm -f "$tmp/mock.stdin" "$tmp/mock.out"
start_mock "$tmp" "$mock" --client-id check --client-key check-key --hold-ms 2000 --config "$tmp/config.json" \
  --tls-cert "$tmp/cert.pem" --tls-key "$tmp/key.pem"
for run in skip verify; do
  extra=; [ "$run" = skip ] && extra='insecure_skip_tls = true
'
  client_dir "https-$run" "https://127.0.0.1:$mock_port" "$extra"
  shown=("$dir/client.out")
  (cd "$dir" && exec "$client" -c zarn-client.toml >client.out 2>&1) &
  p=$!
  pids+=("$p")
  if [ "$run" = skip ]; then
    wait_status 15 "$synced" || fail "over HTTPS without certificate checks: no configuration applied within 15 s"
    echo "ok: one sync over HTTPS (certificate checks off)"
  else
    wait_status 15 '"last_error":"([^"\\]|\\.)*certificate problem' ||
      fail "over HTTPS with certificate checks: the self-signed certificate was not refused"
    wait_status 1 '"config_version":0' || fail "over HTTPS with certificate checks: a configuration was applied"
    echo "ok: the self-signed certificate is refused with certificate checks on"
  fi
  kill -TERM "$p"
  wait "$p" || fail "over HTTPS ($run): the client exited with code $?"
done
echo "release check passed: $client"

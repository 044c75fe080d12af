#!/usr/bin/env bash
# Installs the Debian package in a clean minimal Debian 12 root and runs it:
#   scripts/deb-test.sh [package.deb]     (default: build it first with ./dev deb)
# 1. a minbase bookworm root (debootstrap; the fresh root is kept as a tarball in
#    /var/cache/zarn-client/deb-test, which later runs unpack);
# 2. the package's dependencies with apt-get, then the package with dpkg -i;
# 3. the system user zarn-client, /var/lib/zarn-client owned by it, the unit
#    with User=zarn-client (checked with systemd-analyze when the host has it),
#    `zarn-client version`;
# 4. the unit's ExecStart as that user in its WorkingDirectory, with a network of
#    its own (the default panel port 7400 is then free whatever runs here): the
#    configuration is created on this first start (mode 0600, owned by the
#    user), the panel answers /healthz, SIGTERM ends it with exit code 0;
# 5. the unit under systemd in a container booted from the root: its sandbox
#    (systemd-analyze security at most 2.5, no new privileges and a system call
#    filter on the client and on frpc), `zarn-client setup` as root through the
#    panel, the stand-in frpc running every proxy, a published change reloaded;
# 6. dpkg -r keeps /var/lib/zarn-client, dpkg --purge removes it.
# Needs root and the Debian mirror. Environment: ZARN_MIRROR, ZARN_ROOT_PARENT (/var/tmp).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" = 0 ] || { echo "deb-test.sh: run as root (debootstrap, chroot, mount)" >&2; exit 2; }
# Mounts live in a private mount namespace and vanish with the script.
if [ -z "${ZARN_DEB_NS:-}" ]; then
  exec env ZARN_DEB_NS=1 unshare --mount --propagation private "$0" "$@"
fi

start=$(date +%s)
elapsed() { echo "$(( $(date +%s) - start )) s"; }
if [ $# -ge 1 ]; then
  deb=$(realpath "$1")
else
  "$repo/dev" deb
  deb=$(ls "$repo"/build/package/zarn-client_*.deb)
fi
echo "package: $deb ($(elapsed))"

mirror=${ZARN_MIRROR:-http://deb.debian.org/debian}
cache=/var/cache/zarn-client/deb-test
tarball=$cache/bookworm-minbase-root.tgz
root=$(mktemp -d "${ZARN_ROOT_PARENT:-/var/tmp}/zarn-deb-XXXXXX")
mounted=()
client_pid=
nspawn_pid=
leader=
mock_pid=
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  [ -n "$client_pid" ] && kill -KILL "$client_pid" 2>/dev/null || true
  # The container's systemd first: its end ends every process in the container.
  [ -n "$leader" ] && kill -KILL "$leader" 2>/dev/null || true
  [ -n "$nspawn_pid" ] && kill -KILL "$nspawn_pid" 2>/dev/null || true
  [ -n "$mock_pid" ] && kill -KILL "$mock_pid" 2>/dev/null || true
  rm -rf "$root.scratch" "$root.apt.log"
  local p i
  for p in /proc/[0-9]*; do  # whatever still runs inside the root was started here
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -KILL "${p#/proc/}" 2>/dev/null || true
  done
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -R -l "${mounted[$i]}" 2>/dev/null || true; done
  if grep -q " $root/" /proc/self/mountinfo; then echo "still mounted under $root; left in place" >&2
  else rm -rf --one-file-system "$root"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() { echo "FAIL: $*"; exit 1; }

command -v debootstrap >/dev/null || {
  apt-get -o DPkg::Lock::Timeout=300 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq debootstrap >/dev/null
}
mkdir -p "$cache"
# The root as debootstrap leaves it, before anything of ours is in it; made
# once (about 6 minutes here), then unpacked in seconds.
if [ ! -s "$tarball" ]; then
  echo "making the clean root once, kept as $tarball"
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 \
    || { tail -20 "$root.debootstrap.log"; fail "debootstrap"; }
  rm -f "$root.debootstrap.log"
  tar -C "$root" -czf "$tarball.tmp" . && mv "$tarball.tmp" "$tarball"
else
  tar -C "$root" -xzf "$tarball"
fi
chmod 0755 "$root"  # it is /, which every user must be able to enter (mktemp made it 0700)
echo "ok: clean root $root ($(elapsed))"

cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb ${mirror%/debian}/debian-security bookworm-security main
EOF
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"  # no daemon starts in here
chmod 0755 "$root/usr/sbin/policy-rc.d"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"; mounted+=("$root/proc")
mount -t tmpfs tmpfs "$root/tmp"; mounted+=("$root/tmp")
cp "$deb" "$root/tmp/zarn-client.deb"
inside() { chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
             PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

# dpkg -i installs no dependencies: those named in the package come first.
depends=$(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/,/ /g; s/|[^ ]*//g')
inside apt-get update -qq >/dev/null
# shellcheck disable=SC2086
inside apt-get install -y -qq --no-install-recommends $depends >/dev/null || fail "apt-get install $depends"
inside dpkg -i /tmp/zarn-client.deb || fail "dpkg -i"
echo "ok: dependencies ($depends) and dpkg -i ($(elapsed))"

IFS=: read -r _ _ uid gid _ home shell < <(inside getent passwd zarn-client) || fail "no user zarn-client"
[ "$uid" -lt 1000 ] || fail "zarn-client has uid $uid, not a system user"
[ "$(inside getent group zarn-client | cut -d: -f3)" = "$gid" ] || fail "no group zarn-client for gid $gid"
[ "$home" = /var/lib/zarn-client ] || fail "home $home"
case "$shell" in */nologin | */false) ;; *) fail "login shell $shell" ;; esac
# Numeric ids: the host's names for them differ.
[ "$(stat -c '%u:%g %a' "$root/var/lib/zarn-client")" = "$uid:$gid 750" ] \
  || fail "/var/lib/zarn-client: $(stat -c '%u:%g %a' "$root/var/lib/zarn-client"), want $uid:$gid 750"
unit=$root/lib/systemd/system/zarn-client.service
grep -qx 'User=zarn-client' "$unit" || fail "the unit has no User=zarn-client"
[ -L "$root/etc/systemd/system/multi-user.target.wants/zarn-client.service" ] || fail "the unit is not enabled"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify --man=no --root="$root" /lib/systemd/system/zarn-client.service >"$root.verify" 2>&1 || true
  # What concerns the unit itself: the root has no systemd, so the targets it
  # names (sysinit.target, ...) are missing there.
  if grep 'zarn-client.service:' "$root.verify" | grep -v -e 'Unit [^ ]*\.target not found' \
       -e 'Failed to create zarn-client.service/start'; then
    rm -f "$root.verify"
    fail "systemd-analyze verify"
  fi
  rm -f "$root.verify"
fi
version=$(inside /usr/bin/zarn-client version) || fail "zarn-client version"
echo "ok: user $uid:$gid, /var/lib/zarn-client, unit; version: $version ($(elapsed))"

# The unit's command line as the unit runs it.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
workdir=$(sed -n 's/^WorkingDirectory=//p' "$unit")
[ -n "$exec_start" ] && [ -n "$workdir" ] || fail "no ExecStart or WorkingDirectory in the unit"
echo "running as zarn-client in $workdir: $exec_start"
log=$root/tmp/run.log
unshare --net bash -c '
  ip link set lo up
  exec chroot "$1" /usr/bin/setpriv --reuid=zarn-client --regid=zarn-client --init-groups \
    /usr/bin/env -i HOME=/var/lib/zarn-client LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin \
    /bin/sh -c "cd \"\$1\" && exec $2" sh "$3"' _ "$root" "$exec_start" "$workdir" >"$log" 2>&1 &
client_pid=$!
# The panel listens in that network, which only processes in it can reach.
netns() { nsenter --net="/proc/$client_pid/ns/net" "$@"; }
end=$((SECONDS + 20))
until netns curl -fs -m 2 -o /dev/null http://127.0.0.1:7400/healthz 2>/dev/null; do
  kill -0 "$client_pid" 2>/dev/null || { cat "$log"; fail "the client ended early"; }
  [ "$SECONDS" -lt "$end" ] || { cat "$log"; fail "no answer on /healthz"; }
  sleep 0.2
done
conf=$root/var/lib/zarn-client/zarn-client.toml
[ "$(stat -c '%u %a' "$conf")" = "$uid 600" ] || fail "configuration: $(stat -c '%u %a' "$conf"), want $uid 600"
[ -s "$root/var/lib/zarn-client/data/zarn-client.log" ] || fail "no log in /var/lib/zarn-client/data"
kill -TERM "$client_pid"
rc=0
wait "$client_pid" || rc=$?
client_pid=
[ "$rc" = 0 ] || { cat "$log"; fail "exit code $rc after SIGTERM"; }
echo "ok: configuration created (0600, zarn-client), panel answered, exit code 0 after SIGTERM ($(elapsed))"

# The unit itself under systemd: the root booted as a container (systemd-nspawn,
# a network of its own), the package's unit started by systemd with its sandbox.
# Root enrols it with `zarn-client setup` through its panel, as README.Debian
# says; the stand-in frpc (on the search path as frpc) must start inside the
# sandbox and run every proxy of the mock server's configuration, and a
# published change must reach it.
command -v systemd-nspawn >/dev/null || {
  apt-get -o DPkg::Lock::Timeout=300 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq systemd-container >/dev/null
}
fake_frpc=${ZARN_FAKE_FRPC:-$repo/build/tests/support/fake_frpc/fake_frpc}
mock=${ZARN_MOCK_SERVER:-$repo/build/tests/support/mock_server/mock_mgmt_server}
if [ ! -x "$fake_frpc" ] || [ ! -x "$mock" ]; then
  cmake -B "$repo/build" -DZARN_BUILD_TESTS=ON >/dev/null
  cmake --build "$repo/build" -j "${ZARN_JOBS:-4}" --target fake_frpc mock_mgmt_server >/dev/null
fi
inside apt-get install -y -qq --no-install-recommends systemd systemd-sysv dbus >"$root.apt.log" 2>&1 \
  || { tail -20 "$root.apt.log"; fail "apt-get install systemd"; }
rm -f "$root.apt.log"
# The stand-in reads frp's schema, which lives beside its source.
install -D -m 0755 "$fake_frpc" "$root/usr/local/lib/fake-frpc/fake_frpc"
install -D -m 0644 "$repo/tests/support/fake_frpc/frpc-schema.json" "$root/usr/local/lib/fake-frpc/frpc-schema.json"
printf '#!/bin/sh\nFAKE_FRPC_SCHEMA=/usr/local/lib/fake-frpc/frpc-schema.json exec /usr/local/lib/fake-frpc/fake_frpc "$@"\n' \
  >"$root/usr/local/bin/frpc"
chmod 0755 "$root/usr/local/bin/frpc"
rm -f "$root/usr/sbin/policy-rc.d"  # systemd starts the unit at boot
scratch=$root.scratch
mkdir -p "$scratch"
# The container mounts a /proc of its own pid namespace; the host's one mounted
# there for the chroot steps would show systemd the host's processes instead.
umount "$root/proc"
systemd-nspawn -q -D "$root" --private-network --register=no --keep-unit -b --console=pipe \
  >"$scratch/boot.log" 2>&1 </dev/null &
nspawn_pid=$!
leader=
end=$((SECONDS + 60))
until [ -n "$leader" ]; do
  leader=$(pgrep -P "$nspawn_pid" -x systemd || true)
  kill -0 "$nspawn_pid" 2>/dev/null || { cat "$scratch/boot.log"; fail "systemd-nspawn ended"; }
  [ "$SECONDS" -lt "$end" ] || fail "no systemd in the container"
  [ -n "$leader" ] || sleep 0.2
done
booted() { nsenter -t "$leader" -a /usr/bin/env -i LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin "$@"; }
booted timeout 90 systemctl is-system-running --wait >/dev/null || true
booted systemctl is-active --quiet zarn-client.service \
  || { booted systemctl status --no-pager zarn-client.service; fail "the unit is not active after boot"; }
exposure=$(booted systemd-analyze security zarn-client.service 2>/dev/null \
  | sed -n 's/.*Overall exposure level for zarn-client.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "systemd-analyze security gave no exposure"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }' || fail "exposure $exposure, want 2.5 or lower"
echo "ok: systemd-analyze security zarn-client.service in the container: $exposure"
# The container's processes named $1, as the host numbers them: those in the
# pid namespace of its systemd.
in_container() {
  local p ns
  ns=$(readlink "/proc/$leader/ns/pid")
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/ns/pid" 2>/dev/null)" = "$ns" ] && [ "$(cat "$p/comm" 2>/dev/null)" = "$1" ] \
      && echo "${p#/proc/}"
  done
  true
}
sandboxed() {  # runs as zarn-client, without new privileges, under a system call filter
  local s
  s=$(cat "/proc/$1/status") || return 1
  grep -q '^NoNewPrivs:[[:space:]]*1$' <<<"$s" && grep -q '^Seccomp:[[:space:]]*2$' <<<"$s" \
    && grep -q "^Uid:[[:space:]]*$uid[[:space:]]" <<<"$s" \
    || { grep -E '^(Uid|NoNewPrivs|Seccomp):' <<<"$s"; return 1; }
}
main_pid=$(in_container zarn-client)
main_pid=${main_pid%%$'\n'*}
[ -n "$main_pid" ] || fail "no zarn-client process in the container"
sandboxed "$main_pid" || fail "the client (pid $main_pid) runs without the unit's sandbox"
echo "ok: the unit runs under systemd, exposure $exposure, client sandboxed ($(elapsed))"

printf '%s\n' '{"version":3,"frp":{"server_addr":"127.0.0.1","server_port":7000,"token":"frps-token"},' \
  ' "client":{"client_id":"deb-client","name":"deb"},' \
  ' "proxies":[{"name":"ssh","type":"tcp","local_ip":"127.0.0.1","local_port":22,"remote_port":6022},' \
  '  {"name":"web","type":"http","local_ip":"127.0.0.1","local_port":8080,"custom_domains":["web.example.com"]}]}' \
  >"$scratch/sample.json"
# In the container's network, where the client reaches it on loopback; it ends
# with this script (its standard input closes).
nsenter --net="/proc/$leader/ns/net" "$mock" --client-id deb-client --client-key deb-key --hold-ms 2000 \
  --config "$scratch/sample.json" --exit-on-stdin-eof >"$scratch/mock.out" 2>&1 < <(sleep 600) &
mock_pid=$!
mock_port=
end=$((SECONDS + 10))
until [ -n "$mock_port" ]; do
  mock_port=$(head -1 "$scratch/mock.out" 2>/dev/null | grep -x '[0-9][0-9]*' || true)
  [ "$SECONDS" -lt "$end" ] || { cat "$scratch/mock.out"; fail "the mock server printed no port"; }
  [ -n "$mock_port" ] || sleep 0.1
done
conf_in=/var/lib/zarn-client/zarn-client.toml
enrol=$(booted env ZARN_CLIENT_KEY=deb-key zarn-client setup -c "$conf_in" \
  --server-url "http://127.0.0.1:$mock_port" --client-id deb-client 2>&1) || { echo "$enrol"; fail "setup"; }
grep -q '运行中的客户端' <<<"$enrol" || { echo "$enrol"; fail "setup did not go through the running client's panel"; }
if grep -q deb-key <<<"$enrol"; then fail "setup printed the key"; fi
status_ok() { booted zarn-client status -c "$conf_in" >"$scratch/status" 2>&1; }
end=$((SECONDS + 30))
until status_ok; do
  if [ "$SECONDS" -ge "$end" ]; then
    cat "$scratch/status"
    booted journalctl -u zarn-client --no-pager | tail -30
    tail -20 "$root/var/lib/zarn-client/data/zarn-client.log.frpc"
    fail "status did not report every proxy up"
  fi
  sleep 0.5
done
grep -q '配置版本: 3' "$scratch/status" || { cat "$scratch/status"; fail "configuration 3 not applied"; }
frpc_pid=$(in_container fake_frpc)
frpc_pid=${frpc_pid%%$'\n'*}
[ -n "$frpc_pid" ] || fail "no frpc process in the container"
sandboxed "$frpc_pid" || fail "frpc (pid $frpc_pid) runs without the unit's sandbox"
# A changed configuration is reloaded through frpc's admin API inside the sandbox.
sed 's/"version":3/"version":4/; s/"remote_port":6022/"remote_port":6023/' "$scratch/sample.json" >"$scratch/v4.json"
nsenter --net="/proc/$leader/ns/net" curl -fsS -o /dev/null -X POST --data-binary "@$scratch/v4.json" \
  "http://127.0.0.1:$mock_port/_control/publish" || fail "publishing configuration 4"
end=$((SECONDS + 30))
until status_ok && grep -q '配置版本: 4' "$scratch/status"; do
  [ "$SECONDS" -lt "$end" ] || { cat "$scratch/status"; fail "configuration 4 not applied"; }
  sleep 0.5
done
grep -q '远程端口 6023' "$scratch/status" || { cat "$scratch/status"; fail "configuration 4 shows no remote port 6023"; }
echo "ok: setup as root through the panel; frpc sandboxed as zarn-client; versions 3 and 4 applied ($(elapsed))"
# The stand-in frpc is C++; the real one is a Go program. Where Go is at hand, a
# small Go program (a goroutine serving HTTP on loopback, a request to it) runs
# in the container under the unit's own sandbox lines, as the unit's user.
if command -v go >/dev/null; then
  mkdir -p "$scratch/goprobe"
  printf '%s\n' 'package main' 'import ("fmt"; "io"; "net"; "net/http"; "os"; "runtime")' \
    'func main() {' \
    '  ln, err := net.Listen("tcp", "127.0.0.1:0")' \
    '  if err != nil { fmt.Println("listen:", err); os.Exit(1) }' \
    '  go http.Serve(ln, http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) { io.WriteString(w, "pong") }))' \
    '  resp, err := http.Get("http://" + ln.Addr().String() + "/")' \
    '  if err != nil { fmt.Println("get:", err); os.Exit(1) }' \
    '  body, _ := io.ReadAll(resp.Body)' \
    '  fmt.Println(runtime.Version(), string(body))' \
    '}' >"$scratch/goprobe/main.go"
  (cd "$scratch/goprobe" && CGO_ENABLED=0 GOFLAGS=-mod=mod GOCACHE="$scratch/gocache" GOPATH="$scratch/gopath" \
    go build -o "$root/usr/local/lib/fake-frpc/goprobe" main.go) || fail "building the Go probe"
  sandbox=()
  while IFS= read -r line; do sandbox+=(-p "$line"); done < <(sed -n '/^NoNewPrivileges=/,/^$/p' "$unit" | grep '^[A-Za-z]*=')
  [ "${#sandbox[@]}" -gt 20 ] || fail "the unit's sandbox lines were not found"
  probe=$(booted systemd-run --wait --pipe --quiet -p User=zarn-client -p Group=zarn-client \
    -p StateDirectory=zarn-client "${sandbox[@]}" /usr/local/lib/fake-frpc/goprobe 2>&1) \
    || { echo "$probe"; fail "a Go program does not run under the unit's sandbox"; }
  grep -q ' pong$' <<<"$probe" || { echo "$probe"; fail "the Go probe printed no pong"; }
  echo "ok: a Go program ($probe) runs under the unit's sandbox ($(elapsed))"
else
  echo "note: no Go on this host; a Go program under the unit's sandbox was not tried"
fi
booted systemctl stop zarn-client.service
result=$(booted systemctl show -p Result --value zarn-client.service)
if [ "$result" != success ]; then
  booted journalctl -u zarn-client --no-pager | tail -20
  fail "the unit stopped with result $result"
fi
kill "$mock_pid" 2>/dev/null || true
wait "$mock_pid" 2>/dev/null || true
mock_pid=
booted systemctl poweroff >/dev/null 2>&1 || true
for _ in $(seq 1 150); do
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.2
done
kill -KILL "$leader" "$nspawn_pid" 2>/dev/null || true
wait "$nspawn_pid" 2>/dev/null || true
nspawn_pid= leader=
mount -t proc proc "$root/proc"
rm -rf "$scratch"
echo "ok: the unit stopped with result success ($(elapsed))"

inside dpkg -r zarn-client >/dev/null || fail "dpkg -r"
[ -f "$conf" ] || fail "dpkg -r removed the configuration"
[ ! -e "$root/usr/bin/zarn-client" ] || fail "dpkg -r left the program"
inside dpkg --purge zarn-client >/dev/null || fail "dpkg --purge"
[ ! -e "$root/var/lib/zarn-client" ] || fail "dpkg --purge left /var/lib/zarn-client"
echo "ok: dpkg -r keeps /var/lib/zarn-client, --purge removes it"
echo "RESULT: passed in $(elapsed)"

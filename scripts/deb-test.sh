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
#    user, panel_group = "zarn-client"), the panel answers /healthz, serves
#    root and members of zarn-client and refuses another user, SIGTERM ends it
#    with exit code 0;
# 5. dpkg -r keeps /var/lib/zarn-client, dpkg --purge removes it.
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
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  [ -n "$client_pid" ] && kill -KILL "$client_pid" 2>/dev/null || true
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
grep -qx 'panel_group = "zarn-client"' "$conf" || fail "the configuration has no panel_group = \"zarn-client\""
# The panel serves root and the members of zarn-client; another user only
# until an administrator adds them to the group (uid 65534 is nobody here and
# in the root).
status() { netns "$@" curl -s -m 5 -o /dev/null -w '%{http_code}' http://127.0.0.1:7400/api/status; }
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
[ "$(status)" = 200 ] || fail "root's status read: $(status)"
[ "$(status "${as_nobody[@]}")" = 403 ] || fail "another user's status read: $(status "${as_nobody[@]}"), want 403"
inside usermod -aG zarn-client nobody || fail "usermod -aG zarn-client nobody"
[ "$(status "${as_nobody[@]}")" = 200 ] || fail "a member of zarn-client: $(status "${as_nobody[@]}"), want 200"
echo "ok: the panel serves root and the group zarn-client, refuses other users ($(elapsed))"
[ -s "$root/var/lib/zarn-client/data/zarn-client.log" ] || fail "no log in /var/lib/zarn-client/data"
kill -TERM "$client_pid"
rc=0
wait "$client_pid" || rc=$?
client_pid=
[ "$rc" = 0 ] || { cat "$log"; fail "exit code $rc after SIGTERM"; }
echo "ok: configuration created (0600, zarn-client), panel answered, exit code 0 after SIGTERM ($(elapsed))"

inside dpkg -r zarn-client >/dev/null || fail "dpkg -r"
[ -f "$conf" ] || fail "dpkg -r removed the configuration"
[ ! -e "$root/usr/bin/zarn-client" ] || fail "dpkg -r left the program"
inside dpkg --purge zarn-client >/dev/null || fail "dpkg --purge"
[ ! -e "$root/var/lib/zarn-client" ] || fail "dpkg --purge left /var/lib/zarn-client"
echo "ok: dpkg -r keeps /var/lib/zarn-client, --purge removes it"
echo "RESULT: passed in $(elapsed)"

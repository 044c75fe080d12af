#!/usr/bin/env bash
# Does what a new user does on a fresh Debian 12 machine, in a throw-away root:
# a minimal bookworm (debootstrap --variant=minbase), a clean clone of the current
# commit in it, then, as root inside, `./dev test` and `./dev run` (until the panel
# answers http://127.0.0.1:7400/healthz, then Ctrl+C). Prints each step's result
# and the wall time. Needs root and the Debian mirror; takes 15 minutes or more.
#   scripts/fresh-root.sh [--keep]    (--keep leaves the root folder for a look inside)
# Environment: ZARN_MIRROR (default http://deb.debian.org/debian),
#              ZARN_ROOT_PARENT (default /var/tmp).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
keep=0
[ "${1:-}" = --keep ] && keep=1
[ "$(id -u)" = 0 ] || { echo "fresh-root.sh: run as root (debootstrap, chroot, mount)" >&2; exit 2; }

# All mounts live in a private mount namespace: they never show on the host and vanish
# with this script even if it is killed outright; the trap below unmounts them in order.
if [ -z "${ZARN_FRESH_NS:-}" ]; then
  exec env ZARN_FRESH_NS=1 unshare --mount --propagation private "$0" "$@"
fi

mirror=${ZARN_MIRROR:-http://deb.debian.org/debian}
commit=$(git -C "$repo" rev-parse HEAD)
[ -z "$(git -C "$repo" status --porcelain --untracked-files=no)" ] ||
  echo "note: uncommitted changes in $repo are not tested; the root gets commit $commit"
start=$(date +%s)
elapsed() { local s=$(( $(date +%s) - start )); printf '%dm%02ds' $((s / 60)) $((s % 60)); }

command -v debootstrap >/dev/null || {
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 debootstrap >/dev/null
}

root=$(mktemp -d "${ZARN_ROOT_PARENT:-/var/tmp}/zarn-fresh-XXXXXX")
log=$root.log
: >"$log"
client_pid=
mounted=()
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [ -n "$client_pid" ] && kill -0 "$client_pid" 2>/dev/null; then kill -KILL "$client_pid" 2>/dev/null || true; fi
  # Whatever still runs inside the root was started here (a package's daemon, a test left behind).
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -KILL "${p#/proc/}" 2>/dev/null || true
  done
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R "${mounted[$i]}" 2>/dev/null || umount -R -l "${mounted[$i]}" 2>/dev/null || true
  done
  if grep -q " $root/" /proc/self/mountinfo; then
    echo "still mounted under $root; left in place" >&2
  elif [ "$keep" = 1 ]; then
    echo "root kept: $root"
  else
    rm -rf --one-file-system "$root"
  fi
  echo "log: $log"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() {  # name, command...: runs it with its output in the log, prints the result and the time
  local name=$1; shift
  local t0=$(date +%s) rc=0
  echo "== $name" >>"$log"
  "$@" >>"$log" 2>&1 || rc=$?
  printf '%-28s %s in %ds (total %s)\n' "$name" "$([ $rc = 0 ] && echo ok || echo "FAILED ($rc)")" \
    $(( $(date +%s) - t0 )) "$(elapsed)"
  return $rc
}

echo "root: $root   commit: $commit"
step "debootstrap minbase" debootstrap --variant=minbase bookworm "$root" "$mirror"

# What a Debian 12 installation lists besides the main suite: its updates and security fixes.
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb ${mirror%/debian}/debian-security bookworm-security main
EOF
# No package may start a daemon in here (it would run on the host's network).
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 0755 "$root/usr/sbin/policy-rc.d"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# npm trusts what the host trusts (the host may reach the registry through its own CA).
mkdir -p "$root/usr/local/share/ca-certificates"
cp /etc/ssl/certs/ca-certificates.crt "$root/usr/local/share/ca-certificates/host-bundle.crt"
step "clone" bash -c 'git clone -q --no-local "$1" "$2" && git -C "$2" checkout -q --detach "$3"' _ \
  "$repo" "$root/root/zarn-client" "$commit"

mount -t proc proc "$root/proc"; mounted+=("$root/proc")
mount --rbind /sys "$root/sys"; mounted+=("$root/sys")
mount --rbind /dev "$root/dev"; mounted+=("$root/dev")
mount -t tmpfs tmpfs "$root/tmp"; mounted+=("$root/tmp")

# Commands run as root in the clone, with a login-like environment.
inside=(chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
        NODE_EXTRA_CA_CERTS=/usr/local/share/ca-certificates/host-bundle.crt /bin/bash -c)

test_rc=0
step "./dev test" "${inside[@]}" 'cd /root/zarn-client && ./dev test' || test_rc=$?
grep -E "tests passed|tests failed out of|No tests were found" "$log" | tail -1 || true
grep -E "^\s+[0-9]+ - .*\((Failed|Timeout|Not Run|Subprocess|Exception)" "$log" || true

# ./dev run: the panel on its default port must answer, and Ctrl+C must end the program with 0.
run_rc=0
if curl -fs -m 2 http://127.0.0.1:7400/healthz >/dev/null 2>&1; then
  echo "./dev run                    SKIPPED: something on this machine already answers on 127.0.0.1:7400"
  run_rc=1
else
  run() {
    local t
    echo "== ./dev run"
    # chroot, env, bash and ./dev each exec the next: this PID becomes the client's.
    "${inside[@]}" 'cd /root/zarn-client && exec ./dev run' &
    client_pid=$!
    t=$(( $(date +%s) + 900 ))  # includes building the program without the tests
    until curl -fs -m 2 http://127.0.0.1:7400/healthz; do
      kill -0 "$client_pid" 2>/dev/null || { wait "$client_pid"; echo "./dev run ended early"; return 1; }
      [ "$(date +%s)" -lt "$t" ] || { echo "no answer on /healthz"; return 1; }
      sleep 1
    done
    echo
    kill -INT "$client_pid"
    t=$(( $(date +%s) + 30 ))
    while kill -0 "$client_pid" 2>/dev/null && [ "$(date +%s)" -lt "$t" ]; do sleep 0.2; done
    kill -0 "$client_pid" 2>/dev/null && { echo "still running 30 s after SIGINT"; return 1; }
    local rc=0
    wait "$client_pid" || rc=$?
    client_pid=
    echo "exit code after SIGINT: $rc"
    return $rc
  }
  step "./dev run (healthz, SIGINT)" run || run_rc=$?
fi

if [ $test_rc = 0 ] && [ $run_rc = 0 ]; then
  echo "RESULT: passed, wall time $(elapsed)"
else
  echo "RESULT: FAILED (./dev test: $test_rc, ./dev run: $run_rc), wall time $(elapsed)"
  exit 1
fi

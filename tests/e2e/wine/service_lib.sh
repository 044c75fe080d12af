# Shared by the Wine service tests. Source it after setting root, prefix,
# name (the service), dir (the test's folder, removed at the end) and
# fail_files (files shown when a check fails). It defines wine, winpath, fail,
# wait_for and last_state_is, and a cleanup at exit that stops and deletes
# the service, ends the watcher ($watch_pid) and removes $dir; a script with
# more to undo defines cleanup_more.
watch_pid=
wine() { "$root/scripts/windows/wine-run.sh" "$prefix" "$@"; }
winpath() { local p=${1//\//\\}; echo "Z:$p"; }
fail() {
  echo "FAIL: $*"
  local f
  for f in "${fail_files[@]}"; do
    [ -f "$f" ] && { echo "--- $f"; cat "$f"; }
  done
  exit 1
}
cleanup() {
  wine sc stop "$name" >/dev/null 2>&1 || true
  wine sc delete "$name" >/dev/null 2>&1 || true
  [ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null && wait "$watch_pid" 2>/dev/null || true
  if declare -F cleanup_more >/dev/null; then cleanup_more; fi
  rm -rf "$dir"
}
trap cleanup EXIT

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}
# Whether the watcher's latest record is state $1 with exit code $2.
last_state_is() { tail -n1 "$dir/watch.out" 2>/dev/null | grep -q "^state=$1 exit=$2 "; }

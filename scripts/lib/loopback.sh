# Shell helpers for the scripts that run the client with the test stand-ins on
# loopback (demo, benchmarks, browser test). Source it; needs bash.

# Whether something listens on 127.0.0.1:$1.
listening() { (exec 9<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A port nothing listens on, below the system's ephemeral range (32768 and up)
# so that no outgoing connection of another program holds it. With an argument,
# that port when it is free.
free_port() {
  local p=${1:-$((20000 + RANDOM % 12000))}
  while listening "$p"; do p=$((20000 + RANDOM % 12000)); done
  echo "$p"
}

# Starts the mock management server with the given flags, its files in folder
# $1, and sets mock_port. The mock ends when this shell's descriptor 3 closes
# (at the latest when the calling script ends).
start_mock() {  # folder, mock binary, flags...
  local dir=$1 bin=$2
  shift 2
  mkfifo "$dir/mock.stdin"
  "$bin" "$@" --exit-on-stdin-eof <"$dir/mock.stdin" >"$dir/mock.out" 2>"$dir/mock.err" &
  exec 3>"$dir/mock.stdin"
  for _ in $(seq 100); do [ -s "$dir/mock.out" ] && break; sleep 0.05; done
  mock_port=$(head -n1 "$dir/mock.out")
  [ -n "$mock_port" ] || { echo "the mock management server did not start:" >&2; cat "$dir/mock.err" >&2; return 1; }
}

# Fails with a message when one of the given files is not an executable.
need_executables() {
  local f
  for f in "$@"; do
    [ -x "$f" ] || { echo "missing $f: build first" >&2; return 1; }
  done
}

# The client a benchmark measures: ZARN_CLIENT_BIN when set, else the release
# build beside the given build folder when it has been made (`./dev release`),
# else the given build's own.
client_under_test() {  # build folder
  if [ -n "${ZARN_CLIENT_BIN:-}" ]; then
    echo "$ZARN_CLIENT_BIN"
  elif [ -x "$1/../build-release/zarn-client" ]; then
    (cd "$1/../build-release" && echo "$PWD/zarn-client")
  else
    echo "$1/zarn-client"
  fi
}

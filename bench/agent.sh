#!/usr/bin/env bash
# Prints how fast a published configuration reaches frpc, and what large answers cost.
# Usage: bench/agent.sh <build dir> [changes]
set -euo pipefail
build=${1:-build}
changes=${2:-200}
fifo=$(mktemp -u)
mkfifo "$fifo"
# The mock exits when its standard input closes, that is when this script ends.
exec 3> >("$build/tests/support/mock_server/mock_mgmt_server" --exit-on-stdin-eof --hold-ms 30000 >"$fifo")
read -r port <"$fifo"
rm -f "$fifo"
timeout 300 "$build/bench/agent/agent_bench" "http://127.0.0.1:$port" "$build/tests/support/fake_frpc/fake_frpc" "$changes"

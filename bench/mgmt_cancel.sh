#!/usr/bin/env bash
# Prints how fast a held configuration request is abandoned on stop.
# Usage: bench/mgmt_cancel.sh <build dir>
set -euo pipefail
build=${1:-build}
fifo=$(mktemp -u)
mkfifo "$fifo"
# The mock exits when its standard input closes, that is when this script ends.
exec 3> >("$build/tests/support/mock_server/mock_mgmt_server" --exit-on-stdin-eof --hold-ms 15000 >"$fifo")
read -r port <"$fifo"
rm -f "$fifo"
"$build/bench/mgmt_cancel/mgmt_cancel" "http://127.0.0.1:$port" 30

#!/usr/bin/env bash
# Prints how the first requests of many clients reach a management server that
# comes back after an outage, with a fixed and with a drawn pause after a failure.
# Usage: bench/retry_spread.sh <build dir> [clients] [outage ms]
set -euo pipefail
build=${1:-build}
timeout 150 "$build/bench/retry_spread/retry_spread" "$build/tests/support/mock_server/mock_mgmt_server" \
  "${2:-200}" "${3:-1000}"

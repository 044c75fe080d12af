#!/bin/sh
# bench/frpc_start.sh <build dir>: time from starting frpc to its admin API answering.
build=${1:-build}
exec "$build/bench/frpc_start/frpc_start_bench" "$build/tests/support/fake_frpc/fake_frpc" 15

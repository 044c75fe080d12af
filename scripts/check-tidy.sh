#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy's checks, warnings are errors) over the program's
# sources, using the compile commands of a build folder (default: build).
# clang 16 names C++23 "c++2b" and needs the __cpp_concepts fix CMakeLists.txt
# explains; the extra arguments give it both.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
[ -f "$dir/compile_commands.json" ] || { echo "check-tidy: no $dir/compile_commands.json (configure first)" >&2; exit 2; }
exec run-clang-tidy-16 -p "$dir" -j "$(nproc)" -quiet \
  -extra-arg=-std=c++2b -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L \
  -extra-arg=-Wno-unknown-warning-option "$PWD/src/.*\\.cpp\$"

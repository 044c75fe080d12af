#!/bin/sh
# check.sh <repo> — MinGW syntax check of every src/**/*_windows.cpp.
# Exit 77 (reported by ctest as skipped) only when the compiler is absent.
src="$1/src"
cxx=x86_64-w64-mingw32-g++-posix
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "SKIPPED: $cxx not found (scripts/deps.sh installs g++-mingw-w64-x86-64-posix)"
  exit 77
fi
files=$(find "$src" -name '*_windows.cpp' | sort)
[ -n "$files" ] || { echo "no *_windows.cpp files under $src"; exit 1; }
failed=0
for f in $files; do
  if "$cxx" -std=c++23 -fsyntax-only -Wall -Wextra -I "$src" "$f"; then
    echo "ok      ${f#$1/}"
  else
    echo "FAILED  ${f#$1/}"
    failed=1
  fi
done
exit $failed

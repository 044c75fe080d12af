#!/usr/bin/env bash
# Writes the release archive of a Windows build:
#   scripts/windows/package.sh <build dir>
#   -> <build dir>/zarn-client-<version>-windows-x64.zip (stripped exe, README-windows.txt)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "$1")
version=$(sed -n 's/.*kVersion = "\(.*\)".*/\1/p' "$root/src/version.hpp")
[ -n "$version" ] || { echo "no version in src/version.hpp" >&2; exit 1; }
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
x86_64-w64-mingw32-strip -o "$stage/zarn-client.exe" "$build/zarn-client.exe"
# Notepad and friends expect CRLF line ends.
sed 's/$/\r/' "$root/packaging/windows/README-windows.txt" >"$stage/README-windows.txt"
out="$build/zarn-client-$version-windows-x64.zip"
rm -f "$out"
(cd "$stage" && zip -q -X "$out" zarn-client.exe README-windows.txt)
echo "$out"

#!/bin/sh
# check_extract.sh <wine wrapper> <carrying exe> <carried file> <work dir>
# "extract" in a fresh folder writes data/bin/frpc.exe byte for byte, prints
# its path and exits 0; the written file runs; a second extract leaves it as is.
set -eu
wine=$1 exe=$2 carried=$3 dir=$4
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
out=$("$wine" "$exe" extract) || { echo "extract failed: $out"; exit 1; }
case $out in
  *frpc.exe*) ;;
  *) echo "extract printed no frpc.exe path: $out"; exit 1 ;;
esac
cmp "$carried" data/bin/frpc.exe
version=$("$wine" data/bin/frpc.exe -v)
[ "$(printf '%s' "$version" | tr -d '\r')" = 0.70.1 ] || { echo "the written frpc printed: $version"; exit 1; }
before=$(stat -c %Y.%s data/bin/frpc.exe)
sleep 1
"$wine" "$exe" extract >/dev/null
[ "$(stat -c %Y.%s data/bin/frpc.exe)" = "$before" ] || { echo "an unchanged file was written again"; exit 1; }
echo "ok: $out"

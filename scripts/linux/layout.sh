#!/usr/bin/env bash
# Writes the release build's function order: every function of the program
# (its own code and the libraries linked in) that runs in the training run
# (scripts/linux/train.sh), found with valgrind's callgrind, one symbol a line,
# sorted. The linker puts these first in .text (lld --symbol-ordering-file), so
# the code that runs from start-up through idle sits in a few hundred adjacent
# pages instead of being spread over the whole 4 MB: the kernel maps code in
# 64 KB windows around each page touched, and every window stays resident.
#   scripts/linux/layout.sh <zarn-client> <test build dir> <order file>
# The order file is replaced only when the run succeeded.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
client=$(realpath "${1:?zarn-client}")
build=${2:?test build dir}
out=${3:?order file}
command -v valgrind >/dev/null || { echo "layout: valgrind is missing (apt-get install valgrind)" >&2; exit 1; }
tmp=$(mktemp -d /tmp/zarn-layout-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
# The training starts the client from a folder of its own: the profile is named outright.
"$here/train.sh" "$client" "$build" valgrind -q --tool=callgrind --dump-instr=no --demangle=no \
  --callgrind-out-file="$tmp/callgrind.out"
# callgrind's file names each object (ob=) and function (fn=) once in full and
# then by number: "fn=(12) name", later "fn=(12)". A function that ran has a
# fn= block of its own; callgrind marks recursion levels with a 'N suffix.
awk -v bin="$client" '
  function ref(tab, s,   id) {
    if (match(s, /^\([0-9]+\)/)) {
      id = substr(s, 2, RLENGTH - 2)
      if (length(s) > RLENGTH) tab[id] = substr(s, RLENGTH + 2)
      return tab[id]
    }
    return s
  }
  /^ob=/ { ob = ref(obs, substr($0, 4)); next }
  /^cob=/ { ref(obs, substr($0, 5)); next }
  /^fn=/ { f = ref(fns, substr($0, 4)); if (ob == bin) ran[f] = 1; next }
  /^cfn=/ { ref(fns, substr($0, 5)); next }
  END {
    for (f in ran) {
      sub(/'\''[0-9]+$/, "", f)
      if (f != "" && f !~ /^0x[0-9a-f]+$/) print f
    }
  }' "$tmp/callgrind.out" | LC_ALL=C sort -u >"$tmp/order.txt"
n=$(wc -l <"$tmp/order.txt")
[ "$n" -ge 100 ] || { echo "layout: only $n functions of $client ran in the training run" >&2; exit 1; }
mv "$tmp/order.txt" "$out"
echo "layout: $n functions ran in the training run: $out" >&2

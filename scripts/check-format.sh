#!/usr/bin/env bash
# Fails when a C++ file of ours differs from what clang-format makes of it
# (.clang-format). With --fix, rewrites the files instead.
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=${CLANG_FORMAT:-clang-format-16}
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' | grep -v '^tests/e2e/browser/node_modules/')
if [ "${1:-}" = --fix ]; then
  "$fmt" -i "${files[@]}"
  exit 0
fi
bad=0
for f in "${files[@]}"; do
  if ! "$fmt" --dry-run -Werror "$f" 2>/dev/null; then
    echo "check-format: $f is not formatted (scripts/check-format.sh --fix)" >&2
    bad=1
  fi
done
((bad == 0)) && echo "check-format: ${#files[@]} files formatted"
exit $bad

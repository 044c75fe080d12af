#!/usr/bin/env bash
# Fails when a file under src/ includes a folder its own folder may not use.
# The table is the layering ARCHITECTURE.md describes; each folder may also
# include itself. An entry "folder/file.hpp" allows that header only.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [core]=""
  [platform]="core"
  [runtime]="core platform"
  [net]="core runtime"
  [config]="core platform runtime"
  [protocol]="core"
  [frpc]="core platform runtime net protocol"
  [agent]="core platform runtime net config protocol frpc"
  [panel]="core platform runtime config agent/control.hpp agent/snapshot.hpp agent/metrics.hpp agent/state.hpp"
  [diag]="core platform runtime net config protocol frpc agent panel/json.hpp"
  [bundled]="core platform runtime config"
  [service]="core platform runtime"
  [app]="core platform runtime net config protocol frpc agent diag panel bundled service"
)

status=0
for dir in src/*/; do
  folder=$(basename "$dir")
  if [[ -z ${allowed[$folder]+set} ]]; then
    echo "check-layers: src/$folder/ is not in the table (scripts/check-layers.sh)" >&2
    status=1
    continue
  fi
  while IFS=: read -r file line text; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1/' <<<"$text")
    used=${target%%/*}
    [[ $target == */* && -d src/$used && $used != "$folder" ]] || continue
    ok=0
    for entry in ${allowed[$folder]}; do
      if [[ $entry == "$used" || $entry == "$target" ]]; then ok=1; break; fi
    done
    if ((ok == 0)); then
      echo "$file:$line: src/$folder/ may not include \"$target\"" >&2
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$dir" || true)
done
((status == 0)) && echo "check-layers: every include follows the layering"
exit $status

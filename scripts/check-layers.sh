#!/usr/bin/env bash
# Fails when a file under src/ includes a folder its own folder may not use,
# or when ARCHITECTURE.md says otherwise than the table below.
# The table is the one statement of the layering; each folder may also
# include itself. An entry "folder/file.hpp" allows that header only.
# ARCHITECTURE.md has one paragraph per src/ folder ("- `src/<folder>/` — ..."),
# and its sentence "Uses `a/`, `b/file.hpp` ..." names exactly the folder's
# entries (text in parentheses is commentary; "Uses nothing else of ours." is
# an empty entry, "Uses everything above." every folder described before it).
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

# The table against ARCHITECTURE.md's "Uses" sentences.
table=$(for folder in "${!allowed[@]}"; do printf '%s=%s\n' "$folder" "${allowed[$folder]}"; done)
folders=$(for dir in src/*/; do basename "$dir"; done)
python3 - "$table" "$folders" ARCHITECTURE.md <<'PY' || status=1
import re
import sys

table = {}
for row in sys.argv[1].splitlines():
    folder, _, entries = row.partition("=")
    table[folder] = set(entries.split())
folders = sys.argv[2].split()
doc_path = sys.argv[3]
lines = open(doc_path, encoding="utf-8").read().split("\n")

# The folder paragraphs: a list item "- `src/<folder>/` ..." and its indented lines.
paragraphs = []  # (folder, first line number, text)
i = 0
while i < len(lines):
    m = re.match(r"- `src/([a-z_]+)/`", lines[i])
    if m:
        start, text = i + 1, [lines[i][2:]]
        i += 1
        while i < len(lines) and lines[i].startswith("  ") and not lines[i].lstrip().startswith("- "):
            text.append(lines[i].strip())
            i += 1
        paragraphs.append((m.group(1), start, " ".join(text)))
        continue
    i += 1


def uses_sentences(text):
    """Each sentence that begins with "Uses ", up to its full stop (dots inside `...` do not end it)."""
    found = []
    for m in re.finditer(r"(?:^|(?<=[.)] ))Uses ", text):
        j, quoted = m.end(), False
        while j < len(text):
            c = text[j]
            if c == "`":
                quoted = not quoted
            elif c == "." and not quoted and (j + 1 == len(text) or text[j + 1] == " "):
                break
            j += 1
        found.append(text[m.start():j + 1])
    return found


def without_parentheses(s):
    out, depth = [], 0
    for c in s:
        if c == "(":
            depth += 1
        elif c == ")":
            depth = max(0, depth - 1)
        elif depth == 0:
            out.append(c)
    return "".join(out)


def entries_of(sentence, before):
    body = without_parentheses(sentence)
    if re.fullmatch(r"Uses nothing else of ours\.", body.strip()):
        return set()
    if re.fullmatch(r"Uses everything above\.", body.strip()):
        return set(before)
    got = set()
    for token in re.findall(r"`([^`]+)`", body):
        if re.fullmatch(r"[a-z_]+/", token):
            got.add(token[:-1])
        elif re.fullmatch(r"[a-z_]+/[A-Za-z0-9_.]+\.hpp", token):
            got.add(token)
    return got


def listed(entries):
    return ", ".join(f"`{e}/`" if "/" not in e else f"`{e}`" for e in sorted(entries)) or "nothing"


bad = 0
seen = []
for folder, line, text in paragraphs:
    where = f"{doc_path}:{line}: src/{folder}/"
    if folder in seen:
        print(f"{where}: a second paragraph for this folder", file=sys.stderr)
        bad = 1
        continue
    if folder not in table:
        print(f"{where}: no such folder in scripts/check-layers.sh's table", file=sys.stderr)
        bad = 1
        seen.append(folder)
        continue
    sentences = uses_sentences(text)
    if len(sentences) != 1:
        print(f"{where}: needs one sentence \"Uses ...\" naming what it may include, found {len(sentences)}"
              f" (the table allows {listed(table[folder])})", file=sys.stderr)
        bad = 1
    else:
        doc = entries_of(sentences[0], seen)
        want = table[folder]
        if doc != want:
            parts = []
            if want - doc:
                parts.append(f"add {listed(want - doc)}")
            if doc - want:
                parts.append(f"remove {listed(doc - want)}")
            print(f"{where}: \"Uses\" lists {listed(doc)} but scripts/check-layers.sh allows {listed(want)}: "
                  f"{' and '.join(parts)} (in the doc, or change the table)", file=sys.stderr)
            bad = 1
    seen.append(folder)
for folder in folders:
    if folder not in seen:
        print(f"{doc_path}: src/{folder}/ has no paragraph (\"- `src/{folder}/` — ... Uses ...\")", file=sys.stderr)
        bad = 1
sys.exit(bad)
PY

((status == 0)) && echo "check-layers: every include follows the layering, and ARCHITECTURE.md states the same table"
exit $status

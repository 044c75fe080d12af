#!/usr/bin/env bash
# The program's Chinese text on a Windows console and on a pipe, under Wine:
#   console.sh <wine wrapper> <zarn-client.exe> <unit_tests.exe>
# A headless Wine process has no console; under a terminal (script(1)) Wine
# gives it one, with code page 437 unless the locale says otherwise. Checked:
# 1. the unit tests of the console output (ConsoleOutput.*) run with a console,
#    none skipped;
# 2. zarn-client's error for a configuration it cannot read, on a pipe: the
#    UTF-8 bytes, LF only; on the console: the same text on the terminal, which
#    bytes written as they are (code page 437) would garble.
# How a real Windows console renders it (font, code page 936) only Windows shows.
set -euo pipefail
wine=$1 client=$(realpath "$2") tests=$(realpath "$3")
dir=$(mktemp -d /tmp/zarn-wine-console-XXXXXX)
trap 'rm -rf "$dir"' EXIT
fail() {
  echo "FAIL: $*"
  # The terminal's copies hold cursor movements between the characters.
  for f in "$dir"/pipe*.txt "$dir"/*.xml; do [ -f "$f" ] && { echo "--- $f"; cat -v "$f"; }; done
  exit 1
}
# Runs a command under a terminal; its exit code is script's.
on_terminal() { script -qec "$*" /dev/null </dev/null; }

echo "== the console unit tests under a terminal"
rc=0
on_terminal "$wine" "$tests" '--gtest_filter=ConsoleOutput.*' "--gtest_output=xml:Z:$dir/unit.xml" \
  >"$dir/unit.txt" 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "unit tests exit code $rc"
grep -q 'name="ConsoleGetsUtf16Characters"[^>]*result="completed"' "$dir/unit.xml" ||
  fail "the console case did not run"
! grep -q 'result="skipped"' "$dir/unit.xml" || fail "a case was skipped"
echo "ok: ConsoleOutput.* ran with a console"

echo "== the program's text on a pipe and on the console"
printf 'panel_port = "abc"\n' >"$dir/bad.toml"
want='解析配置文件失败: "panel_port" must be an integer'
rc=0
(cd "$dir" && "$wine" "$client" -c bad.toml >"$dir/pipe.txt" 2>"$dir/pipe-err.txt") || rc=$?
[ "$rc" = 1 ] || fail "pipe: exit code $rc, want 1"
[[ "$(head -n1 "$dir/pipe.txt")" == "$want"* ]] || fail "pipe: not the UTF-8 text"
grep -q $'\r' "$dir/pipe.txt" && fail "pipe: CR in the output"
rc=0
(cd "$dir" && on_terminal "$wine" "$client" -c bad.toml >"$dir/tty.txt" 2>&1) || rc=$?
[ "$rc" = 1 ] || fail "console: exit code $rc, want 1"
grep -qF "$want" "$dir/tty.txt" || fail "console: the text is not on the terminal as written"
echo "ok: the same UTF-8 text on a pipe and through the console"

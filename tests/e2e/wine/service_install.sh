#!/usr/bin/env bash
# `zarn-client service install|uninstall` against Wine's service manager, in a
# Wine prefix of its own:
#   service_install.sh <zarn-client.exe> <service_watch.exe> <service_config.exe> <prefix dir>
# The exe is copied into a folder with spaces ("Program Files/zarn client"),
# and the configuration named by -c lies in another one, so the registered
# command line works only when both paths are quoted.
# 1. install with a missing configuration file: it is created, with
#    open_browser = false; the manager holds an automatic, own-process service
#    with the quoted command line, the description and the restart actions
#    (read with service_config.exe: Wine's sc.exe has no qc or qfailure); the
#    event log source is registered; a second install is refused.
# 2. sc start: the service runs from that command line (its panel answers on
#    the port the file names, its log lands beside the file); its start and
#    stop reach the event log (Wine keeps no log: its debug channel eventlog
#    shows the records' text).
# 3. uninstall while it runs: stopped (exit code 0) and removed; install meanwhile
#    is refused while a handle keeps it marked for deletion; a second uninstall
#    says it is not installed; the event log source is gone.
# 4. install without -c: %ProgramData%\zarn-client\zarn-client.toml is
#    registered, an existing file there with open_browser = true gets false;
#    the service starts by itself when the service manager starts (Wine's does
#    so for the first Wine process), and uninstall stops it.
# 5. a service whose configuration cannot be read: the reason reaches the
#    event log.
set -euo pipefail
client_src=$(realpath "$1") watch_exe=$(realpath "$2") config_exe=$(realpath "$3")
prefix=$(realpath -m "$4")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
source "$root/scripts/lib/loopback.sh"

name=zarn-client
dir=$(mktemp -d /tmp/zarn-wine-install-XXXXXX)
app="$dir/Program Files/zarn client"
conf_dir="$dir/conf dir"
fail_files=("$dir/out" "$dir/watch.out" "$dir/watch.err" "$conf_dir/data/zarn-client.log")
source "$here/service_lib.sh"

# Runs the client's service command; its exit code in $rc, its output (without CRs) in $dir/out.
client() { rc=0; wine "$app/zarn-client.exe" service "$@" >"$dir/out" 2>&1 || rc=$?; sed -i 's/\r$//' "$dir/out"; }
expect() {  # exit code, text the output must hold
  [ "$rc" = "$1" ] || fail "exit code $rc, want $1"
  grep -qF -- "$2" "$dir/out" || fail "output lacks: $2"
}
field() { tr -d '\r' <"$dir/config" | sed -n "s/^$1=//p"; }
gone() { ! wine sc query "$name" >/dev/null 2>&1; }
event_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\zarn-client'
# The text of an event record as Wine's debug channel prints it: L"..." with \xxxx and \" escapes.
wine_text() {
  python3 -c 'import sys; print("".join("\\\"" if c == "\"" else c if c.isascii() else "\\%04x" % ord(c) for c in sys.argv[1]))' "$1"
}
state_dir="$prefix/drive_c/ProgramData/zarn-client"
cleanup_more() { rm -rf "$state_dir"; }
# The first Wine process starts the service manager, which gets its standard
# error: nothing else may run before the watcher has got that far, which the
# event log service (started with the manager) shows on the channel.
watch_started() {
  wait_for 30 grep -q "starting Event Log Service" "$dir/watch.err" || fail "the service manager did not start"
}

mkdir -p "$app" "$conf_dir"
cp "$client_src" "$app/zarn-client.exe"
conf="$conf_dir/zarn-client.toml"

wine sc delete "$name" >/dev/null 2>&1 || true  # left by an interrupted earlier run
rm -rf "$state_dir"
# Wine keeps no event log but prints each record's text on its debug channel
# eventlog. A service gets the system environment of the registry, not ours:
# the channel is switched on there, and the Wine server restarted, so that the
# service manager starts anew with the watcher below, whose standard error the
# services then share.
wine reg add 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v WINEDEBUG \
  /d '-all,trace+eventlog,warn+eventlog,err+eventlog' /f >/dev/null 2>&1
WINEPREFIX=$prefix wineserver -w
# An ordinary Wine process for the whole test: Wine's service manager ends
# every service when the last one exits. It also records the state changes.
"$root/scripts/windows/wine-run.sh" "$prefix" "$watch_exe" "$name" 170 >"$dir/watch.out" 2>"$dir/watch.err" &
watch_pid=$!
watch_started

echo "== install with a missing configuration file"
client install -c "$(winpath "$conf")"
expect 0 "已安装服务 zarn-client"
expect 0 "已按默认值创建配置文件"
[ -f "$conf" ] || fail "the configuration file was not created"
grep -qx 'open_browser = false' "$conf" || fail "the created file does not say open_browser = false"
wine "$config_exe" "$name" >"$dir/config" 2>&1 || { cat "$dir/config"; fail "service_config"; }
want_binary="\"$(winpath "$app/zarn-client.exe")\" -c \"$(winpath "$conf")\""
[ "$(field binary)" = "$want_binary" ] || fail "binary path: $(field binary), want $want_binary"
grep -qF "启动命令: $want_binary" "$dir/out" || fail "install does not print the command line"
[ "$(field type)" = 16 ] || fail "type $(field type), want 16 (own process)"
[ "$(field start)" = 2 ] || fail "start type $(field start), want 2 (automatic)"
[ "$(field error)" = 1 ] || fail "error control $(field error), want 1 (normal)"
[ "$(field account)" = LocalSystem ] || fail "account $(field account), want LocalSystem"
[ -n "$(field description)" ] || fail "no description"
if [ "$(field actions)" = unsupported ]; then
  # Wine 8 accepts failure actions but keeps and reports none: only Windows shows them.
  echo "SKIPPED: the restart actions (this service manager does not report them)"
else
  [ "$(field reset)" = 86400 ] || fail "failure count reset after $(field reset) s, want 86400"
  [ "$(field actions)" = "1/5000,1/5000,1/60000" ] || fail "failure actions $(field actions), want three restarts"
fi
# Wine's manager has no setting for restarts after a stop with an error code:
# then install must say that restarts follow crashes only.
case "$(field non_crash)" in
  1) ;;
  unsupported) grep -qF "仅在进程崩溃后重启" "$dir/out" || fail "install does not say restarts follow crashes only" ;;
  *) fail "failure actions do not apply to a stop with an error code: non_crash=$(field non_crash)" ;;
esac
wine reg query "$event_key" /v EventMessageFile 2>/dev/null | tr -d '\r' | grep -qF "$(winpath "$app/zarn-client.exe")" ||
  fail "the event log source does not name the program as its message file"
wine reg query "$event_key" /v TypesSupported 2>/dev/null | grep -q '0x7' || fail "event log source: TypesSupported"
echo "ok: $want_binary; actions $(field actions), after a stop with an error code: $(field non_crash); event source"

client install -c "$(winpath "$conf")"
expect 1 "安装服务失败: 服务 zarn-client 已存在"
echo "ok: a second install is refused"

echo "== the service runs from the registered command line"
panel_port=$(free_port)
sed -i "s/^panel_port = .*/panel_port = $panel_port/" "$conf"
grep -q "^panel_port = $panel_port\$" "$conf" || fail "panel_port not set in $conf"
wine sc start "$name" >/dev/null || fail "sc start"
wait_for 30 last_state_is 4 0 || fail "not running"
wait_for 15 curl -fs "http://127.0.0.1:$panel_port/healthz" -o /dev/null || fail "the panel does not answer"
# The relative data folder of the created file counts from the file's folder.
[ -s "$conf_dir/data/zarn-client.log" ] || fail "no log in $conf_dir/data"
started=$(wine_text "zarn-client 服务已启动")
wait_for 10 grep -qF "ReportEventW L\"$started" "$dir/watch.err" || fail "no start record for the event log"
echo "ok: running, panel on $panel_port, log in the configuration's folder, start record"

echo "== uninstall while running"
t0=$(date +%s%N)
client uninstall
expect 0 "已停止服务 zarn-client"
expect 0 "已卸载服务 zarn-client"
wait_for 5 last_state_is 1 0 || fail "not stopped with exit code 0"
wait_for 10 grep -qF "ReportEventW L\"$(wine_text "zarn-client 服务已停止")" "$dir/watch.err" ||
  fail "no stop record for the event log"
! wine reg query "$event_key" >/dev/null 2>&1 || fail "the event log source is still registered"
echo "ok: stopped and deleted ($((($(date +%s%N) - t0) / 1000000)) ms), stop record, event source removed"
# The watcher's handle keeps the deleted service until it closes.
client install -c "$(winpath "$conf")"
expect 1 "已标记为删除"
kill "$watch_pid" && wait "$watch_pid" 2>/dev/null || true
watch_pid=
wait_for 10 gone || fail "still there after uninstall"
client uninstall
expect 1 "卸载服务失败: 服务 zarn-client 未安装"
echo "ok: removed; install meanwhile and a second uninstall are refused"

echo "== install without -c: the machine's state folder; automatic start"
# Already there, as an operator might have written it: the service gets no browser.
mkdir -p "$state_dir"
printf 'panel_port = %s\nopen_browser = true\n' "$panel_port" >"$state_dir/zarn-client.toml"
rc=0
(cd "$conf_dir" && "$root/scripts/windows/wine-run.sh" "$prefix" "$app/zarn-client.exe" service install) \
  >"$dir/out" 2>&1 || rc=$?
sed -i 's/\r$//' "$dir/out"
expect 0 "已安装服务 zarn-client"
expect 0 "已在配置文件中设置 open_browser = false"
grep -qF "已按默认值创建配置文件" "$dir/out" && fail "the existing file was created again"
grep -qx 'open_browser = false' "$state_dir/zarn-client.toml" || fail "open_browser is not false in the state folder's file"
grep -qx "panel_port = $panel_port" "$state_dir/zarn-client.toml" || fail "the existing settings were not kept"
wine "$config_exe" "$name" >"$dir/config" 2>&1 || { cat "$dir/config"; fail "service_config"; }
want_binary="\"$(winpath "$app/zarn-client.exe")\" -c \"C:\\ProgramData\\zarn-client\\zarn-client.toml\""
[ "$(field binary)" = "$want_binary" ] || fail "binary path: $(field binary), want $want_binary"
# Wine's service manager starts the automatic services when it starts, as
# Windows does at boot: it does so again for the first Wine process after the
# last one (and with it the Wine server) has ended.
WINEPREFIX=$prefix wineserver -w
"$root/scripts/windows/wine-run.sh" "$prefix" "$watch_exe" "$name" 120 >"$dir/watch.out" 2>"$dir/watch.err" &
watch_pid=$!
wait_for 30 last_state_is 4 0 || fail "not started automatically"
wait_for 15 curl -fs "http://127.0.0.1:$panel_port/healthz" -o /dev/null || fail "the panel does not answer"
client uninstall
expect 0 "已停止服务 zarn-client"
expect 0 "已卸载服务 zarn-client"
kill "$watch_pid" && wait "$watch_pid" 2>/dev/null || true
watch_pid=
wait_for 10 gone || fail "still there after uninstall"
[ -s "$state_dir/data/zarn-client.log" ] || fail "no log in the state folder's data folder"
echo "ok: %ProgramData%\\zarn-client\\zarn-client.toml is registered; started with the service manager; uninstalled"

echo "== a service that cannot start: the reason in the event log"
WINEPREFIX=$prefix wineserver -w
"$root/scripts/windows/wine-run.sh" "$prefix" "$watch_exe" "$name" 60 >"$dir/watch.out" 2>"$dir/watch.err" &
watch_pid=$!
watch_started
client install -c "$(winpath "$conf")"
expect 0 "已安装服务 zarn-client"
printf 'panel_port = "abc"\n' >"$conf"  # broken after install, which would refuse it
wine sc start "$name" >/dev/null 2>&1 || true
wait_for 30 grep -qF "ReportEventW L\"$(wine_text 'zarn-client 服务启动失败: 解析配置文件失败: "panel_port" must be an integer')" \
  "$dir/watch.err" || fail "no failure record with the reason"
client uninstall
expect 0 "已卸载服务 zarn-client"
kill "$watch_pid" && wait "$watch_pid" 2>/dev/null || true
watch_pid=
wait_for 10 gone || fail "still there after uninstall"
echo "ok: the failure record names the reason"

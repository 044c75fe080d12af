#!/usr/bin/env bash
# The Windows installer under Wine, in a Wine prefix of its own:
#   msi.sh <build dir> <service_watch.exe> <service_config.exe> <mock_mgmt_server> <prefix dir>
# The MSI is built from the build (scripts/windows/msi.sh), once at its
# version and once one patch level higher for the upgrade.
# 1. msiexec /i /qn SERVER_URL CLIENT_ID CLIENT_KEY, with a configuration
#    already in %ProgramData%\zarn-client naming the panel's port: the program
#    is in Program Files\zarn-client; the service is registered (automatic,
#    the command line with the state folder's file) and running; its panel
#    answers with the given server and client ID, and the mock management
#    server accepted the key (one with spaces and separators); the
#    file says open_browser = false; the event log source is registered.
# 2. an upgrade (no properties): the configuration is kept, the service runs
#    the new program and authenticates with the kept key.
# 3. msiexec /x /qn: the service, the event log source and the program are
#    gone; %ProgramData%\zarn-client with the configuration stays.
# What Wine cannot show: the state folder's access rules (Wine keeps no
# security descriptors), MsiHiddenProperties (Wine's verbose log lists every
# property; checked here is that the package sets it), the restart actions.
set -euo pipefail
build=$(realpath "$1") watch_exe=$(realpath "$2") config_exe=$(realpath "$3") mock_bin=$4
prefix=$(realpath -m "$5")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
source "$root/scripts/lib/loopback.sh"

name=zarn-client
dir=$(mktemp -d /tmp/zarn-wine-msi-XXXXXX)
fail_files=("$dir/install.out" "$dir/config" "$dir/status.json")
source "$here/service_lib.sh"
state_dir="$prefix/drive_c/ProgramData/zarn-client"
program_dir="$prefix/drive_c/Program Files/zarn-client"
event_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\zarn-client'
field() { tr -d '\r' <"$dir/config" | sed -n "s/^$1=//p"; }
running() { wine sc query "$name" 2>/dev/null | grep -q 'STATE.*: 4'; }
gone() { ! wine sc query "$name" >/dev/null 2>&1; }
ms() { echo $((($(date +%s%N) - $1) / 1000000)); }
# Runs msiexec with the arguments; its exit code in $rc.
msiexec() { rc=0; wine msiexec "$@" >"$dir/install.out" 2>&1 || rc=$?; }
status_has() { curl -fs "http://127.0.0.1:$panel_port/api/status" -o "$dir/status.json" && grep -qF "$1" "$dir/status.json"; }
# Configuration requests at the mock: a client asks for its configuration only
# with the token of an accepted key.
# (The old service, until it stops, keeps asking with its token: a new
# authentication is the new process.)
mock_count() { curl -fs "http://127.0.0.1:$mock_port/_control/state" | sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p"; }
config_requests() { mock_count config_requests; }
more_than() { [ "$(mock_count "$1")" -gt "$2" ]; }
more_config_requests_than() { more_than config_requests "$1"; }

# A clean machine: an earlier run's installation goes with the prefix.
WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
rm -rf "$prefix"

version=$(cat "$build/version.txt")
IFS=. read -r major minor patch <<<"$version"
next="$major.$minor.$((patch + 1))"
ZARN_MSI_OUT="$dir/zarn-client-$version-x64.msi" "$root/scripts/windows/msi.sh" "$build" >/dev/null 2>"$dir/msi.err" ||
  { cat "$dir/msi.err"; fail "msi.sh"; }
ZARN_MSI_VERSION=$next ZARN_MSI_OUT="$dir/zarn-client-$next-x64.msi" "$root/scripts/windows/msi.sh" "$build" \
  >/dev/null 2>"$dir/msi.err" || { cat "$dir/msi.err"; fail "msi.sh $next"; }
msi="$dir/zarn-client-$version-x64.msi"
echo "MSI: $(stat -c %s "$msi") bytes ($(basename "$msi"))"
# The key and the action carrying it are marked to stay out of a Windows log.
msiinfo export "$msi" Property | tr -d '\r' | grep -qx $'MsiHiddenProperties\tCLIENT_KEY;ConfigureClient' ||
  fail "MsiHiddenProperties does not name CLIENT_KEY and ConfigureClient"
type=$(msiinfo export "$msi" CustomAction | tr -d '\r' | awk -F'\t' '$1 == "ConfigureClient" { print $2 }')
(((type & 0x2000) != 0)) || fail "ConfigureClient does not hide its data (type $type)"
msiinfo export "$msi" Property | tr -d '\r' | grep -q $'^SecureCustomProperties\t.*SERVER_URL;CLIENT_ID;CLIENT_KEY' ||
  fail "the public properties are not secure"

# msiexec reads a quote in a value only doubled, which Wine's command line
# cannot pass: the key has spaces, separators, digits and colons (the form of
# the action's data) and a non-ASCII part.
key='k3y with spaces; & 5:0:separators 密钥'
start_mock "$dir" "$mock_bin" --client-id fleet-01 --client-key "$key" --hold-ms 2000
panel_port=$(free_port)
"$root/scripts/windows/wine-run.sh" "$prefix" cmd /c exit 0 >/dev/null 2>&1  # the prefix, made once
mkdir -p "$state_dir"
printf 'panel_port = %s\n' "$panel_port" >"$state_dir/zarn-client.toml"
# Keeps Wine's service manager alive (it ends the services with the last
# Wine process). It watches another name: a handle to ours would keep the
# service marked for deletion after an uninstall.
"$root/scripts/windows/wine-run.sh" "$prefix" "$watch_exe" keep-alive 170 >/dev/null 2>&1 &
watch_pid=$!

echo "== install with the connection settings"
t0=$(date +%s%N)
msiexec /i "$(winpath "$msi")" /qn SERVER_URL="http://127.0.0.1:$mock_port/" CLIENT_ID=fleet-01 CLIENT_KEY="$key"
took=$(ms "$t0")
[ "$rc" = 0 ] || fail "msiexec /i: exit code $rc"
[ -f "$program_dir/zarn-client.exe" ] || fail "no zarn-client.exe in Program Files\\zarn-client"
wine "$config_exe" "$name" >"$dir/config" 2>&1 || fail "service_config"
want='"C:\Program Files\zarn-client\zarn-client.exe" -c "C:\ProgramData\zarn-client\zarn-client.toml"'
[ "$(field binary)" = "$want" ] || fail "binary path: $(field binary), want $want"
[ "$(field start)" = 2 ] || fail "start type $(field start), want 2 (automatic)"
wait_for 30 running || fail "the service does not run"
wait_for 30 status_has "\"server_url\":\"http://127.0.0.1:$mock_port\"" || fail "the panel does not show the server URL"
status_has '"client_id":"fleet-01"' || fail "the panel does not show the client ID"
wait_for 30 more_config_requests_than 0 || fail "the mock did not accept the key"
grep -qx 'open_browser = false' "$state_dir/zarn-client.toml" || fail "open_browser is not false"
wine reg query "$event_key" /v EventMessageFile 2>/dev/null | tr -d '\r' |
  grep -qF 'C:\Program Files\zarn-client\zarn-client.exe' || fail "the event log source is not registered"
echo "ok: installed in $took ms; service running, panel on $panel_port with the settings, key accepted"

echo "== upgrade to $next"
auths=$(mock_count auth_requests)
t0=$(date +%s%N)
msiexec /i "$(winpath "$dir/zarn-client-$next-x64.msi")" /qn
took=$(ms "$t0")
[ "$rc" = 0 ] || fail "upgrade: exit code $rc"
wait_for 30 running || fail "the service does not run after the upgrade"
grep -qx 'client_id = "fleet-01"' "$state_dir/zarn-client.toml" || fail "the upgrade lost the client ID"
grep -q '^client_key = ' "$state_dir/zarn-client.toml" || fail "the upgrade lost the key"
wait_for 30 more_than auth_requests "$auths" || fail "the upgraded service did not authenticate"
asked=$(config_requests)
wait_for 30 more_config_requests_than "$asked" || fail "the upgraded service's key was not accepted"
wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
  grep -q "DisplayVersion.*$next" || fail "the installed version is not $next"
echo "ok: upgraded in $took ms; configuration kept, the service runs and authenticates"

echo "== uninstall"
t0=$(date +%s%N)
msiexec /x "$(winpath "$dir/zarn-client-$next-x64.msi")" /qn
took=$(ms "$t0")
[ "$rc" = 0 ] || fail "msiexec /x: exit code $rc"
wait_for 15 gone || fail "the service is still there"
! wine reg query "$event_key" >/dev/null 2>&1 || fail "the event log source is still registered"
[ ! -e "$program_dir/zarn-client.exe" ] || fail "zarn-client.exe is still in Program Files"
grep -qx 'client_id = "fleet-01"' "$state_dir/zarn-client.toml" || fail "the configuration did not stay"
echo "ok: uninstalled in $took ms; service, event source and program gone, %ProgramData%\\zarn-client kept"

#!/usr/bin/env bash
# Writes the Windows installer of a Windows build:
#   scripts/windows/msi.sh <build dir>
#   -> <build dir>/zarn-client-<version>-x64.msi
# ZARN_MSI_VERSION and ZARN_MSI_OUT give another version and file (the upgrade test).
# with wixl (Debian's msitools) from packaging/windows/msi/zarn-client.wxs:
# the stripped program, README-windows.txt, the icon and the custom-action DLL.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "$1")
version=${ZARN_MSI_VERSION:-$(cat "$build/version.txt")}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
x86_64-w64-mingw32-strip -o "$stage/zarn-client.exe" "$build/zarn-client.exe"
x86_64-w64-mingw32-strip -o "$stage/zarn-msi-action.dll" "$build/zarn-msi-action.dll"
sed 's/$/\r/' "$root/packaging/windows/README-windows.txt" >"$stage/README-windows.txt"
cp "$build/resources/zarn-client.ico" "$stage/"
out=${ZARN_MSI_OUT:-$build/zarn-client-$version-x64.msi}
rm -f "$out"
# Names relative to the stage: wixl 0.101 finds an icon only so.
(cd "$stage" && wixl -a x64 -D Version="$version" -D Exe=zarn-client.exe -D Readme=README-windows.txt \
  -D Icon=zarn-client.ico -D ActionDll=zarn-msi-action.dll -o "$out" "$root/packaging/windows/msi/zarn-client.wxs")
# The public properties of a silent install must reach its elevated part:
# wixl writes SecureCustomProperties for its upgrade search only.
secure=$(msiinfo export "$out" Property | tr -d '\r' | sed -n 's/^SecureCustomProperties\t//p')
msibuild "$out" -q "UPDATE \`Property\` SET \`Value\` = '${secure:+$secure;}SERVER_URL;CLIENT_ID;CLIENT_KEY' WHERE \`Property\` = 'SecureCustomProperties'"
# wixl drops HideTarget (0x2000): the action's data, the key among it, stays out of the log.
type=$(msiinfo export "$out" CustomAction | tr -d '\r' | awk -F'\t' '$1 == "ConfigureClient" { print $2 }')
msibuild "$out" -q "UPDATE \`CustomAction\` SET \`Type\` = $((type | 0x2000)) WHERE \`Action\` = 'ConfigureClient'"
echo "$out"

#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Usage: scripts/deps.sh build|test|windows|fuzz|release|lint|deb
set -euo pipefail
build_pkgs=(g++ cmake ninja-build pkg-config libcurl4-openssl-dev libboost1.81-dev nlohmann-json3-dev
            libtomlplusplus-dev libssl-dev ccache)
test_pkgs=(libgtest-dev libgmock-dev libbenchmark-dev tinyproxy wrk openssl g++-mingw-w64-x86-64-posix
           chromium fonts-noto-cjk curl procps psmisc python3-prometheus-client)
# The Windows cross build and Wine to run its tests; dpkg-dev fetches the curl source package;
# wixl and msitools build the MSI.
windows_pkgs=(cmake ninja-build ccache g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 dpkg-dev
              googletest libboost1.81-dev nlohmann-json3-dev libtomlplusplus-dev zip unzip curl python3 util-linux
              wixl msitools)
# The release build's libcurl comes from Debian's curl source package; its check
# watches OpenSSL's init functions with gdb; its code layout is learnt under
# valgrind and linked by lld 16.
release_pkgs=(dpkg-dev patch gdb valgrind lld-16)
# The fuzz build: clang 16 (clang 14 cannot build C++23 here), its libFuzzer
# and sanitizer runtimes, and a symbolizer for readable reports.
fuzz_pkgs=(clang-16 libclang-rt-16-dev llvm-16)
# The source checks: formatting and clang-tidy of the same clang release.
lint_pkgs=(clang-format-16 clang-tidy-16)
want=("${build_pkgs[@]}")
[ "${1:-build}" = test ] && want+=("${test_pkgs[@]}")
[ "${1:-build}" = windows ] && want=("${windows_pkgs[@]}")
[ "${1:-build}" = fuzz ] && want+=("${fuzz_pkgs[@]}")
[ "${1:-build}" = release ] && want+=("${release_pkgs[@]}")
[ "${1:-build}" = lint ] && want+=("${lint_pkgs[@]}")
# The Debian package: dpkg-shlibdeps works out its dependencies, lintian checks it.
[ "${1:-build}" = deb ] && want+=(dpkg-dev lintian)
# Node.js may come from elsewhere than Debian (it then carries its own npm): take any that runs.
[ "${1:-build}" = test ] && { command -v node >/dev/null && command -v npm >/dev/null || want+=(nodejs npm); }
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  # Another apt run on the machine holds the lock for a while: wait for it instead of failing.
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

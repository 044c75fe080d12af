#!/usr/bin/env bash
# Builds the libcurl the Linux release build links: static, from Debian's curl
# source package, with only what the client uses (HTTP and HTTPS, OpenSSL
# from Debian's libssl-dev static archives), the same trim as the Windows
# build. One small change to the source (curl-openssl-lazy-init.patch): OpenSSL
# is set up at the first TLS connection instead of in curl_global_init(), so a
# client talking plain HTTP never loads it. Kept outside the clone, one folder
# per curl source version, so CI's fresh clones reuse it and a Debian security
# update of curl rebuilds it by itself.
#   scripts/linux/libs.sh    prints the prefix to use
# ZARN_LINUX_CACHE overrides the cache folder (default /var/cache/zarn-client/linux).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${ZARN_LINUX_CACHE:-/var/cache/zarn-client/linux}
mkdir -p "$cache"
SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo

# The curl source package needs a deb-src entry for the mirror the deb entry uses.
curl_version() { { apt-cache showsrc curl 2>/dev/null || true; } | awk '/^Version:/{print $2}' | sort -V | tail -1; }
ver=$(curl_version)
if [ -z "$ver" ]; then
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    src=/etc/apt/sources.list.d/debian.sources
    [ -f "$src" ] || { echo "no $src to copy a deb-src entry from" >&2; exit 1; }
    sed 's/^Types:.*/Types: deb-src/' "$src" | $SUDO tee /etc/apt/sources.list.d/zarn-deb-src.sources >/dev/null
  fi
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq >&2
  ver=$(curl_version)
  [ -n "$ver" ] || { echo "apt-cache showsrc curl: no source package" >&2; exit 1; }
fi

# The recipe is part of the key: changing an option or the patch rebuilds.
recipe=$(cat "$0" "$here/curl-openssl-lazy-init.patch" | sha256sum | cut -c1-12)
prefix="$cache/curl-$ver-$recipe"
[ -f "$prefix/.done" ] && { echo "$prefix"; exit 0; }

# Two runs at once (two clones on one machine): the second waits and then reuses.
exec 9>"$cache/.lock"
flock 9
[ -f "$prefix/.done" ] && { echo "$prefix"; exit 0; }

work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache)
jobs=$(nproc); [ "$jobs" -gt 2 ] && jobs=2
echo "building a static libcurl $ver for the release build into $prefix (once per curl version)" >&2
(
  cd "$work"
  apt-get source -qq --only-source "curl=$ver" >/dev/null 2>&1 || apt-get source -qq "curl=$ver" >&2
  srcdir=$(find . -maxdepth 1 -type d -name 'curl-*' | head -1)
  patch -s -p1 -d "$srcdir" <"$here/curl-openssl-lazy-init.patch"
  # Debian's certificate bundle and folder, named outright rather than found
  # on the build machine. A section per function and object: the release link
  # keeps only the ones it uses and places them by the function order
  # (scripts/linux/layout.sh).
  cmake -S "$srcdir" -B build-curl -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG -ffunction-sections -fdata-sections" \
    -DCMAKE_INSTALL_PREFIX="$work/out" "${launcher[@]}" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON \
    -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_ZLIB=OFF -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs \
    >build-curl.log 2>&1 || { tail -30 build-curl.log >&2; exit 1; }
  cmake --build build-curl -j "$jobs" >>build-curl.log 2>&1 || { tail -30 build-curl.log >&2; exit 1; }
  cmake --install build-curl >/dev/null
)
rm -rf "$prefix"
mv "$work/out" "$prefix"
echo "curl $ver" >"$prefix/.done"
echo "$prefix"

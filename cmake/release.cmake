# The Linux release build (-DZARN_RELEASE=ON, `./dev release`): the C++ runtime,
# libcurl and OpenSSL are linked in, so the program maps only glibc besides
# itself and touches only the library code it runs. glibc stays shared: its
# name lookup (getaddrinfo through NSS) loads shared modules of the installed
# glibc even from a static program, and every Linux system has it.

# The static libcurl that scripts/linux/libs.sh built (HTTP and HTTPS only,
# OpenSSL set up at the first TLS connection).
set(ZARN_CURL_PREFIX "" CACHE PATH "prefix of the static libcurl from scripts/linux/libs.sh")
if(NOT ZARN_CURL_PREFIX)
  message(FATAL_ERROR "ZARN_RELEASE needs -DZARN_CURL_PREFIX=$(scripts/linux/libs.sh)")
endif()
# Debian's libssl.a and libcrypto.a, also for libcurl's own OpenSSL dependency.
set(OPENSSL_USE_STATIC_LIBS TRUE)
# A new prefix (curl updated, or built another way) replaces the one found before.
if(CURL_DIR)
  string(FIND "${CURL_DIR}" "${ZARN_CURL_PREFIX}/" ZARN_CURL_DIR_AT)
  if(NOT ZARN_CURL_DIR_AT EQUAL 0)
    unset(CURL_DIR CACHE)
  endif()
endif()
find_package(CURL CONFIG REQUIRED PATHS ${ZARN_CURL_PREFIX} NO_DEFAULT_PATH)
add_link_options(-static-libstdc++ -static-libgcc)
# Less to map and to relocate at start: sections nothing uses are dropped, and
# the position-independent program's relative relocations are stored packed
# (DT_RELR, glibc 2.36 and later), so the loader no longer reads a 0.5 MB
# table at every start.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections -Wl,-z,pack-relative-relocs)

# Code layout: the functions that run from start-up through idle, listed by a
# training run (scripts/linux/layout.sh, which `./dev release` runs), are placed
# together at the start of .text. The kernel maps code in 64 KB windows around
# each page touched and they stay resident, so spread out they keep most of the
# program's 4 MB of code resident. GNU ld 2.40 cannot order sections by symbol:
# the order file links with lld (15 or later, for DT_RELR), through a folder in
# the build tree whose ld.lld is that release, as g++ looks up -fuse-ld=lld there.
set(ZARN_ORDER_FILE "" CACHE FILEPATH "function order for the release link (scripts/linux/layout.sh); empty: none")
if(ZARN_ORDER_FILE)
  find_program(ZARN_LLD NAMES ld.lld-16 ld.lld-17 ld.lld-18 ld.lld-19 ld.lld-15 REQUIRED)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/lld)
  file(CREATE_LINK ${ZARN_LLD} ${CMAKE_BINARY_DIR}/lld/ld.lld SYMBOLIC)
  # Names that no longer exist (the code changed since the list was made) are skipped without a word.
  add_link_options(-B${CMAKE_BINARY_DIR}/lld/ -fuse-ld=lld -Wl,--symbol-ordering-file=${ZARN_ORDER_FILE}
                   -Wl,--no-warn-symbol-ordering -Wl,-T,${CMAKE_SOURCE_DIR}/cmake/release-layout.ld)
endif()

# Debian's toml++ is a shared library: compile its implementation in.
add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
target_compile_definitions(tomlplusplus::tomlplusplus INTERFACE TOML_HEADER_ONLY=1)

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
find_package(CURL CONFIG REQUIRED PATHS ${ZARN_CURL_PREFIX} NO_DEFAULT_PATH)
add_link_options(-static-libstdc++ -static-libgcc)
# Less to map and to relocate at start: sections nothing uses are dropped, and
# the position-independent program's relative relocations are stored packed
# (DT_RELR, glibc 2.36 and later), so the loader no longer reads a 0.5 MB
# table at every start.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections -Wl,-z,pack-relative-relocs)

# Debian's toml++ is a shared library: compile its implementation in.
add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
target_compile_definitions(tomlplusplus::tomlplusplus INTERFACE TOML_HEADER_ONLY=1)

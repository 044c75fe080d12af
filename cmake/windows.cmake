# The Windows side of the top-level CMakeLists.txt (included when WIN32).

# Link the C and C++ runtimes in: the exe then imports only Windows system DLLs
# and starts on a clean Windows without libstdc++-6.dll and friends.
add_link_options(-static)
# Windows 10 APIs (Asio needs at least Vista's; some platform files use newer ones).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)
# libstdc++ 12 on MinGW has no futex, and its fallback for atomic waits can miss
# a wake-up: a std::stop_callback destroyed while another thread runs it (every
# stop-aware wait, std::jthread's stop) then waited for ever, under Wine in 7
# of 10 runs of 50 service lifetimes. Its semaphores (the one stop_callback
# waits on among them) use winpthreads' sem_t instead. std::latch, std::barrier
# and atomic<T>::wait still take the fallback: not used in this code.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)

find_package(CURL CONFIG REQUIRED)

# Only these three header folders of the build machine, through a folder of
# symbolic links: all of /usr/include would put glibc's headers ahead of MinGW's.
set(ZARN_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(dir boost nlohmann toml++)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing (scripts/deps.sh windows installs it)")
  endif()
  if(NOT EXISTS ${ZARN_HOST_HEADERS}/${dir})
    file(MAKE_DIRECTORY ${ZARN_HOST_HEADERS})
    file(CREATE_LINK /usr/include/${dir} ${ZARN_HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()

# The same target names as the Linux packages give, so the rest of the build
# does not care where the headers come from.
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${ZARN_HOST_HEADERS})
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${ZARN_HOST_HEADERS})
# Debian's toml++ library is built for Linux: compile its implementation in.
add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
target_include_directories(tomlplusplus::tomlplusplus SYSTEM INTERFACE ${ZARN_HOST_HEADERS})
target_compile_definitions(tomlplusplus::tomlplusplus INTERFACE TOML_HEADER_ONLY=1)

# Runs a Windows program under Wine with this build's own prefix:
# `build-windows/wine prog.exe args`; ctest and gtest_discover_tests use it too.
set(ZARN_WINE ${CMAKE_BINARY_DIR}/wine)
file(CONFIGURE OUTPUT ${ZARN_WINE} @ONLY CONTENT
     "#!/bin/sh\nexec \"@CMAKE_SOURCE_DIR@/scripts/windows/wine-run.sh\" \"@CMAKE_BINARY_DIR@/wine-prefix\" \"$@\"\n")
file(CHMOD ${ZARN_WINE} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZARN_WINE})
# List the tests when ctest runs, not after each link: building needs no Wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

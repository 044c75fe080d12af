#pragma once
// The one way our files include the Windows API. Every file that needs it
// includes this header first, before any other header that could bring in
// <windows.h> itself, so that all of them see the same set-up:
// - WIN32_LEAN_AND_MEAN: <windows.h> leaves out the rarely used parts, among
//   them <winsock.h>, the old socket API that clashes with <winsock2.h> (and
//   with Asio, which includes <winsock2.h> and sets the same two macros).
//   A file that needs one of the parts left out includes it after this header
//   (<shellapi.h> for ShellExecuteW, <bcrypt.h>, <sddl.h>, ...).
// - NOMINMAX: no min/max macros over std::min and std::max.
// - <winsock2.h> and <ws2tcpip.h> before <windows.h>, the order they need.
// The API level (_WIN32_WINNT, WINVER: Windows 10) is set for the whole build
// in cmake/windows.cmake.

#ifndef _WIN32
#error "platform/windows_api.hpp is for the Windows build only"
#endif

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

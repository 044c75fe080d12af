#pragma once
// The two ways console_windows.cpp writes text to a handle, for its tests.

#include "platform/windows_api.hpp"

#include <string_view>

namespace zarn::platform::win {

// Whether the handle is a console (its mode can be read); a file or a pipe is not.
bool IsConsole(HANDLE h);

// UTF-8 text to a console handle as UTF-16 (WriteConsoleW); invalid bytes
// show as U+FFFD. False when the console refused it.
bool WriteConsoleText(HANDLE console, std::string_view text);

// The bytes to a file or pipe handle (WriteFile), all of them.
bool WriteBytes(HANDLE h, std::string_view bytes);

// What WriteStd does with the handle: the console form or the bytes.
bool WriteToHandle(HANDLE h, std::string_view text);

}  // namespace zarn::platform::win

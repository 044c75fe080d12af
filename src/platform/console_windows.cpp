#include "platform/windows_api.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/console.hpp"
#include "platform/console_windows.hpp"

namespace zarn::platform {

namespace win {

bool IsConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

bool WriteConsoleText(HANDLE console, std::string_view text) {
  if (text.empty()) return true;
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return false;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  // Older consoles refuse very large single writes: pieces of at most 8 Ki
  // characters, never ending between the two halves of a surrogate pair.
  constexpr std::size_t kPiece = 8192;
  std::size_t at = 0;
  while (at < wide.size()) {
    std::size_t len = std::min(kPiece, wide.size() - at);
    if (at + len < wide.size() && IS_HIGH_SURROGATE(wide[at + len - 1])) --len;
    DWORD written = 0;
    if (!WriteConsoleW(console, wide.data() + at, static_cast<DWORD>(len), &written, nullptr) || written == 0)
      return false;
    at += written;
  }
  return true;
}

bool WriteBytes(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD len = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), len, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

bool WriteToHandle(HANDLE h, std::string_view text) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  return IsConsole(h) ? WriteConsoleText(h, text) : WriteBytes(h, text);
}

}  // namespace win

bool WriteStd(StdStream stream, std::string_view text) {
  // Anything the C runtime still buffers goes first, so the order holds.
  std::fflush(stream == StdStream::Out ? stdout : stderr);
  return win::WriteToHandle(GetStdHandle(stream == StdStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE),
                            text);
}

}  // namespace zarn::platform

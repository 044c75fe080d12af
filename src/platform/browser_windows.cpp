#include <windows.h>

#include <string>

#include "platform/browser.hpp"

namespace zarn::platform {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Quotes one command-line argument so that the C runtime's parser gives it back
// unchanged: backslashes are doubled only where they precede a quote.
std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
    } else if (c == L'"') {
      out.append(slashes * 2 + 1, L'\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out.push_back(c);
  }
  out.append(slashes, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace

bool OpenBrowser(const std::string& url) {
  // Start rundll32 from the system folder by its full path, so that a
  // rundll32.exe in the current folder is never picked up.
  wchar_t sysdir[MAX_PATH];
  UINT n = GetSystemDirectoryW(sysdir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  std::wstring app = std::wstring(sysdir, n) + L"\\rundll32.exe";
  std::wstring cmd = L"rundll32 url.dll,FileProtocolHandler " + quoteArg(widen(url));

  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return false;
  }
  // Not waited for: the handles are closed and the process goes its own way.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

}  // namespace zarn::platform

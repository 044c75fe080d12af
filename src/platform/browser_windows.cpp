#include "platform/windows_api.hpp"

#include <string>

#include "platform/browser.hpp"
#include "platform/text_windows.hpp"

namespace zarn::platform {

bool OpenBrowser(const std::string& url) {
  // Start rundll32 from the system folder by its full path, so that a
  // rundll32.exe in the current folder is never picked up.
  wchar_t sysdir[MAX_PATH];
  UINT n = GetSystemDirectoryW(sysdir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  std::wstring app = std::wstring(sysdir, n) + L"\\rundll32.exe";
  std::wstring cmd = L"rundll32 url.dll,FileProtocolHandler " + win::QuoteArg(win::Widen(url));

  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return false;
  }
  // Not waited for: the handles are closed and the process goes its own way.
  win::UniqueHandle process(pi.hProcess), thread(pi.hThread);
  return true;
}

}  // namespace zarn::platform

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <vector>

#include "platform/executable_search.hpp"

namespace zarn::platform {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring envVar(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return v;
}

std::vector<std::wstring> split(const std::wstring& s) {
  std::vector<std::wstring> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(L';', start);
    if (end == std::wstring::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::wstring lower(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return s;
}

bool isFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Tries path as it stands when it already ends in a known extension, then
// with each extension of PATHEXT appended.
bool findWithExtensions(const std::wstring& path, const std::vector<std::wstring>& exts,
                        std::wstring& found) {
  std::wstring lowered = lower(path);
  for (const auto& ext : exts) {
    if (lowered.size() >= ext.size() && lowered.compare(lowered.size() - ext.size(), ext.size(), ext) == 0 &&
        isFile(path)) {
      found = path;
      return true;
    }
  }
  for (const auto& ext : exts) {
    if (isFile(path + ext)) {
      found = path + ext;
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::string> FindExecutable(const std::string& name) {
  std::vector<std::wstring> exts;
  for (auto& e : split(envVar(L"PATHEXT"))) {
    e = lower(e);
    if (!e.empty() && e[0] != L'.') e.insert(e.begin(), L'.');
    exts.push_back(e);
  }
  if (exts.empty()) exts = {L".com", L".exe", L".bat", L".cmd"};

  std::wstring wname = widen(name);
  std::wstring found;
  if (name.find_first_of(":\\/") != std::string::npos) {
    if (findWithExtensions(wname, exts, found)) return narrow(found);
    return Fail("exec: \"" + name + "\": file does not exist");
  }
  if (!name.empty()) {
    for (const auto& dir : split(envVar(L"PATH"))) {
      std::wstring d = dir;
      if (d.size() >= 2 && d.front() == L'"' && d.back() == L'"') d = d.substr(1, d.size() - 2);
      if (findWithExtensions(d + L"\\" + wname, exts, found)) return narrow(found);
    }
  }
  return Fail("exec: \"" + name + "\": executable file not found in %PATH%");
}

}  // namespace zarn::platform

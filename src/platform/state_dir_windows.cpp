#include "platform/windows_api.hpp"
// after windows.h, which they need
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include "platform/fs.hpp"
#include "platform/state_dir.hpp"
#include "platform/text_windows.hpp"

namespace zarn::platform {

namespace {

// Protected (P): nothing inherited from ProgramData, whose rules let Users
// read and create. SYSTEM (SY) and Administrators (BA) get full control (FA),
// for the folder and, inherited, for its files (OI) and folders (CI).
constexpr const wchar_t* kAdminOnly = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

Error windowsError(const std::string& what, DWORD code) {
  std::string text = SystemErrorText(static_cast<int>(code));
  while (!text.empty() && (text.back() == '.' || text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return Error(what + ": " + text);
}

}  // namespace

Result<std::string> MachineStateDir() {
  PWSTR base = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &base);
  if (FAILED(hr)) {
    CoTaskMemFree(base);
    return Fail(windowsError("SHGetKnownFolderPath(ProgramData)", static_cast<DWORD>(hr)));
  }
  std::wstring dir = base;
  CoTaskMemFree(base);
  return win::Narrow(dir) + "\\zarn-client";
}

Status MakeAdminOnlyDir(const std::string& path) {
  if (auto r = MakeDirs(path); !r) return r;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminOnly, SDDL_REVISION_1, &sd, nullptr))
    return Fail(windowsError("ConvertStringSecurityDescriptorToSecurityDescriptor", GetLastError()));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring wide = win::Widen(path);
  const DWORD rc = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, dacl, nullptr);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) return Fail(windowsError("SetNamedSecurityInfo " + path, rc));
  return {};
}

}  // namespace zarn::platform

// The installer's custom actions (zarn-msi-action.dll, built into the MSI
// only): the connection settings given as the public properties SERVER_URL,
// CLIENT_ID and CLIENT_KEY are written with `zarn-client.exe setup`, the key
// passed on the program's standard input, never on a command line, which
// every user of the machine can read.
//
// PrepareSetup (immediate) reads the properties and hands them to the
// deferred actions (run as SYSTEM) as their CustomActionData: each value as
// "<length>:<value>", so that no value can be mistaken for a separator.
// EnsureService registers the service with `zarn-client.exe service install`
// unless it is registered already (an upgrade keeps the registration).
#include <windows.h>
// after windows.h
#include <msi.h>
#include <msiquery.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// A record, closed at the end of its scope.
struct Record {
  MSIHANDLE h;
  explicit Record(unsigned fields) : h(MsiCreateRecord(fields)) {}
  ~Record() { MsiCloseHandle(h); }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
};

std::wstring property(MSIHANDLE h, const wchar_t* name) {
  DWORD n = 0;
  wchar_t empty[1] = L"";
  UINT rc = MsiGetPropertyW(h, name, empty, &n);
  if (rc != ERROR_MORE_DATA) return {};
  std::wstring value(n + 1, L'\0');
  n = static_cast<DWORD>(value.size());
  if (MsiGetPropertyW(h, name, value.data(), &n) != ERROR_SUCCESS) return {};
  value.resize(n);
  return value;
}

// One line in the installer's log (msiexec /l*v).
void logLine(MSIHANDLE h, const std::wstring& text) {
  Record rec(1);
  MsiRecordSetStringW(rec.h, 0, L"zarn-client: [1]");
  MsiRecordSetStringW(rec.h, 1, text.c_str());
  MsiProcessMessage(h, INSTALLMESSAGE_INFO, rec.h);
}

std::wstring field(const std::wstring& value) {
  return std::to_wstring(value.size()) + L":" + value;
}

std::optional<std::vector<std::wstring>> fields(const std::wstring& data) {
  std::vector<std::wstring> out;
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t colon = data.find(L':', at);
    if (colon == std::wstring::npos || colon == at || colon - at > 9) return std::nullopt;
    std::size_t len = 0;
    for (std::size_t i = at; i < colon; ++i) {
      if (data[i] < L'0' || data[i] > L'9') return std::nullopt;
      len = len * 10 + static_cast<std::size_t>(data[i] - L'0');
    }
    if (len > data.size() - colon - 1) return std::nullopt;
    out.push_back(data.substr(colon + 1, len));
    at = colon + 1 + len;
  }
  return out;
}

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// One argument as the C runtime reads it back (backslashes doubled before a quote).
std::wstring quote(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

struct Ran {
  DWORD exitCode = 1;
  std::string output;  // standard output and standard error
};

// Runs the program with input on its standard input; its output is collected
// (the key does not appear in it: setup prints it masked). At most two minutes.
std::optional<Ran> run(const std::wstring& commandLine, const std::string& input, std::wstring& error) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE inR = nullptr, inW = nullptr, outR = nullptr, outW = nullptr;
  if (!CreatePipe(&inR, &inW, &sa, 0) || !CreatePipe(&outR, &outW, &sa, 0)) {
    error = L"CreatePipe: " + std::to_wstring(GetLastError());
    return std::nullopt;
  }
  SetHandleInformation(inW, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inR;
  si.hStdOutput = outW;
  si.hStdError = outW;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = commandLine;
  const BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                      nullptr, &si, &pi);
  const DWORD startError = GetLastError();
  CloseHandle(inR);
  CloseHandle(outW);
  if (!started) {
    CloseHandle(inW);
    CloseHandle(outR);
    error = L"CreateProcess: " + std::to_wstring(startError);
    return std::nullopt;
  }
  // The key is short: it fits the pipe's buffer, so the write does not wait
  // for the child to read.
  DWORD written = 0;
  WriteFile(inW, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  CloseHandle(inW);
  Ran r;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(outR, buf, sizeof buf, &n, nullptr) && n > 0) r.output.append(buf, n);
  CloseHandle(outR);
  if (WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    error = L"zarn-client.exe did not finish within 120 s";
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return std::nullopt;
  }
  GetExitCodeProcess(pi.hProcess, &r.exitCode);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return r;
}

}  // namespace

extern "C" {

// Immediate: the settings for ConfigureClient. Nothing given, nothing to do.
__declspec(dllexport) UINT __stdcall PrepareSetup(MSIHANDLE h) {
  const std::wstring url = property(h, L"SERVER_URL");
  const std::wstring id = property(h, L"CLIENT_ID");
  const std::wstring key = property(h, L"CLIENT_KEY");
  std::wstring data;
  if (!url.empty() || !id.empty() || !key.empty()) {
    data = field(property(h, L"INSTALLDIR") + L"zarn-client.exe") +
           field(property(h, L"CommonAppDataFolder") + L"zarn-client\\zarn-client.toml") + field(url) +
           field(id) + field(key);
  }
  const std::wstring exe = field(property(h, L"INSTALLDIR") + L"zarn-client.exe");
  const bool ok = MsiSetPropertyW(h, L"ConfigureClient", data.c_str()) == ERROR_SUCCESS &&
                  MsiSetPropertyW(h, L"EnsureService", exe.c_str()) == ERROR_SUCCESS;
  return ok ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
}

// Deferred, as SYSTEM: the service registered once, as `service install` does it.
__declspec(dllexport) UINT __stdcall EnsureService(MSIHANDLE h) {
  auto f = fields(property(h, L"CustomActionData"));
  if (!f || f->size() != 1) {
    logLine(h, L"malformed CustomActionData");
    return ERROR_INSTALL_FAILURE;
  }
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) {
    logLine(h, L"OpenSCManager: " + std::to_wstring(GetLastError()));
    return ERROR_INSTALL_FAILURE;
  }
  SC_HANDLE svc = OpenServiceW(scm, L"zarn-client", SERVICE_CHANGE_CONFIG);
  DWORD state = svc ? ERROR_SUCCESS : GetLastError();
  // A change of nothing tells a live registration from one marked for deletion.
  if (svc && !ChangeServiceConfigW(svc, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
    state = GetLastError();
  if (svc) CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  if (state == ERROR_SUCCESS) {
    logLine(h, L"service zarn-client is registered already: kept");
    return ERROR_SUCCESS;
  }
  std::wstring error;
  auto ran = run(quote((*f)[0]) + L" service install", "", error);
  if (!ran) {
    logLine(h, error);
    return ERROR_INSTALL_FAILURE;
  }
  logLine(h, L"service install exit code " + std::to_wstring(ran->exitCode) + L": " + wide(ran->output));
  if (ran->exitCode == 0) return ERROR_SUCCESS;
  Record rec(1);
  MsiRecordSetStringW(rec.h, 0, L"zarn-client 服务注册失败: [1]");
  MsiRecordSetStringW(rec.h, 1, wide(ran->output).c_str());
  MsiProcessMessage(h, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK), rec.h);
  return ERROR_INSTALL_FAILURE;
}

// Deferred, as SYSTEM: zarn-client.exe setup with the key on standard input.
__declspec(dllexport) UINT __stdcall ConfigureClient(MSIHANDLE h) {
  const std::wstring data = property(h, L"CustomActionData");
  if (data.empty()) return ERROR_SUCCESS;
  auto f = fields(data);
  if (!f || f->size() != 5) {
    logLine(h, L"malformed CustomActionData");
    return ERROR_INSTALL_FAILURE;
  }
  const std::wstring& exe = (*f)[0];
  const std::wstring& config = (*f)[1];
  const std::wstring command = quote(exe) + L" setup -c " + quote(config) + L" --server-url " +
                               quote((*f)[2]) + L" --client-id " + quote((*f)[3]) + L" --client-key-file -";
  std::wstring error;
  auto ran = run(command, utf8((*f)[4]), error);
  if (!ran) {
    logLine(h, error);
    return ERROR_INSTALL_FAILURE;
  }
  logLine(h, L"setup exit code " + std::to_wstring(ran->exitCode) + L": " + wide(ran->output));
  if (ran->exitCode == 0) return ERROR_SUCCESS;
  // The operator sees why (an interactive install shows it, a silent one logs it).
  Record rec(1);
  MsiRecordSetStringW(rec.h, 0, L"zarn-client 连接设置写入失败: [1]");
  MsiRecordSetStringW(rec.h, 1, wide(ran->output).c_str());
  MsiProcessMessage(h, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK), rec.h);
  return ERROR_INSTALL_FAILURE;
}

}  // extern "C"

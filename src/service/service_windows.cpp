#include <windows.h>
// after windows.h, which it needs
#include <tlhelp32.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/text_windows.hpp"
#include "service/service.hpp"

namespace zarn::service {

namespace {

std::string narrow(const wchar_t* w) {
  if (w == nullptr || *w == L'\0') return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

Error windowsError(const std::string& what, DWORD code) {
  std::string text = platform::SystemErrorText(static_cast<int>(code));
  while (!text.empty() && text.back() == '.') text.pop_back();
  return Error(what + ": " + text);
}

// The one service of this process. ServiceMain and the control handler are
// plain callbacks without a context for ServiceMain, so the dispatch state is global.
struct DispatchState {
  std::wstring name;
  Handler* handler = nullptr;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  std::mutex mu;
  ServiceStatus last;
};
DispatchState* g_state = nullptr;

void report(DispatchState& st, const ServiceStatus& s) {
  SERVICE_STATUS ws{};
  ws.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  ws.dwCurrentState = s.state;
  ws.dwControlsAccepted = s.acceptedControls;
  ws.dwWin32ExitCode = s.win32ExitCode;
  ws.dwServiceSpecificExitCode = s.serviceSpecificExitCode;
  ws.dwCheckPoint = s.checkPoint;
  ws.dwWaitHint = s.waitHint;
  std::lock_guard lk(st.mu);
  st.last = s;
  SetServiceStatus(st.statusHandle, &ws);
}

class ManagerSink final : public StatusSink {
 public:
  explicit ManagerSink(DispatchState& st) : st_(st) {}
  void SetStatus(const ServiceStatus& s) override { report(st_, s); }

 private:
  DispatchState& st_;
};

DWORD WINAPI controlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
  auto* st = static_cast<DispatchState*>(context);
  ControlRequest req;
  req.code = control;
  req.eventType = eventType;
  req.eventData = eventData;
  {
    std::lock_guard lk(st->mu);
    req.currentStatus = st->last;
  }
  st->handler->Control(req);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  DispatchState& st = *g_state;
  st.statusHandle = RegisterServiceCtrlHandlerExW(st.name.c_str(), controlHandler, &st);
  if (st.statusHandle == nullptr) return;
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));
  ManagerSink sink(st);
  ExecuteResult r = st.handler->Execute(args, sink);
  ServiceStatus stopped;
  stopped.state = kStopped;
  if (r.serviceSpecific) {
    stopped.win32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    stopped.serviceSpecificExitCode = r.exitCode;
  } else {
    stopped.win32ExitCode = r.exitCode;
  }
  report(st, stopped);
}

// Whether the parent process is the service control manager (services.exe)
// and this process runs in session 0, where services run.
Result<bool> startedByServiceManager() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
    return Fail(windowsError("ProcessIdToSessionId", GetLastError()));
  }
  if (session != 0) return false;

  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return Fail(windowsError("CreateToolhelp32Snapshot", GetLastError()));
  DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof(pe);
  for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
    if (pe.th32ProcessID == self) {
      parent = pe.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snap);
  if (parent == 0) return false;

  HANDLE proc = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
  if (proc == nullptr) return Fail(windowsError("OpenProcess", GetLastError()));
  wchar_t image[MAX_PATH * 2];
  DWORD size = MAX_PATH * 2;
  BOOL got = QueryFullProcessImageNameW(proc, 0, image, &size);
  DWORD err = GetLastError();
  CloseHandle(proc);
  if (!got) return Fail(windowsError("QueryFullProcessImageNameW", err));

  wchar_t sysdir[MAX_PATH];
  UINT n = GetSystemDirectoryW(sysdir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return Fail(windowsError("GetSystemDirectoryW", GetLastError()));
  std::wstring expected = std::wstring(sysdir, n) + L"\\services.exe";
  return CompareStringOrdinal(image, static_cast<int>(size), expected.c_str(),
                              static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

class ServiceControlManager final : public Dispatcher {
 public:
  Result<bool> IsService() override { return startedByServiceManager(); }

  Status Dispatch(const std::string& name, Handler& handler) override {
    DispatchState st;
    st.name = platform::win::Widen(name);
    st.handler = &handler;
    g_state = &st;
    SERVICE_TABLE_ENTRYW table[] = {{st.name.data(), serviceMain}, {nullptr, nullptr}};
    // Returns once the service has stopped; control requests arrive on this thread.
    BOOL ok = StartServiceCtrlDispatcherW(table);
    DWORD err = GetLastError();
    g_state = nullptr;
    if (!ok) return Fail(windowsError("StartServiceCtrlDispatcher", err));
    return {};
  }
};

}  // namespace

Dispatcher& SystemDispatcher() {
  static ServiceControlManager d;
  return d;
}

}  // namespace zarn::service

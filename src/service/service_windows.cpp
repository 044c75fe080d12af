#include "platform/windows_api.hpp"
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

SERVICE_STATUS toWindows(const ServiceStatus& s) {
  SERVICE_STATUS ws{};
  ws.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  ws.dwCurrentState = s.state;
  ws.dwControlsAccepted = s.acceptedControls;
  ws.dwWin32ExitCode = s.win32ExitCode;
  ws.dwServiceSpecificExitCode = s.serviceSpecificExitCode;
  ws.dwCheckPoint = s.checkPoint;
  ws.dwWaitHint = s.waitHint;
  return ws;
}

void report(DispatchState& st, const ServiceStatus& s) {
  SERVICE_STATUS ws = toWindows(s);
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
  const ServiceStatus stopped = FinalStatus(st.handler->Execute(args, sink));

  // The one stopped record ends the service life. Once the manager has it,
  // the dispatcher call on the main thread may return, ending the dispatch
  // state, the handler and the process: everything the record needs is copied
  // first, and nothing is touched after it (not even a lock guard's release).
  SERVICE_STATUS ws = toWindows(stopped);
  SERVICE_STATUS_HANDLE handle = st.statusHandle;
  st.mu.lock();
  st.last = stopped;
  st.mu.unlock();
  SetServiceStatus(handle, &ws);
}

// Whether the parent process is the service control manager, from a process
// snapshot: it needs no handle to services.exe, which least-privileged service
// accounts are not given.
Result<bool> startedByServiceManager() {
  platform::win::UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.Valid()) return Fail(windowsError("CreateToolhelp32Snapshot", GetLastError()));
  std::vector<ProcessEntry> processes;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof(pe);
  for (BOOL ok = Process32FirstW(snap.Get(), &pe); ok; ok = Process32NextW(snap.Get(), &pe)) {
    processes.push_back({pe.th32ProcessID, pe.th32ParentProcessID, narrow(pe.szExeFile)});
  }
  return ParentIsServiceManager(processes, GetCurrentProcessId());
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

#include "platform/windows_api.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "platform/fs.hpp"
#include "platform/text_windows.hpp"
#include "service/install.hpp"

namespace zarn::service {

namespace {

using platform::win::Narrow;
using platform::win::QuoteArg;
using platform::win::Widen;

struct ScClose {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScClose>;

ManagerFailure failure(const char* call, DWORD code) {
  std::string text = platform::SystemErrorText(static_cast<int>(code));
  while (!text.empty() &&
         (text.back() == '.' || text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return {call, code, text};
}

std::unexpected<ManagerFailure> lastFailure(const char* call) {
  return std::unexpected(failure(call, GetLastError()));
}

// The running program's own path.
std::expected<std::wstring, ManagerFailure> programPath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return lastFailure("GetModuleFileName");
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    if (buf.size() >= 32768) return std::unexpected(failure("GetModuleFileName", ERROR_INSUFFICIENT_BUFFER));
    buf.resize(buf.size() * 2);  // cut short: try a longer buffer
  }
}

std::expected<SERVICE_STATUS_PROCESS, ManagerFailure> queryStatus(SC_HANDLE svc) {
  SERVICE_STATUS_PROCESS s{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed))
    return lastFailure("QueryServiceStatusEx");
  return s;
}

// The Application log's entry for a source: which file holds its messages
// (the program itself carries the message table) and which kinds it writes.
std::wstring eventSourceKey(const std::string& name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + Widen(name);
}

std::expected<void, ManagerFailure> registerEventSource(const std::string& name, const std::wstring& exe) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, eventSourceKey(name).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                               nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS)
    return std::unexpected(failure("RegCreateKeyEx (event log source)", static_cast<DWORD>(rc)));
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(exe.c_str()),
                      static_cast<DWORD>((exe.size() + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS)
    rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                        sizeof types);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS)
    return std::unexpected(failure("RegSetValueEx (event log source)", static_cast<DWORD>(rc)));
  return {};
}

// Removes the source's entry; one that is not there is no failure.
std::expected<void, ManagerFailure> removeEventSource(const std::string& name) {
  const LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, eventSourceKey(name).c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
    return std::unexpected(failure("RegDeleteKey (event log source)", static_cast<DWORD>(rc)));
  return {};
}

}  // namespace

bool ManagerAvailable() {
  return true;
}

std::expected<Installed, ManagerFailure> Install(const InstallRequest& request) {
  auto exe = programPath();
  if (!exe) return std::unexpected(exe.error());
  // Both paths always quoted: unquoted, a path with spaces ("C:\Program
  // Files\...") would be split, and the manager would look for C:\Program.exe.
  const std::wstring commandLine = QuoteArg(*exe, true) + L" -c " + QuoteArg(Widen(request.configPath), true);

  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!scm) return lastFailure("OpenSCManager");
  const std::wstring name = Widen(request.name);
  // SERVICE_START: the manager checks it when a restart action is set.
  ScHandle svc(CreateServiceW(scm.get(), name.c_str(), name.c_str(),
                              SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_QUERY_CONFIG | DELETE,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!svc) return lastFailure("CreateService");

  // A service without its restart actions is not what was asked for: it goes again.
  auto undo = [&](const char* call) {
    ManagerFailure f = failure(call, GetLastError());
    DeleteService(svc.get());
    return std::unexpected(f);
  };

  std::wstring description = Widen(request.description);
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &desc))
    return undo("ChangeServiceConfig2 (description)");

  SC_ACTION actions[std::size(kRestartDelaysMs)];
  for (std::size_t i = 0; i < std::size(kRestartDelaysMs); ++i)
    actions[i] = {SC_ACTION_RESTART, kRestartDelaysMs[i]};
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = kFailureResetSeconds;
  fa.cActions = static_cast<DWORD>(std::size(actions));
  fa.lpsaActions = actions;
  if (!ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa))
    return undo("ChangeServiceConfig2 (failure actions)");
  // The service writes its start, stop and failures to the Application log.
  if (auto r = registerEventSource(request.name, *exe); !r) {
    DeleteService(svc.get());
    return std::unexpected(r.error());
  }

  // The service reports a failed run as stopped with exit code 1 rather than
  // crashing: the actions must apply to that too, not only to a crash.
  // A manager without that setting still restarts after a crash: the
  // service is kept, and the caller says what is missing.
  Installed out{Narrow(commandLine)};
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  if (!ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
    if (GetLastError() != ERROR_INVALID_LEVEL) return undo("ChangeServiceConfig2 (failure actions flag)");
    out.restartOnCrashOnly = true;
  }
  return out;
}

std::expected<Uninstalled, ManagerFailure> Uninstall(const std::string& name,
                                                     std::chrono::milliseconds stopWait) {
  // Gone with the service, and also when only the source was left behind.
  if (auto r = removeEventSource(name); !r) return std::unexpected(r.error());
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return lastFailure("OpenSCManager");
  ScHandle svc(OpenServiceW(scm.get(), Widen(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!svc) return lastFailure("OpenService");

  auto status = queryStatus(svc.get());
  if (!status) return std::unexpected(status.error());
  Uninstalled out;
  bool stopped = status->dwCurrentState == SERVICE_STOPPED;
  out.wasRunning = !stopped;
  const auto deadline = std::chrono::steady_clock::now() + stopWait;
  bool stopSent = false;
  while (!stopped) {
    if (!stopSent) {
      SERVICE_STATUS ignored{};
      if (ControlService(svc.get(), SERVICE_CONTROL_STOP, &ignored)) {
        stopSent = true;
      } else {
        DWORD e = GetLastError();
        // Not active: it stopped meanwhile. Cannot accept the control: it is
        // still starting (asked again next round) or already stopping.
        if (e != ERROR_SERVICE_NOT_ACTIVE && e != ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
          return std::unexpected(failure("ControlService", e));
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = queryStatus(svc.get());
    if (!status) return std::unexpected(status.error());
    stopped = status->dwCurrentState == SERVICE_STOPPED;
  }

  // A service still running is marked for deletion and goes once it stops.
  if (!DeleteService(svc.get())) return lastFailure("DeleteService");
  if (!stopped) return std::unexpected(ManagerFailure{"", kErrorServiceRequestTimeout, "服务未及时停止"});
  return out;
}

}  // namespace zarn::service

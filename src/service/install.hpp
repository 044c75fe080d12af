#pragma once
// Registering the program with the Windows service control manager and
// removing it again (`zarn-client service install|uninstall`). The texts the
// operator reads are built here, once for every platform; the manager calls
// are in install_windows.cpp.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace zarn::service {

// The name the service is registered and dispatched under.
inline constexpr const char* kServiceName = "zarn-client";
// What the service list shows under the name.
inline constexpr const char* kServiceDescription =
    "按管理服务器下发的配置运行 frpc 隧道客户端，并在本机提供管理面板";

// After a failure the manager starts the service again: twice after 5 s, then
// after 60 s each time, so a service that cannot start (a taken panel port)
// does not restart in a tight loop. A day without failure starts the count anew.
inline constexpr std::uint32_t kRestartDelaysMs[] = {5000, 5000, 60000};
inline constexpr std::uint32_t kFailureResetSeconds = 24 * 60 * 60;

// How long uninstall waits for a running service to stop. The service itself
// gives its run 10 s after a stop request before it reports stopped.
inline constexpr std::chrono::milliseconds kUninstallStopWait{30000};

// Windows error codes the operator's texts tell apart.
inline constexpr std::uint32_t kErrorAccessDenied = 5;               // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;     // ERROR_SERVICE_DOES_NOT_EXIST
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;  // ERROR_SERVICE_MARKED_FOR_DELETE
inline constexpr std::uint32_t kErrorServiceExists = 1073;           // ERROR_SERVICE_EXISTS
inline constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;   // ERROR_SERVICE_REQUEST_TIMEOUT

// A failed call to the service manager.
struct ManagerFailure {
  std::string call;        // e.g. "CreateService"
  std::uint32_t code = 0;  // the Windows error code; 0 when the failure is not a system error
  std::string text;        // the system's text for the code, or what went wrong
};

struct InstallRequest {
  std::string name = kServiceName;
  std::string description = kServiceDescription;
  std::string configPath;  // absolute; passed to the service as -c <path>
};

// What install registered: the command line the manager starts the service with.
struct Installed {
  std::string commandLine;
  // Set when the manager keeps no flag to restart after a stop with an error
  // code (Wine's does not; Windows has it since Vista): restarts then follow
  // crashes only.
  bool restartOnCrashOnly = false;
};

struct Uninstalled {
  bool wasRunning = false;  // it was stopped first
};

// Whether this system has a service control manager to register with.
bool ManagerAvailable();

// Registers the service: automatic start, own process, LocalSystem, the
// running program's path (quoted) with -c and the configuration path, the
// description and the restart-on-failure actions. A service left half
// configured is removed again.
std::expected<Installed, ManagerFailure> Install(const InstallRequest& request);

// Stops the service when it runs (waiting at most stopWait) and deletes it.
// A service that did not stop in time is still deleted (the manager removes
// it once it has stopped), and the result is a failure with the code
// kErrorServiceRequestTimeout.
std::expected<Uninstalled, ManagerFailure> Uninstall(const std::string& name,
                                                     std::chrono::milliseconds stopWait = kUninstallStopWait);

// The line the operator reads for a failure of install (installing = true)
// or uninstall, without a line feed.
std::string FailureText(bool installing, const std::string& name, const ManagerFailure& failure);

}  // namespace zarn::service

// service_watch <service name> <seconds>
//
// Polls the service's status every millisecond and prints one line per change,
//   state=<n> exit=<win32 exit code> specific=<service-specific exit code>
// flushed at once, so a test sees short-lived states (start pending, stop
// pending) that separate `sc query` calls would miss. Before the service
// exists it prints nothing and keeps looking. Ends after <seconds>.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: service_watch <service name> <seconds>\n");
    return 2;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(_wtoi(argv[2]));
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) {
    std::fprintf(stderr, "OpenSCManager: error %lu\n", GetLastError());
    return 1;
  }
  SC_HANDLE svc = nullptr;
  SERVICE_STATUS_PROCESS last{};
  bool seen = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (svc == nullptr) svc = OpenServiceW(scm, argv[1], SERVICE_QUERY_STATUS);
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    if (svc != nullptr &&
        QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed)) {
      if (!seen || s.dwCurrentState != last.dwCurrentState || s.dwWin32ExitCode != last.dwWin32ExitCode ||
          s.dwServiceSpecificExitCode != last.dwServiceSpecificExitCode) {
        std::printf("state=%lu exit=%lu specific=%lu\n", s.dwCurrentState, s.dwWin32ExitCode,
                    s.dwServiceSpecificExitCode);
        std::fflush(stdout);
        last = s;
        seen = true;
      }
    } else if (svc != nullptr) {
      // Deleted meanwhile: look for it again.
      CloseServiceHandle(svc);
      svc = nullptr;
      seen = false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (svc != nullptr) CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  return 0;
}

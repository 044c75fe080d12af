// service_config <service name>
//
// Prints the service's registration as the service manager holds it, one
// key=value line each (the fields of `sc qc`, `sc qdescription` and
// `sc qfailure` on Windows):
//   type=<n> start=<n> error=<n> binary=<command line> account=<name> display=<name>
//   description=<text>
//   reset=<seconds> actions=<type>/<delay ms>,... command=<text> reboot=<text>
//     (only actions=unsupported where the manager does not report them)
//   non_crash=<0|1|unsupported>
// Exit code 1 with a line on standard error when the service cannot be opened
// or a query fails (the failing call and the error code).
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* w) {
  if (w == nullptr || *w == L'\0') return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

int fail(const char* call) {
  std::fprintf(stderr, "%s: error %lu\n", call, GetLastError());
  return 1;
}

// QueryServiceConfig2W for one level, into a buffer of the size it asks for.
bool query2(SC_HANDLE svc, DWORD level, std::vector<BYTE>& buf) {
  DWORD needed = 0;
  buf.assign(8, 0);
  if (QueryServiceConfig2W(svc, level, buf.data(), static_cast<DWORD>(buf.size()), &needed)) return true;
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
  buf.assign(needed, 0);
  return QueryServiceConfig2W(svc, level, buf.data(), static_cast<DWORD>(buf.size()), &needed);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: service_config <service name>\n");
    return 2;
  }
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return fail("OpenSCManager");
  SC_HANDLE svc = OpenServiceW(scm, argv[1], SERVICE_QUERY_CONFIG);
  if (svc == nullptr) return fail("OpenService");

  DWORD needed = 0;
  QueryServiceConfigW(svc, nullptr, 0, &needed);
  std::vector<BYTE> buf(needed);
  auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!QueryServiceConfigW(svc, qc, needed, &needed)) return fail("QueryServiceConfig");
  std::printf("type=%lu\nstart=%lu\nerror=%lu\nbinary=%s\naccount=%s\ndisplay=%s\n", qc->dwServiceType,
              qc->dwStartType, qc->dwErrorControl, utf8(qc->lpBinaryPathName).c_str(),
              utf8(qc->lpServiceStartName).c_str(), utf8(qc->lpDisplayName).c_str());

  std::vector<BYTE> b2;
  if (!query2(svc, SERVICE_CONFIG_DESCRIPTION, b2)) return fail("QueryServiceConfig2 (description)");
  std::printf("description=%s\n",
              utf8(reinterpret_cast<SERVICE_DESCRIPTIONW*>(b2.data())->lpDescription).c_str());

  if (query2(svc, SERVICE_CONFIG_FAILURE_ACTIONS, b2)) {
    const auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(b2.data());
    std::string actions;
    for (DWORD i = 0; i < fa->cActions; ++i) {
      if (i > 0) actions += ",";
      actions += std::to_string(fa->lpsaActions[i].Type) + "/" + std::to_string(fa->lpsaActions[i].Delay);
    }
    std::printf("reset=%lu\nactions=%s\ncommand=%s\nreboot=%s\n", fa->dwResetPeriod, actions.c_str(),
                utf8(fa->lpCommand).c_str(), utf8(fa->lpRebootMsg).c_str());
  } else if (GetLastError() == ERROR_INVALID_LEVEL) {
    std::printf("actions=unsupported\n");  // Wine's manager accepts them but does not report them
  } else {
    return fail("QueryServiceConfig2 (failure actions)");
  }

  if (query2(svc, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, b2)) {
    std::printf("non_crash=%d\n",
                reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(b2.data())->fFailureActionsOnNonCrashFailures
                    ? 1
                    : 0);
  } else if (GetLastError() == ERROR_INVALID_LEVEL) {
    std::printf("non_crash=unsupported\n");  // Wine's manager has no such setting
  } else {
    return fail("QueryServiceConfig2 (failure actions flag)");
  }
  std::fflush(stdout);
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  return 0;
}

#include "platform/windows_api.hpp"
#include <psapi.h>

#include "platform/process_stats.hpp"

namespace zarn::platform {

std::optional<double> ProcessStartTime() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return std::nullopt;
  ULARGE_INTEGER t;
  t.LowPart = created.dwLowDateTime;
  t.HighPart = created.dwHighDateTime;
  // 100 ns units since 1601-01-01; the Unix epoch is 11644473600 s later.
  return static_cast<double>(t.QuadPart) / 1e7 - 11644473600.0;
}

std::optional<std::uint64_t> ResidentMemoryBytes() {
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  // The kernel32 export, so that no psapi.dll import is needed.
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return std::nullopt;
  return static_cast<std::uint64_t>(pmc.WorkingSetSize);
}

std::string SystemDescription() {
  // RtlGetVersion tells the real version whatever the program's manifest says.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  std::string text = "Windows";
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    if (auto fn = reinterpret_cast<RtlGetVersionFn>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))) {
      OSVERSIONINFOW v{};
      v.dwOSVersionInfoSize = sizeof v;
      if (fn(&v) == 0) {
        text += " " + std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." +
                std::to_string(v.dwBuildNumber);
      }
    }
  }
  SYSTEM_INFO si{};
  GetNativeSystemInfo(&si);
  switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return text + " x86_64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return text + " arm64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return text + " x86";
    default:
      return text;
  }
}

}  // namespace zarn::platform

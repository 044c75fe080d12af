#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/process_stats.hpp"

namespace zarn::platform {

std::optional<double> ProcessStartTime() {
  // Field 22 of /proc/self/stat: clock ticks after boot; /proc/stat's btime: boot in epoch seconds.
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');  // the command name may hold spaces and parentheses
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 22 && (fields >> field); ++i) {
    if (i == 22) ticks = std::strtoull(field.c_str(), nullptr, 10);
  }
  if (ticks == 0) return std::nullopt;
  std::ifstream procStat("/proc/stat");
  std::string line;
  while (std::getline(procStat, line)) {
    if (line.rfind("btime ", 0) == 0) {
      const long hz = sysconf(_SC_CLK_TCK);
      if (hz <= 0) return std::nullopt;
      return static_cast<double>(std::strtoull(line.c_str() + 6, nullptr, 10)) +
             static_cast<double>(ticks) / static_cast<double>(hz);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ResidentMemoryBytes() {
  std::ifstream statm("/proc/self/statm");
  unsigned long long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return std::nullopt;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return resident * static_cast<std::uint64_t>(page);
}

std::string SystemDescription() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

}  // namespace zarn::platform

#pragma once
// Helpers of the fuzz programs that touch files: one scratch folder per
// process (in memory when /dev/shm exists, since Save syncs to disk), and the
// comparison of two configuration records.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <tuple>

#include "check.hpp"
#include "config/config.hpp"

namespace zarn::fuzz {

// The scratch folder, created on first use and removed when the process ends normally.
inline const std::string& ScratchDir() {
  // Never destroyed: the exit handler below still reads it.
  static const std::string& dir = *new std::string([] {
    std::error_code ec;
    std::string base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "";
    if (base.empty()) {
      const char* t = std::getenv("TMPDIR");
      base = t && *t ? t : "/tmp";
    }
    std::string tmpl = base + "/zarn-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Failed(__FILE__, __LINE__, "mkdtemp", tmpl);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ScratchDir(), ignored);
    });
    return tmpl;
  }());
  return dir;
}

// "" when the records hold the same settings and path, else the first difference.
inline std::string ConfigDifference(const config::Config& a, const config::Config& b) {
  auto tie = [](const config::Config& c) {
    return std::tie(c.DataDir, c.PanelAddr, c.PanelPort, c.ServerURL, c.ClientID, c.ClientKey, c.FrpcBin,
                    c.ProxyURL, c.FrpcConfigPath, c.FrpcAdminAddr, c.FrpcAdminUser, c.FrpcAdminPassword,
                    c.LogFile, c.OpenBrowser, c.InsecureSkipTLS, c.PanelGroup, c.ConfigPath);
  };
  if (tie(a) == tie(b)) return {};
  // Encode names the settings; the path is compared on its own.
  if (a.ConfigPath != b.ConfigPath) return "config path " + Show(a.ConfigPath) + " vs " + Show(b.ConfigPath);
  return "first:\n" + config::Encode(a) + "second:\n" + config::Encode(b);
}

}  // namespace zarn::fuzz

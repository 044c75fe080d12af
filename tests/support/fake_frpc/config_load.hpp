#pragma once
// Loading a client configuration file the way frpc 0.70 does, as far as our
// program depends on it: template pass, TOML parse, key and type checks against
// the schema, duplicate names, validation. Errors carry frpc's texts.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake_frpc {

struct Proxy {
  std::string name;
  std::string type;
  std::string localIP = "127.0.0.1";
  std::int64_t localPort = 0;
  std::int64_t remotePort = 0;
  std::vector<std::string> customDomains;
  std::string subdomain;
  std::string plugin;
  std::string canonical;  // the entry as loaded, to tell changed proxies on reload
};

struct ClientConfig {
  std::string serverAddr = "0.0.0.0";
  std::int64_t serverPort = 7000;
  std::string authToken;
  bool loginFailExit = true;
  std::string logTo = "console";
  std::string logLevel = "info";
  bool disablePrintColor = false;
  std::string webAddr = "127.0.0.1";
  std::int64_t webPort = 0;
  std::string webUser;
  std::string webPassword;
  std::vector<Proxy> proxies;  // after the start/enabled filter
};

enum class Purpose { Start, Verify, Reload };

struct LoadResult {
  bool ok = false;
  std::string error;  // frpc's text (may span lines)
  ClientConfig config;
};

LoadResult LoadConfig(const std::string& path, bool strict, Purpose purpose, const nlohmann::json& schema);

}  // namespace fake_frpc

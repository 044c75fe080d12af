#pragma once
// Turns one configuration answer into the text of frpc's TOML configuration file.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "protocol/records.hpp"

namespace zarn::agent {

// The client-configuration fields the file is built from. The caller copies
// them (the client key under the agent's read lock) so rendering holds no lock.
struct RenderInputs {
  std::string clientKey;
  std::string proxyUrl;
  std::string adminAddr;
  std::string adminUser;
  std::string adminPassword;

  bool operator==(const RenderInputs&) const = default;
};

// The whole frpc configuration text. Keys are sorted, so the same inputs always
// give the same bytes. Every "{" inside a string is written as \u007b: frpc runs
// its file through a template engine before parsing, and "{{" in a value (a
// proxy name, a domain, the client key) would otherwise be evaluated.
Result<std::string> RenderFrpcConfig(const RenderInputs& in, const protocol::ClientConfigResponse& answer);

// The file that receives frpc's output (its log lines among it, the rendered
// file sends them to standard output): beside the process log, named after it.
std::string FrpcOutputPath(std::string_view logFile);

// What frpc reads of its file only when it starts: every input of the file
// outside the proxy list. A reload applies only the proxy list, so two
// applications whose common settings differ need a restart of frpc.
struct CommonSettings {
  RenderInputs inputs;
  std::string serverAddr;
  std::int64_t serverPort = 0;
  std::string token;
  bool tlsEnable = false;
  std::string clientId;

  bool operator==(const CommonSettings&) const = default;
};
CommonSettings CommonSettingsOf(const RenderInputs& in, const protocol::ClientConfigResponse& answer);

struct HostPort {
  std::string host;
  std::int64_t port = 0;
};

// Splits "host:port" ("[v6]:port" for IPv6). An address that does not split
// gives "127.0.0.1" and defaultPort; a port that is not a decimal number
// (optional sign), or is 0 or negative, gives defaultPort. No upper bound.
HostPort SplitHostPort(std::string_view addr, std::int64_t defaultPort);

}  // namespace zarn::agent

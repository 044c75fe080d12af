#pragma once
// The records exchanged with the management server and their JSON form.
//
// Reading: keys are matched exactly; an absent or null key leaves the field at
// its zero value; keys a record does not name are ignored; a value of the wrong
// JSON type (a string for an integer, 1.5 or 1e400 for an integer, a number
// outside the signed 64-bit range) is an error, never a silent conversion.
// Writing: fields marked "omitted when empty" are left out when they hold "",
// 0, false or an empty list.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "protocol/proxy_status.hpp"

namespace zarn::protocol {

// Configuration bodies are read up to this many bytes; the authentication body too.
inline constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;

struct ClientAuthRequest {
  std::string ClientID;   // "client_id"
  std::string ClientKey;  // "client_key"
  std::string AgentVer;   // "agent_version", omitted when empty
  std::string Hostname;   // "hostname", omitted when empty (this client never fills it)
  std::string OS;         // "os", omitted when empty
};

struct ClientAuthResponse {
  std::string Token;               // "token"
  std::int64_t ExpiresAt = 0;      // "expires_at", Unix seconds
  std::int64_t ConfigVersion = 0;  // "config_version"
};

struct FrpServerInfo {
  std::string ServerAddr;       // "server_addr"
  std::int64_t ServerPort = 0;  // "server_port"
  std::string Token;            // "token"
  bool TLSEnable = false;       // "tls_enable"
};

struct ClientInfo {
  std::string ClientID;  // "client_id"
  std::string Name;      // "name"
};

struct ProxyConfig {
  std::string Name;                        // "name"
  std::string Type;                        // "type"
  std::string LocalIP;                     // "local_ip"
  std::int64_t LocalPort = 0;              // "local_port"
  std::int64_t RemotePort = 0;             // "remote_port", omitted when empty
  std::vector<std::string> CustomDomains;  // "custom_domains", omitted when empty
  std::string Subdomain;                   // "subdomain", omitted when empty
  std::vector<std::string> Locations;      // "locations", omitted when empty
  bool UseEncryption = false;              // "use_encryption", omitted when empty
  bool UseCompression = false;             // "use_compression", omitted when empty
  std::string ExtraConfig;                 // "extra_config", omitted when empty

  bool operator==(const ProxyConfig&) const = default;
};

struct ClientConfigResponse {
  std::int64_t Version = 0;          // "version"
  FrpServerInfo Frp;                 // "frp"
  ClientInfo Client;                 // "client"
  std::vector<ProxyConfig> Proxies;  // "proxies"
};

// The authentication body this client sends: the ID and key, agent "zarn-client", OS "windows".
ClientAuthRequest MakeAuthRequest(std::string clientId, std::string clientKey);

std::string ToJson(const ClientAuthRequest& r);
std::string ToJson(const ClientAuthResponse& r);
std::string ToJson(const ClientConfigResponse& r);
std::string ToJson(const ProxyStatus& r);

// Decodes the first JSON value of text; whatever follows it is not looked at.
Result<ClientAuthResponse> DecodeAuthResponse(std::string_view text);

// The whole text must be one JSON value (surrounding white space allowed).
Result<ClientConfigResponse> ParseConfigResponse(std::string_view text);
Result<ProxyStatus> ParseProxyStatus(std::string_view text);

// frpc's /api/status answer: one JSON value (whatever follows it is not read),
// null or an object whose members are lists of proxy objects. Of each object
// "name", "status" and "err" are read (the exact member name first, else one
// that differs only in letter case). Nesting is limited as for the answers above.
Result<std::vector<ProxyStatus>> ParseStatusAnswer(std::string_view text);

// frpc's status answers are read up to this many bytes: far more than 10,000
// proxies produce (about 200 bytes each), and a bound on what a hostile one costs.
inline constexpr std::size_t kMaxStatusBodyBytes = 8 * 1024 * 1024;

// True when text is a JSON object whose "unchanged" is the boolean true; any
// other keys are ignored. Anything else (including text that is not JSON) is false.
bool IsUnchangedAnswer(std::string_view text);

// A configuration answer read once: nullopt for the unchanged answer, else the
// new configuration (as ParseConfigResponse reads it).
Result<std::optional<ClientConfigResponse>> ParseConfigAnswer(std::string_view text);

}  // namespace zarn::protocol

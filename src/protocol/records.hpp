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

namespace zarn::protocol {

// Configuration bodies are read up to this many bytes; the authentication body too.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{4} * 1024 * 1024;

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

// Decodes the first JSON value of text; whatever follows it is not looked at.
Result<ClientAuthResponse> DecodeAuthResponse(std::string_view text);

// A configuration answer: the whole text must be one JSON value (surrounding
// white space allowed). nullopt for the unchanged answer (an object whose
// "unchanged" is the boolean true; its other keys are ignored), else the new
// configuration.
Result<std::optional<ClientConfigResponse>> ParseConfigAnswer(std::string_view text);

}  // namespace zarn::protocol

#pragma once
// The agent's status record as the panel receives it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarn::agent {

struct ProxyView {
  std::string Name;
  std::string Type;
  std::string Local;  // "LocalIP:LocalPort"
  std::int64_t RemotePort = 0;
  std::string CustomDomain;     // custom domains joined with ","
  std::string Status;           // frpc's word ("running", "start error", ...), or "unknown" / "stopped"
  std::string Error;            // frpc's text
  std::string RemoteAddr;       // where frpc says the proxy is reachable; "" when it does not say
  std::string StatusChangedAt;  // RFC 3339: when Status last changed as the agent saw it
  // Whether the local service accepted a TCP connection at the last check;
  // nullopt when not checked (udp, no local port, not yet, or the tunnel stopped).
  std::optional<bool> LocalOk;
  std::string LocalCheckedAt;  // RFC 3339 of that check; "" when none
  std::string Reason;          // plain Chinese reason leading the row; "" when none applies

  bool operator==(const ProxyView&) const = default;
};

struct Snapshot {
  bool Configured = false;
  std::string ServerURL;
  std::string ClientID;
  std::string State;
  std::string LastError;
  bool FrpcRunning = false;
  std::string FrpcError;
  std::string FrpcVersion;  // what `frpc -v` printed; "" when not (yet) read
  std::string FrpcReason;   // plain Chinese reason for FrpcError; "" when not one we know
  std::int64_t ConfigVersion = 0;
  std::string LastSync;            // RFC 3339, whole seconds; "" when never
  std::vector<ProxyView> Proxies;  // never null in JSON
  // "" when the proxies' states are frpc's current answer (or there is none to
  // give); otherwise frpc did not answer in time and they are its last known
  // answer, of this time (RFC 3339, whole seconds).
  std::string ProxiesAsOf;
  std::optional<std::vector<std::string>> Logs;  // null in JSON when the activity log is empty

  bool operator==(const Snapshot&) const = default;
};

}  // namespace zarn::agent

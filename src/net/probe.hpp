#pragma once
// One connection attempt to a URL's server, step by step, for the diagnostics
// report: name resolution, TCP connect and (for https) the TLS handshake, each
// with its time, and the server certificate's subject, issuer and expiry.
// Nothing is sent over the connection.

#include <chrono>
#include <stop_token>
#include <string>

#include "net/http_client.hpp"

namespace zarn::net {

struct ProbeResult {
  enum class Step { None, Resolve, Connect, Tls, Other };
  Step failedAt = Step::None;  // None: every step succeeded
  std::string error;           // libcurl's text for the failure
  std::string proxy;           // the proxy the connection went through, "" when direct
  std::string address;         // the address connected to (the proxy's when there is one)
  bool https = false;
  // Milliseconds from the start to the end of each step; negative when not reached.
  double resolvedMs = -1, connectedMs = -1, tlsMs = -1, totalMs = 0;
  // The first certificate the server sent, when the handshake got that far.
  std::string certSubject, certIssuer, certExpiry;
};

// Connects as options say (proxy, certificate checks) within timeout; a stop
// request ends the attempt at once (failedAt Other, "canceled").
ProbeResult Probe(const std::string& url, const ClientOptions& options, std::chrono::milliseconds timeout,
                  std::stop_token stop = {});

}  // namespace zarn::net

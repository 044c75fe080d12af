#pragma once
// The two exchanges with the management server: trading the client's ID and
// key for a bearer token, and pulling the configuration newer than a version.
// They hold no state: the agent keeps the token, its expiry and the lock that
// guards them, and passes in copies taken under that lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "config/config.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"
#include "protocol/records.hpp"

namespace zarn::agent {

// Options of the agent's one management-server client: 20 s per exchange, the
// configured proxy (or the environment's), and the certificate-check switch.
net::ClientOptions ManagementClientOptions(const config::Config& cfg);

// A token may be used again while it is non-empty and now is strictly before
// its expiry minus 120 s (on any one clock).
inline constexpr std::chrono::seconds kTokenRenewMargin{120};
template <class TimePoint>
bool TokenReusable(const std::string& token, TimePoint expiry, TimePoint now) {
  return !token.empty() && now < expiry - kTokenRenewMargin;
}

// How long a token just issued lives from its receipt: "expires_at" less the
// server's own time of the answer (its Date header), so that a server's and
// this machine's clocks set apart neither cut it short nor stretch it; without
// a Date, less the local time of receipt. Zero for an "expires_at" absent or 0
// (never reused). Kept within ±100 years.
std::chrono::seconds TokenLifetime(std::int64_t expiresAt, std::optional<std::int64_t> serverDate,
                                   std::chrono::system_clock::time_point receivedAt);

// "expires_at" (Unix seconds) as a time point, clamped to what the clock can hold.
std::chrono::system_clock::time_point ExpiryTime(std::int64_t expiresAt);

// POST serverUrl + "/api/client/v1/auth". Status 200 gives the decoded answer
// (the first JSON value of a body read up to 4 MiB; one that cannot be decoded
// within that limit is reported as too large); any other status gives
// "服务端返回 %d" without the body being read. An answer without a token fails
// ("服务端的认证应答中没有令牌"), and a token holding a control character is
// refused ("服务端返回的令牌含有控制字符"): it would go raw into a header.
// serverDate, when given, receives the answer's Date (Unix seconds) or nullopt.
Result<protocol::ClientAuthResponse> Authenticate(net::HttpClient& http, const std::string& serverUrl,
                                                  const std::string& clientId, const std::string& clientKey,
                                                  std::stop_token stop,
                                                  std::optional<std::int64_t>* serverDate = nullptr);

// The unchanged answer: the version asked for is still current.
struct Unchanged {};
using FetchResult = std::variant<std::shared_ptr<const protocol::ClientConfigResponse>, Unchanged>;

// GET serverUrl + "/api/client/v1/config?version=N" with "Authorization: Bearer " + token.
// Status 200: the body, read up to 4 MiB (a longer one fails as larger than
// that limit), is the unchanged answer or a new configuration. Any other
// status: "服务端返回 %d".
Result<FetchResult> FetchConfig(net::HttpClient& http, const std::string& serverUrl, const std::string& token,
                                std::int64_t version, std::stop_token stop);

}  // namespace zarn::agent

#include "agent/mgmt_client.hpp"

#include <limits>

namespace zarn::agent {

namespace {

Error statusError(long status) {
  return Error("服务端返回 " + std::to_string(status));
}

// The token goes into a request header as it stands: a line break would end the
// header early (and could add headers or a second request), a NUL would cut it.
// An answer cut at the read limit would otherwise be reported as bad JSON at
// the limit's offset, blaming the server's encoding rather than its size.
Error tooLargeError() {
  return Error("服务端应答超过 " + std::to_string(protocol::kMaxBodyBytes / (std::size_t{1024} * 1024)) +
               " MiB 上限（" + std::to_string(protocol::kMaxBodyBytes) + " 字节）");
}

bool hasControlChar(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

net::ClientOptions ManagementClientOptions(const config::Config& cfg) {
  net::ClientOptions o;
  o.timeout = std::chrono::seconds(20);
  o.proxyUrl = cfg.ProxyURL;
  o.useEnvProxy = true;
  o.insecureSkipTLS = cfg.InsecureSkipTLS;
  o.maxRedirects = 10;
  return o;
}

std::chrono::seconds TokenLifetime(std::int64_t expiresAt, std::optional<std::int64_t> serverDate,
                                   std::chrono::system_clock::time_point receivedAt) {
  using namespace std::chrono;
  if (expiresAt == 0) return seconds(0);
  constexpr std::int64_t limit = std::int64_t{100} * 366 * 24 * 3600;
  const std::int64_t issuedAt =
      serverDate ? *serverDate : duration_cast<seconds>(receivedAt.time_since_epoch()).count();
  // Both within ±2^62 before subtracting: no overflow.
  const auto clampTo = [](std::int64_t v, std::int64_t bound) {
    return v > bound ? bound : v < -bound ? -bound : v;
  };
  const std::int64_t life = clampTo(expiresAt, INT64_MAX / 4) - clampTo(issuedAt, INT64_MAX / 4);
  return seconds(clampTo(life, limit));
}

std::chrono::system_clock::time_point ExpiryTime(std::int64_t expiresAt) {
  using namespace std::chrono;
  // Keep a margin so that subtracting the renew margin cannot overflow either.
  constexpr std::int64_t limit =
      duration_cast<seconds>(system_clock::duration::max()).count() - 2 * kTokenRenewMargin.count();
  if (expiresAt > limit) expiresAt = limit;
  if (expiresAt < -limit) expiresAt = -limit;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(expiresAt)));
}

Result<protocol::ClientAuthResponse> Authenticate(net::HttpClient& http, const std::string& serverUrl,
                                                  const std::string& clientId, const std::string& clientKey,
                                                  std::stop_token stop,
                                                  std::optional<std::int64_t>* serverDate) {
  net::Request req;
  req.method = "POST";
  req.url = serverUrl + "/api/client/v1/auth";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = protocol::ToJson(protocol::MakeAuthRequest(clientId, clientKey));
  req.maxBody = protocol::kMaxBodyBytes;
  req.readBodyOnlyStatus = 200;
  // The body holds the client key: it goes to the configured origin only.
  req.sameOriginRedirectsOnly = true;
  auto resp = http.Do(req, stop);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(statusError(resp->status));
  if (serverDate) *serverDate = resp->serverDate;
  auto auth = protocol::DecodeAuthResponse(resp->body);
  if (!auth) return resp->truncated ? Fail(tooLargeError()) : Fail(auth.error());
  // "{}" or "null" decode without error: without a token every later request
  // would carry an empty bearer and fail as if refused.
  if (auth->Token.empty()) return Fail("服务端的认证应答中没有令牌");
  if (hasControlChar(auth->Token)) return Fail("服务端返回的令牌含有控制字符");
  return auth;
}

Result<FetchResult> FetchConfig(net::HttpClient& http, const std::string& serverUrl, const std::string& token,
                                std::int64_t version, std::stop_token stop) {
  net::Request req;
  req.method = "GET";
  req.url = serverUrl + "/api/client/v1/config?version=" + std::to_string(version);
  req.headers = {{"Authorization", "Bearer " + token}};
  req.maxBody = protocol::kMaxBodyBytes;
  req.readBodyOnlyStatus = 200;
  auto resp = http.Do(req, stop);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(statusError(resp->status));
  if (resp->truncated) return Fail(tooLargeError());
  auto answer = protocol::ParseConfigAnswer(resp->body);
  if (!answer) return Fail(answer.error());
  if (!*answer) return FetchResult(Unchanged{});
  return FetchResult(std::make_shared<const protocol::ClientConfigResponse>(std::move(**answer)));
}

}  // namespace zarn::agent

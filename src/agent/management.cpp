#include "agent/management.hpp"

#include <utility>

namespace zarn::agent {

HttpManagementServer::HttpManagementServer(net::ClientOptions options) : http_(std::move(options)) {}

Result<AuthAnswer> HttpManagementServer::Authenticate(const std::string& serverUrl,
                                                      const std::string& clientId,
                                                      const std::string& clientKey, std::stop_token stop) {
  AuthAnswer out;
  auto r = agent::Authenticate(http_, serverUrl, clientId, clientKey, std::move(stop), &out.serverDate);
  if (!r) return Fail(r.error());
  out.response = std::move(*r);
  return out;
}

Result<FetchResult> HttpManagementServer::Fetch(const std::string& serverUrl, const std::string& token,
                                                std::int64_t version, std::stop_token stop) {
  return FetchConfig(http_, serverUrl, token, version, std::move(stop));
}

}  // namespace zarn::agent

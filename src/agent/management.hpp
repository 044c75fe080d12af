#pragma once
// The management server as the agent uses it: the two exchanges of
// mgmt_client behind one small interface, so that tests can answer in-process.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "agent/mgmt_client.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"
#include "protocol/records.hpp"

namespace zarn::agent {

// An authentication's answer with the server's own time of it (its Date
// header, Unix seconds), when it gave one.
struct AuthAnswer {
  protocol::ClientAuthResponse response;
  std::optional<std::int64_t> serverDate;
};

class ManagementServer {
 public:
  virtual ~ManagementServer() = default;
  // See agent::Authenticate.
  virtual Result<AuthAnswer> Authenticate(const std::string& serverUrl, const std::string& clientId,
                                          const std::string& clientKey, std::stop_token stop) = 0;
  // See agent::FetchConfig.
  virtual Result<FetchResult> Fetch(const std::string& serverUrl, const std::string& token,
                                    std::int64_t version, std::stop_token stop) = 0;
};

// The production server: mgmt_client's exchanges over one HTTP client.
class HttpManagementServer final : public ManagementServer {
 public:
  explicit HttpManagementServer(net::ClientOptions options);
  Result<AuthAnswer> Authenticate(const std::string& serverUrl, const std::string& clientId,
                                  const std::string& clientKey, std::stop_token stop) override;
  Result<FetchResult> Fetch(const std::string& serverUrl, const std::string& token, std::int64_t version,
                            std::stop_token stop) override;

 private:
  net::HttpClient http_;
};

}  // namespace zarn::agent

#pragma once
// frpc's local admin API as this program uses it: a hot reload of the
// configuration file, and the run state of every proxy.

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "net/http_client.hpp"
#include "protocol/proxy_status.hpp"

namespace zarn::frpc {

struct AdminSettings {
  std::string addr;  // host and port joined by a colon, as configured
  std::string user;  // Basic authentication, sent with every request
  std::string password;
  std::chrono::milliseconds timeout{5000};  // one whole exchange: connecting, waiting, reading
};

// frpc's status answers are read up to this many bytes: far more than 10,000
// proxies produce (about 200 bytes each), and a bound on what a hostile one
// costs. A longer answer is cut there and then fails to parse.
inline constexpr std::size_t kMaxStatusBodyBytes = std::size_t{8} * 1024 * 1024;

// A reload's refusal is read up to this many bytes; frpc's texts are far shorter.
inline constexpr std::size_t kMaxRefusalBytes = std::size_t{64} * 1024;

class AdminClient {
 public:
  explicit AdminClient(AdminSettings settings);
  AdminClient(const AdminClient&) = delete;
  AdminClient& operator=(const AdminClient&) = delete;

  // GET /api/reload?strictConfig=true: the file is checked as strictly as at
  // frpc's start, so a file frpc reloads is one it also starts with. Error: the
  // transport failure; frpc's refusal of the file (400 with a "Msg") as that
  // text, with *refused set when given (frpc then runs on as before); or
  // "frpc reload 返回 <code>" for any other status but 200. A stop request
  // abandons the exchange at once.
  Status Reload(std::stop_token stop = {}, bool* refused = nullptr);
  // GET /healthz (no authentication): whether frpc's admin API answers 200.
  bool Healthy(std::stop_token stop = {});
  // GET /api/status, flattened (see ParseStatusAnswer). Error: the transport
  // failure, "frpc status 返回 <code>" for any status other than 200, or the
  // reader's error. A stop request abandons the exchange at once.
  Result<std::vector<protocol::ProxyStatus>> ProxyStatus(std::stop_token stop = {});

  const AdminSettings& Settings() const { return settings_; }

 private:
  const AdminSettings settings_;
  const std::string reloadUrl_;
  const std::string healthUrl_;
  const std::string statusUrl_;
  net::HttpClient http_;
};

// Reads frpc's /api/status answer: one JSON value (whatever follows it is not
// read), null or an object whose members are lists (or null) of proxy objects
// (or null, which gives an empty record). Of each object the string members
// "name", "status", "err", "remote_addr" and "plugin" are read, matched exactly or without regard to
// letter case, the last one in the object winning; a null member leaves its
// field empty, every other member is skipped. A member of the answer that
// appears twice counts once, with its last list. Records come in the order of
// the answer. Nesting deeper than 10,000 levels is refused, so a hostile answer
// costs time and memory in proportion to its size only. Errors read like Go's
// decoder's: a syntax error before a type error.
Result<std::vector<protocol::ProxyStatus>> ParseStatusAnswer(std::string_view text);

}  // namespace zarn::frpc

#pragma once
// The mock management server as a child process, with its control routes.
// Linux only.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kit.hpp"
#include "net/http_client.hpp"
#include "ports.hpp"
#include "process.hpp"

namespace zarn::mgmttest {

using json = nlohmann::json;
using zarn::testing::Proc;
using zarn::testing::Sandbox;
using zarn::testing::ScopedEnv;

inline std::string MockPath() {
  return ZARN_BINARY_DIR "/tests/support/mock_server/mock_mgmt_server";
}

class MockServer {
 public:
  explicit MockServer(std::vector<std::string> flags = {}, bool tls = false) : tls_(tls) {
    std::vector<std::string> args = {"--exit-on-stdin-eof", "--client-id", "c-1", "--client-key", "k-1"};
    args.insert(args.end(), flags.begin(), flags.end());
    // It binds port 0 and prints the port it got on its first line; it ends
    // when its standard input does, so also when the test crashes.
    zarn::testing::ProcOptions options;
    options.holdStdin = true;
    child_ = std::make_unique<Proc>(MockPath(), args, options);
    if (auto line = child_->FirstLine()) port_ = std::stoi(*line);
    net::ClientOptions o;
    o.useEnvProxy = false;
    o.insecureSkipTLS = true;
    o.timeout = std::chrono::seconds(10);
    control_ = std::make_unique<net::HttpClient>(o);
  }

  bool Ok() const { return port_ > 0; }
  int Port() const { return port_; }
  std::string Url(const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
  }

  json Control(const std::string& method, const std::string& path, const std::string& body = "") {
    net::Request r;
    r.method = method;
    r.url = Url() + path;
    r.body = body;
    auto resp = control_->Do(r);
    if (!resp || resp->status != 200) return json();
    return json::parse(resp->body, nullptr, false);
  }
  json Publish(const json& cfg) { return Control("POST", "/_control/publish", cfg.dump()); }
  json Fault(const json& f) { return Control("POST", "/_control/fault", f.dump()); }
  json Settings(const json& s) { return Control("POST", "/_control/settings", s.dump()); }
  json Requests() { return Control("GET", "/_control/requests"); }
  json State() { return Control("GET", "/_control/state"); }

  // Waits until n configuration requests are held open.
  bool WaitHeld(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return zarn::testing::WaitUntil([&] { return State().value("held", -1) == n; }, timeout);
  }

 private:
  bool tls_;
  std::unique_ptr<Proc> child_;
  int port_ = 0;
  std::unique_ptr<net::HttpClient> control_;
};

}  // namespace zarn::mgmttest

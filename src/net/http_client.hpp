#pragma once
// A small HTTP client over libcurl. One client is built per peer (management
// server, frpc admin API) and lives as long as its owner; it keeps connections
// open between requests and may be used from several threads at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace zarn::net {

struct ClientOptions {
  // Limit for one whole exchange: connecting, sending, waiting and reading the body.
  std::chrono::milliseconds timeout{20000};
  // Fixed proxy for every request. Used only when it parses as a URL; otherwise
  // (and when empty) the proxy comes from the environment, if useEnvProxy.
  std::string proxyUrl;
  // Take HTTP_PROXY / HTTPS_PROXY / NO_PROXY (either letter case) from the environment.
  bool useEnvProxy = true;
  bool insecureSkipTLS = false;
  long maxRedirects = 10;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent preemptively with every request when set.
  std::optional<std::pair<std::string, std::string>> basicAuth;
  // At most this many body bytes are kept; the rest is not read (Response::truncated).
  std::size_t maxBody = std::numeric_limits<std::size_t>::max();
  // Read the body only when the final status is this one (0: always read it).
  long readBodyOnlyStatus = 0;
  // Follow a redirect only to the request's own origin (scheme, host and
  // port): for a request whose body is a secret. Whatever this says, a
  // redirect from https to http is never followed.
  bool sameOriginRedirectsOnly = false;
};

struct Response {
  long status = 0;
  std::string body;
  bool truncated = false;  // the body was longer than Request::maxBody
  // The final answer's "Date" header as Unix seconds, when it had one that parses.
  std::optional<std::int64_t> serverDate;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request. A transport failure's text names the method and the URL
  // (its password masked), like `Get "http://h/x": <reason>`. A redirect that
  // is not followed (see Request) fails with `<Method> "<url>": 拒绝…重定向到 <target>`. A stop request
  // abandons the exchange at once with the error `<Method> "<url>": context canceled`.
  Result<Response> Do(const Request& request, std::stop_token stop = {});

  const ClientOptions& Options() const { return options_; }

 private:
  struct Handle;
  std::unique_ptr<Handle> acquire();
  void release(std::unique_ptr<Handle> h);

  ClientOptions options_;
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// The proxy a request to url would use under these options ("" for none), and
// the no-proxy list handed to libcurl. Exposed for tests.
struct ProxyChoice {
  std::string proxy;
  std::string noProxy;
};
ProxyChoice ChooseProxy(const ClientOptions& options, const std::string& url);

// "GET" -> "Get", as Go's net/http names methods in its errors.
std::string MethodWord(const std::string& method);

}  // namespace zarn::net

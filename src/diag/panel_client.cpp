#include "diag/panel_client.hpp"

#include <nlohmann/json.hpp>

#include "core/url.hpp"
#include "core/utf8.hpp"
#include "net/http_client.hpp"

namespace zarn::diag {

namespace {

std::string withoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

std::string PanelBase(const config::Config& cfg) {
  std::string host = cfg.PanelAddr;
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(cfg.PanelPort);
}

Result<PanelAnswer> AskPanel(const config::Config& cfg, const std::string& path, const std::string& jsonBody,
                             std::chrono::milliseconds limit, std::stop_token stop) {
  net::ClientOptions o;
  o.useEnvProxy = false;
  o.timeout = limit;
  o.maxRedirects = 0;
  net::HttpClient http(o);
  net::Request req;
  req.url = PanelBase(cfg) + path;
  req.maxBody = 16 << 20;
  if (!jsonBody.empty()) {
    req.method = "POST";
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = jsonBody;
  }
  auto r = http.Do(req, stop);
  if (!r) return Fail(r.error());
  return PanelAnswer{r->status, std::move(r->body)};
}

std::string PanelErrorText(const std::string& body) {
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"].get<std::string>();
  return utf8::Truncate(body, 200);
}

bool SameConnection(const config::Config& cfg, const agent::Snapshot& s) {
  // The panel shows the server URL with its password hidden.
  return withoutTrailingSlash(url::MaskPasswords(cfg.ServerURL)) == withoutTrailingSlash(s.ServerURL) &&
         cfg.ClientID == s.ClientID;
}

}  // namespace zarn::diag

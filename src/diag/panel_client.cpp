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

Result<agent::Snapshot> ParseSnapshot(const std::string& body) {
  const auto s = nlohmann::json::parse(body, nullptr, false);
  if (s.is_discarded() || !s.is_object()) return Fail("应答不是 JSON 对象");
  auto str = [](const nlohmann::json& o, const char* k) {
    return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
  };
  auto integer = [](const nlohmann::json& o, const char* k) {
    return o.contains(k) && o[k].is_number_integer() ? o[k].get<std::int64_t>() : std::int64_t{0};
  };
  auto boolean = [](const nlohmann::json& o, const char* k) {
    return o.contains(k) && o[k].is_boolean() && o[k].get<bool>();
  };
  agent::Snapshot snap;
  snap.Configured = boolean(s, "configured");
  snap.ServerURL = str(s, "server_url");
  snap.ClientID = str(s, "client_id");
  snap.State = str(s, "state");
  snap.LastError = str(s, "last_error");
  snap.FrpcRunning = boolean(s, "frpc_running");
  snap.FrpcError = str(s, "frpc_error");
  snap.FrpcVersion = str(s, "frpc_version");
  snap.FrpcReason = str(s, "frpc_reason");
  snap.ConfigVersion = integer(s, "config_version");
  snap.LastSync = str(s, "last_sync");
  snap.ProxiesAsOf = str(s, "proxies_as_of");
  if (s.contains("proxies") && s["proxies"].is_array()) {
    for (const auto& p : s["proxies"]) {
      if (!p.is_object()) continue;
      agent::ProxyView pv;
      pv.Name = str(p, "name");
      pv.Type = str(p, "type");
      pv.Local = str(p, "local");
      pv.RemotePort = integer(p, "remote_port");
      pv.CustomDomain = str(p, "custom_domain");
      pv.Status = str(p, "status");
      pv.Error = str(p, "error");
      pv.Reason = str(p, "reason");
      pv.RemoteAddr = str(p, "remote_addr");
      pv.StatusChangedAt = str(p, "status_changed_at");
      if (p.contains("local_ok") && p["local_ok"].is_boolean()) pv.LocalOk = p["local_ok"].get<bool>();
      pv.LocalCheckedAt = str(p, "local_checked_at");
      snap.Proxies.push_back(std::move(pv));
    }
  }
  if (s.contains("logs") && s["logs"].is_array()) {
    std::vector<std::string> logs;
    for (const auto& l : s["logs"]) {
      if (l.is_string()) logs.push_back(l.get<std::string>());
    }
    snap.Logs = std::move(logs);
  }
  return snap;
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

#include "app/status_command.hpp"

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "diag/panel_client.hpp"
#include "panel/json.hpp"

namespace zarn::app {

namespace {

using nlohmann::json;

constexpr int kNoClient = 3;

// What a proxy line shows after the proxy's name, in this order: a key of the
// panel's proxy record and its label. A field the record lacks, or holds
// empty (or 0), is left out, so new fields only need a row here.
struct ProxyField {
  const char* key;
  const char* label;
  const char* yes = "是";  // a boolean's words
  const char* no = "否";
};
constexpr ProxyField kProxyFields[] = {
    {"status", "状态"},
    {"reason", "原因"},
    {"type", "类型"},
    {"local", "本地"},
    {"local_ok", "本地服务", "可连接", "无法连接"},
    {"local_checked_at", "检查于"},
    {"remote_addr", "远端"},
    {"remote_port", "远程端口"},
    {"custom_domain", "域名"},
    {"error", "错误"},
    {"status_changed_at", "状态变化于"},
};

std::string shown(const json& v, const ProxyField* f = nullptr) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? (f ? f->yes : "是") : (f ? f->no : "否");
  if (v.is_number_integer() && v.get<std::int64_t>() == 0) return "";
  if (v.is_null()) return "";
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string proxyLine(const json& p) {
  std::string line = "  " + (p.contains("name") ? shown(p["name"]) : std::string());
  for (const auto& f : kProxyFields) {
    if (!p.contains(f.key)) continue;
    const std::string v = shown(p[f.key], &f);
    if (!v.empty()) line += std::string("  ") + f.label + " " + v;
  }
  return line + "\n";
}

std::string orNone(const std::string& s) {
  return s.empty() ? "（无）" : s;
}

bool allProxiesUp(const agent::Snapshot& s) {
  for (const auto& p : s.Proxies) {
    if (p.Status != "running") return false;
  }
  return true;
}

CommandOutput noClient(bool asJson, const std::string& base, const std::string& why) {
  if (asJson) {
    const json out = {{"panel_url", base}, {"answered", false}, {"healthy", false}, {"error", why}};
    return {kNoClient, out.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", ""};
  }
  return {kNoClient, "", "没有客户端应答（" + base + "）: " + why + "\n"};
}

}  // namespace

CommandOutput RunStatus(const CommandLine& cl, std::chrono::milliseconds panelLimit) {
  auto cfg = config::Load(cl.configPath);
  if (!cfg) return {1, "", cfg.error().Message() + "\n"};
  const std::string base = diag::PanelBase(*cfg);
  auto answer = diag::AskPanel(*cfg, "/api/status", "", panelLimit, {});
  if (!answer) return noClient(cl.json, base, answer.error().Message());
  if (answer->status == 403) {
    // A client answers but will not tell this user (the panel's peer check).
    const std::string why = "面板拒绝了请求（HTTP 403: " + diag::PanelErrorText(answer->body) + "）";
    if (cl.json) {
      const json out = {{"panel_url", base}, {"answered", true}, {"healthy", false}, {"error", why}};
      return {1, out.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", ""};
    }
    return {1, "", why + "\n"};
  }
  auto object = json::parse(answer->body, nullptr, false);
  auto snap = panel::ParseSnapshotJSON(answer->body);
  if (answer->status != 200 || !snap) {
    return noClient(cl.json, base,
                    "应答的不是 zarn-client 的面板（HTTP " + std::to_string(answer->status) + "）");
  }
  const bool same = diag::SameConnection(*cfg, *snap);
  // States frpc did not confirm in time (its last known answer) do not count as up.
  const bool healthy =
      snap->State == "running" && snap->FrpcRunning && snap->ProxiesAsOf.empty() && allProxiesUp(*snap);
  const int code = healthy && same ? 0 : 1;

  if (cl.json) {
    object.erase("logs");
    object["panel_url"] = base;
    object["answered"] = true;
    object["matches_config"] = same;
    object["healthy"] = healthy && same;
    return {code, object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", ""};
  }
  const auto& s = *snap;
  std::string out = "面板: " + base + "\n";
  out += "状态: " + s.State + "\n";
  out += "服务端: " + orNone(s.ServerURL) + "\n";
  out += "客户端 ID: " + orNone(s.ClientID) + "\n";
  out += "配置版本: " + std::to_string(s.ConfigVersion) + "\n";
  out += "最近同步: " + orNone(s.LastSync) + "\n";
  out += std::string("frpc 运行中: ") + (s.FrpcRunning ? "是" : "否") + "\n";
  if (!s.FrpcVersion.empty()) out += "frpc 版本: " + s.FrpcVersion + "\n";
  if (!s.FrpcError.empty()) {
    out +=
        "frpc 错误: " + (s.FrpcReason.empty() ? s.FrpcError : s.FrpcReason + " (" + s.FrpcError + ")") + "\n";
  }
  out += "最近错误: " + orNone(s.LastError) + "\n";
  out += "代理 (" + std::to_string(s.Proxies.size()) + "):\n";
  if (!s.ProxiesAsOf.empty()) out += "  （frpc 未及时应答：以下为 " + s.ProxiesAsOf + " 时的状态）\n";
  if (object.contains("proxies") && object["proxies"].is_array()) {
    for (const auto& p : object["proxies"]) {
      if (p.is_object()) out += proxyLine(p);
    }
  }
  if (!same) {
    out += "注意: 面板上的客户端与配置文件 " + cfg->ConfigPath + " 的连接设置不一致（文件: 服务端地址 " +
           orNone(cfg->ServerURL) + "，客户端 ID " + orNone(cfg->ClientID) +
           "）；它可能使用另一个配置文件，或该文件在它启动后被改过\n";
  }
  return {code, out, ""};
}

}  // namespace zarn::app

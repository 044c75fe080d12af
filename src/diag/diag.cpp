#include "diag/diag.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "agent/mgmt_client.hpp"
#include "agent/render.hpp"
#include "core/toml_string.hpp"
#include "core/utf8.hpp"
#include "net/http_client.hpp"
#include "net/probe.hpp"
#include "diag/panel_client.hpp"
#include "frpc/manager.hpp"
#include "panel/json.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/process_stats.hpp"
#include "version.hpp"

namespace zarn::diag {

namespace {

using SteadyClock = std::chrono::steady_clock;
using Step = net::ProbeResult::Step;

constexpr std::size_t kFrpcFileTail = 100;

double msSince(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

std::string msText(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f ms", ms < 0 ? 0.0 : ms);
  return buf;
}

// The host of a URL: between "://" and the next "/", "?" or "#", without user
// information and port.
std::string hostOf(const std::string& url) {
  auto start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::string auth = url.substr(start, url.find_first_of("/?#", start) - start);
  if (auto at = auth.rfind('@'); at != std::string::npos) auth.erase(0, at + 1);
  if (!auth.empty() && auth.front() == '[') return auth.substr(0, auth.find(']') + 1);
  return auth.substr(0, auth.find(':'));
}

// The address without its port, as the resolution found it.
std::string ipOf(const std::string& address) {
  if (!address.empty() && address.front() == '[') return address.substr(0, address.find(']') + 1);
  return address.substr(0, address.rfind(':'));
}

// A URL without "user:password@", for showing a proxy.
std::string withoutUserInfo(const std::string& url) {
  const auto start = url.find("://");
  const std::size_t from = start == std::string::npos ? 0 : start + 3;
  const auto end = url.find_first_of("/?#", from);
  const auto at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < from) return url;
  return url.substr(0, from) + url.substr(at + 1);
}

std::string certText(const net::ProbeResult& p) {
  if (p.certSubject.empty() && p.certExpiry.empty()) return "";
  return "证书主题 " + p.certSubject + "；颁发者 " + p.certIssuer + "；到期 " + p.certExpiry;
}

Check skipped(std::string name, std::string why) {
  return Check{std::move(name), Check::Outcome::Skipped, 0, std::move(why)};
}

void serverChecks(const config::Config& cfg, const Limits& limits, std::stop_token stop,
                  std::vector<Check>& out) {
  const std::string kResolve = "解析服务端地址", kConnect = "TCP 连接", kTls = "TLS 握手",
                    kAuth = "客户端认证";
  if (cfg.ServerURL.empty()) {
    for (const auto& name : {kResolve, kConnect, kTls, kAuth})
      out.push_back(skipped(name, "未设置服务端地址"));
    return;
  }
  const net::ClientOptions options = agent::ManagementClientOptions(cfg);
  const net::ProbeResult p = net::Probe(cfg.ServerURL, options, limits.connect, stop);
  const std::string via = p.proxy.empty() ? "" : "（经代理 " + withoutUserInfo(p.proxy) + "）";
  const std::string target = p.proxy.empty() ? hostOf(cfg.ServerURL) : "代理 " + hostOf(p.proxy);
  const bool nothingReached = p.failedAt == Step::Other && p.address.empty();

  Check resolve{kResolve, Check::Outcome::Skipped, 0, ""};
  if (p.failedAt == Step::Resolve || nothingReached) {
    resolve.outcome = Check::Outcome::Failed;
    resolve.ms = p.totalMs;
    resolve.detail = target + ": " + p.error;
  } else {
    resolve.outcome = Check::Outcome::Passed;
    resolve.ms = p.resolvedMs;
    resolve.detail = target + " → " + ipOf(p.address);
  }
  out.push_back(resolve);

  Check connect{kConnect, Check::Outcome::Skipped, 0, ""};
  if (resolve.outcome != Check::Outcome::Passed) {
    connect = skipped(kConnect, "地址解析失败");
  } else if (p.failedAt == Step::Connect) {
    connect.outcome = Check::Outcome::Failed;
    connect.ms = p.totalMs;
    connect.detail = target + via + ": " + p.error;
  } else {
    connect.outcome = Check::Outcome::Passed;
    connect.ms = p.connectedMs;
    connect.detail = p.address + via;
  }
  out.push_back(connect);

  Check tls{kTls, Check::Outcome::Skipped, 0, ""};
  if (!p.https) {
    tls = skipped(kTls, "服务端地址不是 https");
  } else if (connect.outcome != Check::Outcome::Passed) {
    tls = skipped(kTls, "未能连接服务端");
  } else if (p.failedAt != Step::None) {
    tls.outcome = Check::Outcome::Failed;
    tls.ms = p.totalMs;
    tls.detail = p.error;
    std::string cert = certText(p);
    if (cert.empty() && !options.insecureSkipTLS && p.failedAt == Step::Tls) {
      // The certificate was refused before it could be shown: look at it once
      // more without checking it, only to name it here.
      net::ClientOptions look = options;
      look.insecureSkipTLS = true;
      cert = certText(net::Probe(cfg.ServerURL, look, limits.connect, stop));
    }
    if (!cert.empty()) tls.detail += "；" + cert;
  } else {
    tls.outcome = Check::Outcome::Passed;
    tls.ms = p.tlsMs - std::max(0.0, p.connectedMs);
    tls.detail = certText(p);
    if (options.insecureSkipTLS) tls.detail += "（未校验证书：insecure_skip_tls = true）";
  }
  out.push_back(tls);

  if (cfg.ClientID.empty() || cfg.ClientKey.empty()) {
    out.push_back(skipped(kAuth, "未设置客户端 ID 或客户端密钥"));
  } else if (connect.outcome != Check::Outcome::Passed) {
    out.push_back(skipped(kAuth, "无法连接服务端"));
  } else {
    net::ClientOptions authOptions = options;
    authOptions.timeout = limits.auth;
    net::HttpClient http(authOptions);
    const auto start = SteadyClock::now();
    auto r = agent::Authenticate(http, cfg.ServerURL, cfg.ClientID, cfg.ClientKey, stop);
    Check auth{kAuth, Check::Outcome::Passed, msSince(start), ""};
    if (r) {
      auth.detail = "认证成功，令牌到期 " + agent::FormatRfc3339Local(agent::ExpiryTime(r->ExpiresAt));
    } else {
      auth.outcome = Check::Outcome::Failed;
      auth.detail = r.error().Message();
    }
    out.push_back(auth);
  }
}

Check frpcAdminCheck(const config::Config& cfg, const Limits& limits, std::stop_token stop) {
  Check c{"frpc 管理端口", Check::Outcome::Skipped, 0, ""};
  net::ClientOptions o;
  o.useEnvProxy = false;
  o.timeout = limits.frpcAdmin;
  net::HttpClient http(o);
  net::Request req;
  req.url = "http://" + cfg.FrpcAdminAddr + "/api/status";
  req.basicAuth = std::make_pair(cfg.FrpcAdminUser, cfg.FrpcAdminPassword);
  req.maxBody = 0;
  const auto start = SteadyClock::now();
  auto r = http.Do(req, stop);
  c.ms = msSince(start);
  if (!r) {
    c.outcome = Check::Outcome::Failed;
    c.detail = "无应答: " + r.error().Message();
  } else if (r->status == 200) {
    c.outcome = Check::Outcome::Passed;
    c.detail = req.url + " 应答 HTTP 200";
  } else if (r->status == 401) {
    c.outcome = Check::Outcome::Failed;
    c.detail = req.url + " 应答 HTTP 401：frpc 不接受配置的管理用户名或密码";
  } else {
    c.outcome = Check::Outcome::Failed;
    c.detail = req.url + " 应答 HTTP " + std::to_string(r->status);
  }
  return c;
}

// The last n lines of a file.
Result<std::vector<std::string>> tailLines(const std::string& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("无法打开");
  std::deque<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (lines.size() > n) lines.pop_front();
  }
  return std::vector<std::string>(lines.begin(), lines.end());
}

// The password of a URL's user information ("scheme://user:password@host"), "" when none.
std::string urlPassword(const std::string& url) {
  const auto start = url.find("://");
  if (start == std::string::npos) return "";
  const std::string auth = url.substr(start + 3, url.find_first_of("/?#", start + 3) - start - 3);
  const auto at = auth.rfind('@');
  if (at == std::string::npos) return "";
  const auto colon = auth.find(':');
  return colon < at ? auth.substr(colon + 1, at - colon - 1) : "";
}

std::string tomlEscaped(const std::string& s, bool braces) {
  std::string out;
  AppendTomlString(out, s, braces);
  return out.substr(1, out.size() - 2);
}

// The text of a TOML basic string's body, for the escapes our writer uses.
std::string tomlUnescape(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 >= v.size()) {
      out += v[i];
      continue;
    }
    const char c = v[++i];
    switch (c) {
      case 'b':
        out += '\b';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'f':
        out += '\f';
        break;
      case 'r':
        out += '\r';
        break;
      case 'u':
        if (i + 4 < v.size()) {
          const unsigned long cp = std::strtoul(std::string(v.substr(i + 1, 4)).c_str(), nullptr, 16);
          if (cp < 0x80) {
            out += static_cast<char>(cp);
            i += 4;
            break;
          }
        }
        out += "\\u";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void section(std::string& out, const std::string& title) {
  out += "\n== " + title + " ==\n";
}

void lines(std::string& out, const std::vector<std::string>& list) {
  if (list.empty()) out += "（无）\n";
  for (const auto& l : list) out += l + "\n";
}

const char* outcomeText(Check::Outcome o) {
  switch (o) {
    case Check::Outcome::Passed:
      return "通过";
    case Check::Outcome::Failed:
      return "失败";
    default:
      return "跳过";
  }
}

std::string yesNo(bool b) {
  return b ? "是" : "否";
}

// The configuration file's absolute path, and a note when it does not exist
// (the report then shows the defaults a first start would write).
std::string shownConfigPath(const std::string& path) {
  if (path.empty()) return "（未指定）";
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  std::string shown = ec ? path : abs.lexically_normal().string();
  if (!std::filesystem::exists(std::filesystem::status(shown, ec))) {
    return shown + "（不存在：以下为默认设置，首次启动时按此创建）";
  }
  return shown;
}

}  // namespace

std::vector<Check> LiveChecks(const config::Config& cfg, const Limits& limits, std::stop_token stop) {
  std::vector<Check> out;
  serverChecks(cfg, limits, stop, out);
  out.push_back(frpcAdminCheck(cfg, limits, stop));
  return out;
}

Check PanelMatchCheck(const config::Config& cfg, const AgentView& view) {
  const std::string name = "面板所属配置";
  if (!view.available || view.source == "本进程") return skipped(name, "未读取运行中的客户端");
  const auto& s = view.snapshot;
  if (SameConnection(cfg, s)) {
    return Check{name, Check::Outcome::Passed, 0, "面板上的客户端使用该配置文件的服务端地址与客户端 ID"};
  }
  auto shown = [](const std::string& v) { return v.empty() ? std::string("（空）") : v; };
  return Check{name, Check::Outcome::Failed, 0,
               "面板上的客户端（服务端地址 " + shown(s.ServerURL) + "，客户端 ID " + shown(s.ClientID) +
                   "）与配置文件（服务端地址 " + shown(cfg.ServerURL) + "，客户端 ID " + shown(cfg.ClientID) +
                   "）不一致：它可能使用另一个配置文件，或该文件在它启动后被改过"};
}

Check FrpcExecutableCheck(const std::string& program, const std::string& howChosen,
                          std::chrono::milliseconds limit, std::stop_token stop) {
  Check c{"frpc 可执行文件", Check::Outcome::Failed, 0, ""};
  const std::string prefix = howChosen.empty() ? "" : howChosen + "；";
  const auto start = SteadyClock::now();
  auto path = platform::LookPath(program);
  if (!path) {
    c.ms = msSince(start);
    c.detail = prefix + path.error().Message();
    return c;
  }
  auto run = frpc::RunVersion(*path, limit, stop);
  c.ms = msSince(start);
  if (!run) {
    c.detail = prefix + "找到 " + *path + "，但无法运行: " + run.error().Message();
    return c;
  }
  std::string out = run->out + run->err;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  const std::string shown = out.empty() ? "（无输出）" : utf8::Truncate(out, 200);
  c.detail = prefix + "找到 " + *path + "；" + program + " -v: ";
  if (run->timedOut) {
    c.detail += msText(static_cast<double>(limit.count())) + " 内未结束";
  } else if (!run->exit) {
    c.detail += shown + "（" + run->exit.error().Message() + "）";
  } else {
    c.outcome = Check::Outcome::Passed;
    c.detail += shown;
  }
  return c;
}

bool AllPassed(const std::vector<Check>& checks) {
  return std::none_of(checks.begin(), checks.end(),
                      [](const Check& c) { return c.outcome == Check::Outcome::Failed; });
}

AgentView FromAgent(agent::Agent& ag) {
  AgentView v;
  v.available = true;
  v.source = "本进程";
  v.snapshot = ag.Snapshot();
  if (v.snapshot.Logs) v.activity = *v.snapshot.Logs;
  v.frpcSource = "本进程中 frpc 的最近输出";
  v.frpcLines = ag.FrpcLogs();
  return v;
}

std::string AgentReport(agent::Agent& ag, const Limits& limits, std::stop_token stop) {
  const config::Config cfg = ag.Settings();
  const AgentView view = FromAgent(ag);
  return Report(cfg, view, LiveChecks(cfg, limits, stop));
}

AgentView FromPanel(const config::Config& cfg, const Limits& limits, std::stop_token stop) {
  AgentView v;
  const std::string base = PanelBase(cfg);
  auto get = [&](const std::string& path) -> Result<std::string> {
    auto r = AskPanel(cfg, path, "", limits.panel, stop);
    if (!r) return Fail(r.error());
    if (r->status != 200) {
      // The panel's own reason, such as who may use it when this user may not.
      const auto j = nlohmann::json::parse(r->body, nullptr, false);
      if (j.is_object() && j.contains("error") && j["error"].is_string())
        return Fail("HTTP " + std::to_string(r->status) + ": " + j["error"].get<std::string>());
      return Fail("HTTP " + std::to_string(r->status));
    }
    return std::move(r->body);
  };
  auto statusBody = get("/api/status");
  Result<agent::Snapshot> status =
      statusBody ? panel::ParseSnapshotJSON(*statusBody) : Fail(statusBody.error());
  Result<std::string> logsBody = status ? get("/api/logs") : Fail("");
  Result<std::vector<std::string>> logs = Fail("");
  if (logsBody) {
    logs = panel::ParseLinesJSON(*logsBody);
  } else if (status) {
    logs = Fail(logsBody.error());
  }
  if (status && logs) {
    v.available = true;
    v.source = "运行中的客户端（" + base + "）";
    v.snapshot = std::move(*status);
    if (v.snapshot.Logs) v.activity = *v.snapshot.Logs;
    // The log route gives the activity log, then frpc's lines.
    const std::vector<std::string>& all = *logs;
    const std::size_t skip = std::min(all.size(), v.activity.size());
    v.frpcLines.assign(all.begin() + static_cast<std::ptrdiff_t>(skip), all.end());
    v.frpcSource = "运行中的客户端中 frpc 的最近输出";
    return v;
  }
  const Error& why = status ? logs.error() : status.error();
  v.source = "未能读取运行中的客户端（" + base + "）: " + why.Message();
  const std::string path = cfg.LogFile.empty() ? "" : agent::FrpcOutputPath(cfg.LogFile);
  if (path.empty()) {
    v.frpcSource = "未设置 log_file，没有 frpc 输出文件";
  } else if (auto tail = tailLines(path, kFrpcFileTail)) {
    v.frpcSource = "frpc 输出文件 " + path + " 的最后 " + std::to_string(kFrpcFileTail) + " 行";
    v.frpcLines = std::move(*tail);
  } else {
    v.frpcSource = "frpc 输出文件 " + path + ": " + tail.error().Message();
  }
  return v;
}

std::string MaskFrpcFile(const std::string& text, std::vector<std::string>& found) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool hasEnd = end != std::string::npos;
    if (!hasEnd) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t indent = line.find_first_not_of(" \t");
    const std::size_t eq = line.find('=');
    if (indent != std::string::npos && line[indent] != '[' && line[indent] != '#' &&
        eq != std::string::npos) {
      std::string key = line.substr(indent, eq - indent);
      while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
      if (key.size() >= 2 && key.front() == '"' && key.back() == '"') key = key.substr(1, key.size() - 2);
      if (const auto dot = key.rfind('.'); dot != std::string::npos) key.erase(0, dot + 1);
      if (key == "token" || key == "password" || key == "client_key") {
        std::string value = line.substr(eq + 1);
        const auto a = value.find('"'), b = value.rfind('"');
        if (a != std::string::npos && b > a) {
          found.push_back(tomlUnescape(std::string_view(value).substr(a + 1, b - a - 1)));
        } else {
          const auto first = value.find_first_not_of(" \t"), last = value.find_last_not_of(" \t");
          if (first != std::string::npos) found.push_back(value.substr(first, last - first + 1));
        }
        line = line.substr(0, eq) + "= \"" + kMask + "\"";
      }
    }
    out += line;
    if (hasEnd) out += '\n';
  }
  return out;
}

std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets) {
  std::vector<std::string> forms;
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    forms.push_back(s);
    forms.push_back(tomlEscaped(s, false));
    forms.push_back(tomlEscaped(s, true));
  }
  // Longer forms first, so that a secret inside another is not half masked.
  std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  for (const auto& f : forms) {
    for (std::size_t at = text.find(f); at != std::string::npos;
         at = text.find(f, at + std::string_view(kMask).size())) {
      text.replace(at, f.size(), kMask);
    }
  }
  return text;
}

std::string Report(const config::Config& cfg, const AgentView& view, const std::vector<Check>& checks) {
  std::vector<std::string> secrets = {cfg.ClientKey, cfg.FrpcAdminPassword, urlPassword(cfg.ServerURL),
                                      urlPassword(cfg.ProxyURL)};
  std::string out = "zarn-client 诊断报告\n";
  out += "生成时间: " + agent::FormatRfc3339Local(std::chrono::system_clock::now()) + "\n";
  out += "版本: " + version::Full() + "\n";
  out += "平台: " + platform::SystemDescription() + "\n";
  out += "配置文件: " + shownConfigPath(cfg.ConfigPath) + "\n";

  section(out, "配置（客户端密钥与 frpc 管理密码已隐去）");
  config::Config shown = cfg;
  if (!shown.ClientKey.empty()) shown.ClientKey = kMask;
  if (!shown.FrpcAdminPassword.empty()) shown.FrpcAdminPassword = kMask;
  out += config::Encode(shown);

  section(out, "客户端状态");
  out += "来源: " + view.source + "\n";
  if (view.available) {
    const auto& s = view.snapshot;
    out += "已配置: " + yesNo(s.Configured) + "\n";
    out += "状态: " + s.State + "\n";
    out += "最近错误: " + s.LastError + "\n";
    out += "frpc 运行中: " + yesNo(s.FrpcRunning) + "\n";
    out += "frpc 错误: " + s.FrpcError + "\n";
    out += "frpc 版本: " + (s.FrpcVersion.empty() ? std::string("未知") : s.FrpcVersion) + "\n";
    out += "配置版本: " + std::to_string(s.ConfigVersion) + "\n";
    out += "最近同步: " + s.LastSync + "\n";
    out += "代理 (" + std::to_string(s.Proxies.size()) + "):\n";
    for (const auto& p : s.Proxies) {
      out += "  " + p.Name + "  类型 " + p.Type + "  本地 " + p.Local + "  远程端口 " +
             std::to_string(p.RemotePort);
      if (!p.CustomDomain.empty()) out += "  域名 " + p.CustomDomain;
      out += "  状态 " + p.Status;
      if (!p.Error.empty()) out += "  错误 " + p.Error;
      out += "\n";
    }
    section(out, "活动日志");
    lines(out, view.activity);
  }

  section(out, "frpc 输出");
  out += "来源: " + view.frpcSource + "\n";
  lines(out, view.frpcLines);

  section(out, "frpc 配置文件（令牌、密码与客户端密钥已隐去）");
  out += "路径: " + cfg.FrpcConfigPath + "\n";
  if (auto text = platform::ReadFile(cfg.FrpcConfigPath)) {
    out += MaskFrpcFile(*text, secrets);
    if (!text->empty() && text->back() != '\n') out += "\n";
  } else {
    out += "无法读取: " + text.error().Message() + "\n";
  }

  section(out, "在线检查");
  for (const auto& c : checks) {
    out += "[" + std::string(outcomeText(c.outcome)) + "] " + c.name;
    if (c.outcome != Check::Outcome::Skipped) out += "（" + msText(c.ms) + "）";
    out += ": " + c.detail + "\n";
  }
  return MaskSecrets(std::move(out), secrets);
}

}  // namespace zarn::diag

#include "agent/proxy_facts.hpp"

#include <array>
#include <utility>

#include "agent/agent.hpp"

namespace zarn::agent {

namespace {

struct Known {
  std::string_view part;  // a piece of frp's text, as frp writes it
  std::string_view reason;
};

// frps's refusals of a proxy (with its detailed errors, its default), frpc's
// login failures. First match wins, so the more specific pieces come first.
constexpr std::array<Known, 12> kKnown = {{
    {"port not allowed", "服务端不允许使用此远端端口"},
    {"port already used", "远端端口已被占用"},
    {"port unavailable", "远端端口已被占用"},
    {"is duplicated", "代理名称重复"},
    {"already exists", "代理名称重复"},
    {"router config conflict", "域名或路径与其他代理冲突"},
    {"doesn't match token from configuration", "frp 服务端拒绝了令牌"},
    {"authorization failed", "frp 服务端拒绝了令牌"},
    {"connect: connection refused", "无法连接 frp 服务端"},
    {"i/o timeout", "连接 frp 服务端超时"},
    {"no such host", "无法解析 frp 服务端地址"},
    {"address already in use", "frpc 本地管理端口已被占用"},
}};

}  // namespace

std::string PlainReason(std::string_view frpcText) {
  if (frpcText.empty()) return {};
  for (const Known& k : kKnown) {
    if (frpcText.find(k.part) != std::string_view::npos) return std::string(k.reason);
  }
  // frps's short form, when it keeps the details to itself: "new proxy [x] error".
  if (frpcText.starts_with("new proxy [") && frpcText.ends_with("] error")) return "frp 服务端拒绝了此代理";
  return {};
}

std::string ProxyReason(const ProxyView& v) {
  if (!v.Error.empty()) return PlainReason(v.Error);
  if (v.LocalOk == false) {
    // The address dialled: frpc's default IP when none is configured.
    return "本地服务无法连接 (" + (v.Local.starts_with(':') ? "127.0.0.1" + v.Local : v.Local) + ")";
  }
  return {};
}

void StatusChanges::Observe(std::vector<ProxyView>& views, std::chrono::system_clock::time_point seen) {
  const std::string at = FormatRfc3339Local(seen);
  std::lock_guard lock(mu_);
  const bool current = seen >= latest_;
  if (current) latest_ = seen;
  const std::uint64_t pass = ++pass_;
  for (ProxyView& v : views) {
    auto [it, added] = entries_.try_emplace(v.Name);
    Entry& e = it->second;
    if (added || (current && e.status != v.Status)) {
      e.status = v.Status;
      e.since = at;
    }
    e.pass = pass;
    v.StatusChangedAt = e.since;
  }
  if (entries_.size() > views.size())
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.pass != pass; });
}

}  // namespace zarn::agent

#include "agent/session.hpp"

#include <mutex>
#include <utility>

#include "agent/mgmt_client.hpp"
#include "core/url.hpp"

namespace zarn::agent {

SetupSettings Session::Settings() const {
  std::shared_lock lock(mu_);
  return settings_;
}

bool Session::Configured() const {
  std::shared_lock lock(mu_);
  return !settings_.clientId.empty() && !settings_.clientKey.empty();
}

Status Session::EnsureToken(ManagementServer& server, Counters& counters, std::stop_token stop,
                            bool* authenticated) {
  *authenticated = false;
  while (!stop.stop_requested()) {
    SetupSettings s;
    std::uint64_t gen;
    {
      std::shared_lock lock(mu_);
      if (TokenReusable(token_, tokenExp_, std::chrono::steady_clock::now())) return {};
      s = settings_;
      gen = gen_;
    }
    auto resp = server.Authenticate(s.serverUrl, s.clientId, s.clientKey, stop);
    const auto receivedAt = std::chrono::steady_clock::now();
    if (!stop.stop_requested()) {
      ++counters.auths;
      if (!resp) ++counters.authFailures;
    }
    std::unique_lock lock(mu_);
    // Set up anew while the answer was out: it speaks for the old settings.
    if (gen != gen_) continue;
    if (!resp) return Fail(resp.error());
    token_ = resp->response.Token;
    tokenExp_ = receivedAt +
                TokenLifetime(resp->response.ExpiresAt, resp->serverDate, std::chrono::system_clock::now());
    *authenticated = true;
    return {};
  }
  return Fail("已停止");
}

Session::Request Session::NextRequest() const {
  std::shared_lock lock(mu_);
  Request r{settings_.serverUrl, token_, 0, gen_};
  if (applied_ && applied_ != switchedFrom_) r.version = applied_->Version;
  return r;
}

bool Session::Current(std::uint64_t gen) const {
  std::shared_lock lock(mu_);
  return gen == gen_;
}

void Session::DropToken() {
  std::unique_lock lock(mu_);
  token_.clear();
  tokenExp_ = {};
}

void Session::DropToken(std::uint64_t gen) {
  std::unique_lock lock(mu_);
  if (gen != gen_) return;
  token_.clear();
  tokenExp_ = {};
}

SetupSettings Session::Switch(SetupSettings next) {
  std::unique_lock lock(mu_);
  if (next.serverUrl != settings_.serverUrl && next.serverUrl == url::MaskPasswords(settings_.serverUrl))
    next.serverUrl = settings_.serverUrl;
  if (next.serverUrl != settings_.serverUrl || next.clientId != settings_.clientId) switchedFrom_ = applied_;
  ++gen_;
  settings_ = std::move(next);
  token_.clear();
  tokenExp_ = {};
  return settings_;
}

void Session::Applied(std::shared_ptr<const protocol::ClientConfigResponse> rec,
                      std::optional<std::uint64_t> gen) {
  std::unique_lock lock(mu_);
  applied_ = std::move(rec);
  // Set up anew during the application: what frpc now runs came from the old
  // settings, so the next request still asks the new server from version 0.
  if (gen && *gen != gen_) switchedFrom_ = applied_;
}

std::shared_ptr<const protocol::ClientConfigResponse> Session::LastApplied() const {
  std::shared_lock lock(mu_);
  return applied_;
}

}  // namespace zarn::agent

#include "frpc/admin_client.hpp"

#include <utility>

namespace zarn::frpc {

namespace {

net::ClientOptions clientOptions(const AdminSettings& s) {
  net::ClientOptions o;
  o.timeout = s.timeout;
  o.useEnvProxy = false;  // the admin API is local: never through a proxy
  return o;
}

}  // namespace

AdminClient::AdminClient(AdminSettings settings)
    : settings_(std::move(settings)),
      reloadUrl_("http://" + settings_.addr + "/api/reload"),
      statusUrl_("http://" + settings_.addr + "/api/status"),
      http_(clientOptions(settings_)) {}

Status AdminClient::Reload(std::stop_token stop) {
  net::Request req;
  req.url = reloadUrl_;
  req.basicAuth = std::make_pair(settings_.user, settings_.password);
  req.maxBody = 0;  // the answer's body is never read
  auto resp = http_.Do(req, std::move(stop));
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail("frpc reload 返回 " + std::to_string(resp->status));
  return {};
}

Result<std::vector<protocol::ProxyStatus>> AdminClient::ProxyStatus(std::stop_token stop) {
  net::Request req;
  req.url = statusUrl_;
  req.basicAuth = std::make_pair(settings_.user, settings_.password);
  req.readBodyOnlyStatus = 200;
  req.maxBody = kMaxStatusBodyBytes;
  auto resp = http_.Do(req, std::move(stop));
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail("frpc status 返回 " + std::to_string(resp->status));
  return ParseStatusAnswer(resp->body);
}

}  // namespace zarn::frpc

#include "frpc/admin_client.hpp"

#include <nlohmann/json.hpp>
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
      reloadUrl_("http://" + settings_.addr + "/api/reload?strictConfig=true"),
      healthUrl_("http://" + settings_.addr + "/healthz"),
      statusUrl_("http://" + settings_.addr + "/api/status"),
      http_(clientOptions(settings_)) {}

Status AdminClient::Reload(std::stop_token stop, bool* refused) {
  if (refused) *refused = false;
  net::Request req;
  req.url = reloadUrl_;
  req.basicAuth = std::make_pair(settings_.user, settings_.password);
  req.readBodyOnlyStatus = 400;  // only a refusal's body is read: {"Code":400,"Msg":"..."}
  req.maxBody = kMaxRefusalBytes;
  auto resp = http_.Do(req, std::move(stop));
  if (!resp) return Fail(resp.error());
  if (resp->status == 200) return {};
  if (resp->status == 400) {
    const auto doc = nlohmann::json::parse(resp->body, nullptr, false);
    if (doc.is_object()) {
      const auto msg = doc.find("Msg");
      if (msg != doc.end() && msg->is_string() && !msg->get_ref<const std::string&>().empty()) {
        if (refused) *refused = true;
        return Fail(msg->get<std::string>());
      }
    }
  }
  return Fail("frpc reload 返回 " + std::to_string(resp->status));
}

bool AdminClient::Healthy(std::stop_token stop) {
  net::Request req;
  req.url = healthUrl_;
  req.maxBody = 0;
  auto resp = http_.Do(req, std::move(stop));
  return resp && resp->status == 200;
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

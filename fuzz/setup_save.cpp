// The panel's setup body, through the agent's setup into the configuration
// file: whatever the body holds, a setup that succeeds leaves a file that
// loads back to the very record the agent now runs with (Agent::Settings),
// and a refused setup says why and changes nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/agent.hpp"
#include "check.hpp"
#include "config/config.hpp"
#include "core/url.hpp"
#include "panel/json.hpp"
#include "support.hpp"

namespace {

using zarn::fuzz::Show;

struct World {
  zarn::config::Config cfg;
  zarn::agent::Agent agent;

  static zarn::config::Config initial() {
    const std::string dir = zarn::fuzz::ScratchDir();
    zarn::config::Config c;
    c.ConfigPath = dir + "/zarn-client.toml";
    // Absolute paths, as a loaded record holds them.
    c.DataDir = dir + "/data";
    c.FrpcConfigPath = dir + "/data/frpc.toml";
    c.LogFile = dir + "/data/zarn-client.log";
    c.FrpcBin = "frpc";
    c.FrpcAdminPassword = "pw";
    return c;
  }
  World() : cfg(initial()), agent(cfg) {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* w = new World();  // lives as long as the process
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto setup = zarn::panel::DecodeSetup(body);
  if (!setup) return 0;

  const std::string before = zarn::config::Encode(w->agent.Settings());
  auto st = w->agent.Setup(setup->ServerURL, setup->ClientID, setup->ClientKey);
  if (!st) {
    FUZZ_CHECK(st.error().Message() == "服务端地址、客户端 ID、客户端密钥均不能为空" ||
                   st.error().Message() == "服务端地址格式不正确，应为 http(s)://主机[:端口][/路径]",
               "setup refused with " + Show(st.error().Message()));
    FUZZ_CHECK(zarn::config::Encode(w->agent.Settings()) == before, "a refused setup changed the settings");
    return 0;
  }
  const zarn::config::Config now = w->agent.Settings();
  FUZZ_CHECK(!now.ServerURL.empty() && !now.ClientID.empty() && !now.ClientKey.empty(),
             "setup accepted an empty field");
  FUZZ_CHECK(zarn::url::IsHttpBase(now.ServerURL), "setup accepted " + Show(now.ServerURL));
  auto loaded = zarn::config::Load(now.ConfigPath);
  FUZZ_CHECK(loaded.has_value(),
             "the saved file does not load: " + (loaded ? std::string() : loaded.error().Message()) +
                 "\nsaved:\n" + Show(zarn::config::Encode(now)));
  const std::string diff = zarn::fuzz::ConfigDifference(now, *loaded);
  FUZZ_CHECK(diff.empty(), "the saved record loads back different:\n" + diff);
  return 0;
}

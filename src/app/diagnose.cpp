#include "app/diagnose.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "bundled/bundled.hpp"
#include "config/config.hpp"

namespace zarn::app {

namespace {

// The frpc a start with cfg would run: the configured one, or the carried one
// when this build has one and the configured one is not found.
diag::Check frpcCheck(const config::Config& cfg, std::string_view carried, const diag::Limits& limits) {
  if (!bundled::UsesCarriedFrpc(cfg, carried)) {
    return diag::FrpcExecutableCheck(cfg.FrpcBin, "frpc_bin = \"" + cfg.FrpcBin + "\"", limits.frpcVersion,
                                     {});
  }
  const std::string path = bundled::CarriedFrpcPath(cfg);
  const std::string why = "使用本程序内嵌的 frpc（frpc_bin = \"" + cfg.FrpcBin + "\" 未找到）";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return diag::Check{"frpc 可执行文件", diag::Check::Outcome::Skipped, 0,
                       why + "；尚未写出，启动时写到 " + path};
  }
  return diag::FrpcExecutableCheck(path, why, limits.frpcVersion, {});
}

}  // namespace

DiagnoseOutcome Diagnose(const std::string& configPath, const diag::Limits& limits) {
  return Diagnose(configPath, limits, bundled::BundledContent());
}

DiagnoseOutcome Diagnose(const std::string& configPath, const diag::Limits& limits,
                         std::string_view carried) {
  auto cfg = config::Load(configPath);
  if (!cfg) return {1, "配置文件: " + configPath + "\n" + cfg.error().Message() + "\n"};
  const auto view = diag::FromPanel(*cfg, limits, {});
  auto checks = diag::LiveChecks(*cfg, limits, {});
  checks.push_back(diag::PanelMatchCheck(*cfg, view));
  checks.push_back(frpcCheck(*cfg, carried, limits));
  return {diag::AllPassed(checks) ? 0 : 1, diag::Report(*cfg, view, checks)};
}

int RunDiagnose(const std::string& configPath) {
  const DiagnoseOutcome out = Diagnose(configPath);
  std::fwrite(out.text.data(), 1, out.text.size(), stdout);
  std::fflush(stdout);
  return out.code;
}

}  // namespace zarn::app

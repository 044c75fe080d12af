#include "app/diagnose.hpp"

#include <cstdio>

#include "config/config.hpp"
#include "platform/console.hpp"

namespace zarn::app {

DiagnoseOutcome Diagnose(const std::string& configPath, const diag::Limits& limits) {
  auto cfg = config::Load(configPath);
  if (!cfg) return {1, cfg.error().Message() + "\n"};
  const auto view = diag::FromPanel(*cfg, limits, {});
  const auto checks = diag::LiveChecks(*cfg, limits, {});
  return {diag::AllPassed(checks) ? 0 : 1, diag::Report(*cfg, view, checks)};
}

int RunDiagnose(const std::string& configPath) {
  const DiagnoseOutcome out = Diagnose(configPath);
  (void)platform::WriteStd(platform::StdStream::Out, out.text);
  return out.code;
}

}  // namespace zarn::app

#include "app/run_phase.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "core/log.hpp"
#include "platform/signals.hpp"
#include "version.hpp"

namespace zarn::app {

std::string PanelURL(const config::Config& cfg) {
  return "http://" + cfg.PanelAddr + ":" + std::to_string(cfg.PanelPort);
}

int RunPhase(config::Config& cfg, const std::string& /*subcommand*/) {
  std::stop_source run;
  platform::SignalWatch watch(run);
  log::Info("zarn-client 启动", {{"version", version::Full()}, {"panel", PanelURL(cfg)}});
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, run.get_token(), [] { return false; });
  return 0;
}

}  // namespace zarn::app

#include "app/run_phase.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "agent/agent.hpp"
#include "bundled/bundled.hpp"
#include "diag/diag.hpp"
#include "runtime/log.hpp"
#include "runtime/threads.hpp"
#include "panel/app.hpp"
#include "platform/browser.hpp"
#include "platform/console.hpp"
#include "platform/event_log.hpp"
#include "platform/signals.hpp"
#include "platform/systemd_notify.hpp"
#include "service/install.hpp"
#include "service/service.hpp"
#include "version.hpp"

namespace zarn::app {

namespace {

constexpr std::chrono::milliseconds kBrowserDelay{800};

void printLine(const std::string& text) {
  (void)platform::WriteStd(platform::StdStream::Out, text + "\n");
}

// Waits d unless stop is requested first; true when the whole time passed.
bool waitFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

void ServiceEvent(platform::EventKind kind, const std::string& text) {
  if (!platform::WriteEvent(service::kServiceName, kind, text))
    log::Warn("写入系统事件日志失败", {{"text", text}});
}

std::string PanelURL(const config::Config& cfg) {
  return "http://" + cfg.PanelAddr + ":" + std::to_string(cfg.PanelPort);
}

Status RunAgentAndPanel(agent::Agent& ag, panel::App& app, std::stop_token ctx) {
  // The panel runs until the run context ends or a thread of ours fails with an
  // exception (logged where it happened); either way the run then ends cleanly.
  std::stop_source run;
  std::stop_callback endRun(ctx, [&run] { run.request_stop(); });
  threads::RunWatch watch(run);
  // The agent loop runs under its own stop source, which the run's end ends
  // and which this function ends itself when the panel stops on its own.
  auto loop = threads::Start("agent", [&ag](std::stop_token stop) { ag.Run(stop); });
  if (!loop) return Fail(loop.error());
  std::stop_callback endLoop(run.get_token(), [&loop] { loop->request_stop(); });
  Status result;
  threads::Guarded("panel", [&] { result = app.Run(run.get_token()); });
  // Run returns only after frpc has been stopped: nothing of ours is left running.
  loop->request_stop();
  loop->join();
  if (auto failure = watch.Failure()) return Fail(*failure);
  return result;
}

int RunPhase(const config::Config& cfg, const std::string& subcommand) {
  if (subcommand == "extract") {
    auto path = bundled::ExtractBundledFrpc(cfg);
    if (!path) {
      log::Error("释放内嵌 frpc 失败", {log::Err(path.error())});
      return 1;
    }
    printLine(path->empty() ? "当前构建未内嵌 frpc" : *path);
    return 0;
  }

  // From here on threads start; they must all inherit the blocked stop
  // signals so that only the signal watch below receives them.
  platform::BlockTerminationSignals();

  // The carried frpc (reading and digesting a file of many megabytes) is
  // checked beside the panel's start; frpc's first start waits for the check
  // and runs what it found.
  std::optional<Result<std::string>> carried;
  auto checkCarried = [&cfg, &carried] { carried = bundled::EnsureBundledFrpc(cfg); };
  std::jthread check;
  if (auto t = threads::Start("bundled", checkCarried)) check = std::move(*t);
  agent::AgentParts parts = agent::ProductionParts(cfg);
  parts.resolveFrpc = [&]() -> Result<std::string> {
    if (check.joinable()) check.join();
    if (!carried) checkCarried();  // no thread for it
    return *carried;
  };
  agent::Agent ag(cfg, std::move(parts));
  panel::App app(cfg, ag);
  // systemd (Type=notify) waits for this before it counts the unit as started.
  app.OnListening([] { (void)platform::NotifyServiceManager("READY=1"); });
  app.OnDiagnostics([&ag](std::stop_token stop) { return diag::AgentReport(ag, {}, stop); });

  auto run = [&](std::stop_token ctx) -> Status {
    Status st = RunAgentAndPanel(ag, app, ctx);
    // Logged here, for console and service runs alike: the service host keeps
    // only the exit code (a panel that cannot listen, a thread that failed).
    if (!st) log::Error("运行失败", {log::Err(st.error())});
    return st;
  };

  // As a service, the start, the stop and a failure also go to the system's
  // event log, where an administrator looks first.
  auto serviceRun = [&](std::stop_token ctx) -> Status {
    ServiceEvent(platform::EventKind::Info,
                 "zarn-client 服务已启动（版本 " + version::Full() + "，面板 " + PanelURL(cfg) + "）");
    Status st = run(ctx);
    if (st) {
      ServiceEvent(platform::EventKind::Info, "zarn-client 服务已停止");
    } else {
      ServiceEvent(platform::EventKind::Error, "zarn-client 服务运行失败: " + st.error().Message());
    }
    return st;
  };

  // Declared after the agent and the panel: its end waits for a run that uses them.
  auto service = service::RunIfService(service::kServiceName, serviceRun);
  if (service.isService) {
    const int code = service.status ? 0 : 1;
    if (!service.status) {
      log::Error("服务运行失败", {log::Err(service.status.error())});
      ServiceEvent(platform::EventKind::Error,
                   "zarn-client 服务运行失败: " + service.status.error().Message());
    }
    if (!service.RunDone()) {
      // The run did not end within the service host's stop wait and still uses
      // the agent and the panel: end the process here rather than tear them
      // down under it.
      std::fflush(stdout);
      std::_Exit(code);
    }
    return code;
  }

  std::stop_source runCtx;
  // Without the watch nothing would end the run: the signals are blocked.
  auto watch = platform::SignalWatch::Start(runCtx);
  if (!watch) {
    log::Error("运行失败", {log::Err(watch.error())});
    return 1;
  }
  std::stop_callback stopping(runCtx.get_token(), [] { (void)platform::NotifyServiceManager("STOPPING=1"); });

  const std::string url = PanelURL(cfg);
  std::jthread browser;  // stopped and joined on return, so it never delays the end
  if (cfg.OpenBrowser) {
    // A browser that cannot be opened is no failure of the run, nor is a thread
    // that cannot be started for it.
    if (auto t = threads::Start("browser", [url](std::stop_token stop) {
          if (waitFor(stop, kBrowserDelay)) platform::OpenBrowser(url);
        })) {
      browser = std::move(*t);
    }
  }

  log::Info("zarn-client 启动", {{"version", version::Full()}, {"panel", url}});

  return run(runCtx.get_token()) ? 0 : 1;  // a failure is logged by run
}

}  // namespace zarn::app

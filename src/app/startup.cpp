#include "app/startup.hpp"

#include <cstdio>
#include <optional>
#include <vector>

#include "app/cli.hpp"
#include "app/diagnose.hpp"
#include "app/run_phase.hpp"
#include "app/service_command.hpp"
#include "app/setup_command.hpp"
#include "app/status_command.hpp"
#include "runtime/log.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "service/service.hpp"
#include "version.hpp"

namespace zarn::app {

namespace {

void print(std::FILE* to, const std::string& text) {
  (void)platform::WriteStd(to == stderr ? platform::StdStream::Err : platform::StdStream::Out, text);
}

}  // namespace

Result<std::string> RandomHex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  if (auto r = platform::SecureRandom(bytes); !r) return Fail(r.error());
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

Result<config::Config> StartUp(const std::string& configPath) {
  auto cfg = config::Load(configPath);
  if (!cfg) return Fail(cfg.error());
  if (cfg->FrpcAdminPassword.empty()) {
    auto pw = RandomHex(12);
    if (!pw) return Fail(pw.error());
    cfg->FrpcAdminPassword = *pw;
    if (auto r = cfg->Save(); !r) return Fail(Error::Wrap("保存配置失败", r.error()));
  }
  (void)platform::MakeDirs(cfg->DataDir);  // a failure shows later, where the folder is used
  log::Setup(cfg->LogFile);
  // The file holds the client key. Its mode is the operator's to choose, so
  // it is only pointed out, not changed.
  if (auto mode = platform::ModeReadableByOthers(cfg->ConfigPath)) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", *mode);
    log::Warn("配置文件可被其他用户读取", {{"path", cfg->ConfigPath}, {"mode", octal}});
  }
  return cfg;
}

int RunMain(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = ParseCommandLine(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    print(stdout, exit->stdoutText);
    print(stderr, exit->stderrText);
    return exit->code;
  }
  const auto& cl = std::get<CommandLine>(parsed);
  if (cl.subcommand == "version") {
    print(stdout, version::Full() + "\n");
    return 0;
  }
  if (cl.subcommand == "help") {
    print(stdout, HelpText());
    return 0;
  }
  // Reads and checks, but writes nothing: no password, data folder or log.
  if (cl.subcommand == "diagnose") return RunDiagnose(cl.configPath);
  // These talk to a running client or write its file; they start no log either.
  std::optional<CommandOutput> out;
  if (cl.subcommand == "service") out = RunServiceCommand(cl);
  if (cl.subcommand == "setup") out = RunSetup(cl, ProcessSetupInputs());
  if (cl.subcommand == "status") out = RunStatus(cl);
  if (out) {
    print(stdout, out->stdoutText);
    print(stderr, out->stderrText);
    return out->code;
  }
  auto cfg = StartUp(cl.configPath);
  if (!cfg) {
    print(stdout, cfg.error().Message() + "\n");
    // Started by the service manager, nobody reads standard output: the
    // reason goes to the event log.
    if (auto svc = service::SystemDispatcher().IsService(); svc && *svc)
      ServiceEvent(platform::EventKind::Error, "zarn-client 服务启动失败: " + cfg.error().Message());
    return 1;
  }
  return RunPhase(*cfg, cl.subcommand);
}

}  // namespace zarn::app

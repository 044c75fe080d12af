#include "app/service_command.hpp"

#include <filesystem>
#include <system_error>

#include "config/config.hpp"
#include "service/install.hpp"

namespace zarn::app {

namespace {

namespace fs = std::filesystem;

CommandOutput failed(const std::string& line) {
  return {1, line + "\n", ""};
}

CommandOutput install(const std::string& configPath) {
  if (configPath.empty()) return failed("安装服务失败: 未指定配置文件路径");
  // A service starts in the system folder: it gets the configuration's
  // absolute path.
  std::error_code ec;
  fs::path abs = fs::path(configPath);
  if (!abs.is_absolute()) abs = fs::current_path(ec) / abs;
  if (ec) return failed("安装服务失败: getwd: " + ec.message());
  abs = abs.lexically_normal();

  // The file is read now as the service will read it, so a file that cannot
  // be loaded is reported here and not at every start of the service. A
  // missing one is created with the defaults: relative paths in it then count
  // from its folder at the first start too, not from the system folder the
  // service starts in.
  std::string created;
  const bool existed = fs::exists(fs::status(abs, ec));
  auto cfg = config::Load(abs.string());
  if (!cfg) return failed("安装服务失败: " + cfg.error().Message());
  if (!existed) {
    if (auto r = cfg->Save(); !r) return failed("安装服务失败: 保存配置失败: " + r.error().Message());
    created = "已按默认值创建配置文件: " + abs.string() + "\n";
  }

  service::InstallRequest request;
  request.configPath = abs.string();
  auto r = service::Install(request);
  if (!r) return failed(service::FailureText(true, request.name, r.error()));
  std::string restart = r->restartOnCrashOnly
                            ? "注意: 此系统的服务管理器不支持在服务带错误码停止后重启，仅在进程崩溃后重启\n"
                            : "";
  return {0,
          created + "已安装服务 " + request.name + "（自动启动，失败后自动重启）\n" + "启动命令: " +
              r->commandLine + "\n" + restart + "启动服务: sc.exe start " + request.name + "\n",
          ""};
}

CommandOutput uninstall() {
  const std::string name = service::kServiceName;
  auto r = service::Uninstall(name);
  if (!r) return failed(service::FailureText(false, name, r.error()));
  std::string out;
  if (r->wasRunning) out += "已停止服务 " + name + "\n";
  return {0, out + "已卸载服务 " + name + "\n", ""};
}

}  // namespace

CommandOutput RunServiceCommand(const CommandLine& cl) {
  if (!service::ManagerAvailable()) {
    return {2, "",
            "service: install and uninstall work on Windows only; on Linux systemd runs the program "
            "(packaging/zarn-client.service)\n"};
  }
  if (cl.serviceAction == "install") return install(cl.configPath);
  return uninstall();
}

}  // namespace zarn::app

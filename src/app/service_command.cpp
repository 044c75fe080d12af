#include "app/service_command.hpp"

#include <filesystem>
#include <system_error>

#include "config/config.hpp"
#include "platform/state_dir.hpp"
#include "service/install.hpp"

namespace zarn::app {

namespace {

namespace fs = std::filesystem;

CommandOutput failed(const std::string& line) {
  return {1, line + "\n", ""};
}

// Without -c the service keeps its state in the machine's state folder
// (%ProgramData%\zarn-client), which only SYSTEM and Administrators may enter.
Result<std::string> defaultConfigPath() {
  auto dir = platform::MachineStateDir();
  if (!dir) return Fail(dir.error());
  if (auto r = platform::MakeAdminOnlyDir(*dir); !r) return Fail(r.error());
  return (fs::path(*dir) / "zarn-client.toml").string();
}

CommandOutput install(const CommandLine& cl) {
  std::string configPath = cl.configPath;
  if (!cl.configGiven) {
    auto path = defaultConfigPath();
    if (!path) return failed("安装服务失败: 创建状态目录失败: " + path.error().Message());
    configPath = *path;
  }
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
  // A service runs without a desktop: it never opens a browser, so the
  // file says so, whether created now or already there.
  std::string created;
  const bool existed = fs::exists(fs::status(abs, ec));
  auto cfg = config::Load(abs.string());
  if (!cfg) return failed("安装服务失败: " + cfg.error().Message());
  if (!existed || cfg->OpenBrowser) {
    const bool wasOpen = existed && cfg->OpenBrowser;
    cfg->OpenBrowser = false;
    if (auto r = cfg->Save(); !r) return failed("安装服务失败: 保存配置失败: " + r.error().Message());
    created = existed ? "" : "已按默认值创建配置文件: " + abs.string() + "\n";
    if (wasOpen) created += "已在配置文件中设置 open_browser = false（服务没有桌面，不能打开浏览器）\n";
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
  if (cl.serviceAction == "install") return install(cl);
  return uninstall();
}

}  // namespace zarn::app

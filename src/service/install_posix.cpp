#include "service/install.hpp"

namespace zarn::service {

// There is no service control manager here: systemd runs the program from its
// unit file (packaging/zarn-client.service), and the package installs that.

bool ManagerAvailable() {
  return false;
}

std::expected<Installed, ManagerFailure> Install(const InstallRequest&) {
  return std::unexpected(ManagerFailure{"", 0, "此系统没有 Windows 服务管理器"});
}

std::expected<Uninstalled, ManagerFailure> Uninstall(const std::string&, std::chrono::milliseconds) {
  return std::unexpected(ManagerFailure{"", 0, "此系统没有 Windows 服务管理器"});
}

}  // namespace zarn::service

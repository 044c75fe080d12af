#include <gtest/gtest.h>

#include <string>

#include "service/install.hpp"

namespace zarn::service {
namespace {

// The operator must be able to tell the usual refusals apart (not elevated,
// already there, not there) without reading a system error number; other
// failures keep the failing call and the system's text.
TEST(ServiceInstallText, NamesTheCause) {
  struct Case {
    bool installing;
    ManagerFailure failure;
    std::string want;
  };
  const Case cases[] = {
      {true,
       {"OpenSCManager", kErrorAccessDenied, "Access denied"},
       "安装服务失败: 需要管理员权限，请在以管理员身份运行的命令行中执行"},
      {false,
       {"OpenService", kErrorAccessDenied, "Access denied"},
       "卸载服务失败: 需要管理员权限，请在以管理员身份运行的命令行中执行"},
      {true,
       {"CreateService", kErrorServiceExists, "exists"},
       "安装服务失败: 服务 zarn-client 已存在，如需重新安装请先执行 zarn-client service uninstall"},
      {false,
       {"OpenService", kErrorServiceDoesNotExist, "does not exist"},
       "卸载服务失败: 服务 zarn-client 未安装"},
      {true,
       {"CreateService", kErrorServiceMarkedForDelete, "marked"},
       "安装服务失败: 服务 zarn-client "
       "已标记为删除，待它停止且打开它的程序（如服务管理窗口）都关闭后才会移除"},
      {false,
       {"", kErrorServiceRequestTimeout, "late"},
       "卸载服务失败: 服务 zarn-client 未在 30 秒内停止；已标记为删除，它停止后由服务管理器移除"},
      {true,
       {"CreateService", kErrorServiceRequestTimeout, "The service did not respond"},
       "安装服务失败: CreateService: The service did not respond"},
      {true,
       {"ChangeServiceConfig2 (failure actions)", 87, "The parameter is incorrect"},
       "安装服务失败: ChangeServiceConfig2 (failure actions): The parameter is incorrect"},
      {false, {"", 0, "此系统没有 Windows 服务管理器"}, "卸载服务失败: 此系统没有 Windows 服务管理器"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.call + " " + std::to_string(c.failure.code));
    EXPECT_EQ(FailureText(c.installing, "zarn-client", c.failure), c.want);
  }
}

}  // namespace
}  // namespace zarn::service

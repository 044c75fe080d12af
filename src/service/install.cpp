#include "service/install.hpp"

namespace zarn::service {

std::string FailureText(bool installing, const std::string& name, const ManagerFailure& failure) {
  std::string text = installing ? "安装服务失败: " : "卸载服务失败: ";
  switch (failure.code) {
    case kErrorAccessDenied:
      return text + "需要管理员权限，请在以管理员身份运行的命令行中执行";
    case kErrorServiceExists:
      return text + "服务 " + name + " 已存在，如需重新安装请先执行 zarn-client service uninstall";
    case kErrorServiceDoesNotExist:
      return text + "服务 " + name + " 未安装";
    case kErrorServiceMarkedForDelete:
      return text + "服务 " + name +
             " 已标记为删除，待它停止且打开它的程序（如服务管理窗口）都关闭后才会移除";
    case kErrorServiceRequestTimeout:
      if (!installing) {
        return text + "服务 " + name + " 未在 " + std::to_string(kUninstallStopWait.count() / 1000) +
               " 秒内停止；已标记为删除，它停止后由服务管理器移除";
      }
      break;
    default:
      break;
  }
  if (failure.call.empty()) return text + failure.text;
  return text + failure.call + ": " + failure.text;
}

}  // namespace zarn::service

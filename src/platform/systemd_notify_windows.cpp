#include "platform/systemd_notify.hpp"

namespace zarn::platform {

// Windows has no systemd; the service control manager is told through the service host instead.
Status NotifyServiceManager(std::string_view) {
  return {};
}

Status NotifyServiceManagerAt(const std::string& socketName, std::string_view) {
  return Fail("notify socket " + socketName + ": not supported on this system");
}

}  // namespace zarn::platform

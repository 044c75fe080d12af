#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/fd_posix.hpp"
#include "platform/fs.hpp"
#include "platform/systemd_notify.hpp"

namespace zarn::platform {

Status NotifyServiceManager(std::string_view state) {
  const char* socketName = std::getenv("NOTIFY_SOCKET");
  if (socketName == nullptr || *socketName == '\0') return {};
  return NotifyServiceManagerAt(socketName, state);
}

Status NotifyServiceManagerAt(const std::string& socketName, std::string_view state) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketName.size() < 2 || (socketName[0] != '/' && socketName[0] != '@') ||
      socketName.size() > sizeof(addr.sun_path) - (socketName[0] == '/' ? 1 : 0)) {
    return Fail("notify socket " + socketName + ": invalid address");
  }
  std::memcpy(addr.sun_path, socketName.data(), socketName.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size());
  if (socketName[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract namespace: the name is not NUL-terminated
  } else {
    len += 1;
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return Fail("notify socket " + socketName + ": " + SystemErrorText(errno));
  ssize_t n = ::sendto(fd.Get(), state.data(), state.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&addr), len);
  int err = errno;
  if (n < 0) return Fail("notify socket " + socketName + ": " + SystemErrorText(err));
  if (static_cast<std::size_t>(n) != state.size())
    return Fail("notify socket " + socketName + ": short write");
  return {};
}

}  // namespace zarn::platform

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/tcp_probe_socket.hpp"

namespace zarn::platform::probe {

namespace {

struct Address {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

std::optional<Address> resolve(const TcpTarget& t) {
  std::string host = t.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(t.port);
    a.size = sizeof(sockaddr_in);
    return a;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(t.port);
    a.size = sizeof(sockaddr_in6);
    return a;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(t.port);
  if (host.empty() || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return {};
  std::memcpy(&a.storage, found->ai_addr, found->ai_addrlen);
  a.size = found->ai_addrlen;
  ::freeaddrinfo(found);
  return a;
}

int fdOf(Socket::Native s) {
  return static_cast<int>(s);
}

}  // namespace

void Socket::Reset() {
  if (s_ != kNone) ::close(fdOf(s_));
  s_ = kNone;
}

Attempt StartConnect(const TcpTarget& t, Socket& s) {
  const auto addr = resolve(t);
  if (!addr) return Attempt::Failed;
  const int fd = ::socket(addr->storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Attempt::Failed;
  Socket owned(static_cast<Socket::Native>(fd));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr->storage), addr->size) == 0)
    return Attempt::Accepted;
  if (errno != EINPROGRESS) return Attempt::Failed;
  s = std::move(owned);
  return Attempt::Pending;
}

bool WaitForConnects(std::span<const Socket::Native> sockets, std::chrono::milliseconds wait,
                     std::vector<Ready>& ready) {
  std::vector<pollfd> fds;
  fds.reserve(sockets.size());
  for (const Socket::Native s : sockets) fds.push_back({fdOf(s), POLLOUT, 0});
  ready.assign(sockets.size(), Ready::Waiting);
  const int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
  if (n < 0) return errno == EINTR;
  for (std::size_t i = 0; n > 0 && i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    // The socket's own error tells; a service that accepted and closed at once still accepted.
    const bool ok = ::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 &&
                    (fds[i].revents & POLLOUT) != 0;
    ready[i] = ok ? Ready::Accepted : Ready::Failed;
  }
  return true;
}

std::size_t MaxWatched() {
  return std::numeric_limits<std::size_t>::max();
}

}  // namespace zarn::platform::probe

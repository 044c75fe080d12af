#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/fd_posix.hpp"
#include "platform/tcp_probe.hpp"

namespace zarn::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kStopCheck{50};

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

struct Attempt {
  std::size_t index = 0;
  UniqueFd fd;
  Clock::time_point deadline;
};

// Starts one attempt; nullopt when it ended at once (with its answer in `accepted`).
std::optional<Attempt> begin(const TcpTarget& t, std::size_t index, std::chrono::milliseconds limit,
                             bool& accepted) {
  accepted = false;
  const auto addr = resolve(t);
  if (!addr) return {};
  UniqueFd fd(::socket(addr->storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return {};
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr->storage), addr->size) == 0) {
    accepted = true;
    return {};
  }
  if (errno != EINPROGRESS) return {};
  return Attempt{index, std::move(fd), Clock::now() + limit};
}

}  // namespace

void ProbeTcp(std::span<const TcpTarget> targets, std::size_t parallel, std::chrono::milliseconds limit,
              std::stop_token stop, const std::function<void(std::size_t, bool)>& done) {
  parallel = std::max<std::size_t>(parallel, 1);
  std::vector<Attempt> open;
  std::vector<pollfd> fds;
  std::size_t next = 0;
  while (!stop.stop_requested() && (next < targets.size() || !open.empty())) {
    while (open.size() < parallel && next < targets.size() && !stop.stop_requested()) {
      bool accepted = false;
      if (auto a = begin(targets[next], next, limit, accepted)) {
        open.push_back(std::move(*a));
      } else {
        done(next, accepted);
      }
      ++next;
    }
    if (open.empty()) continue;

    auto wait = kStopCheck;
    const auto now = Clock::now();
    for (const Attempt& a : open) {
      wait = std::min(
          wait, std::chrono::ceil<std::chrono::milliseconds>(std::max(a.deadline - now, Clock::duration{})));
    }
    fds.clear();
    for (const Attempt& a : open) fds.push_back({a.fd.Get(), POLLOUT, 0});
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (n < 0 && errno != EINTR) {
      // Nothing more can be learnt of these: they count as not accepting.
      for (const Attempt& a : open) done(a.index, false);
      open.clear();
      continue;
    }
    const auto after = Clock::now();
    std::vector<Attempt> still;
    still.reserve(open.size());
    for (std::size_t i = 0; i < open.size(); ++i) {
      Attempt& a = open[i];
      if (n > 0 && fds[i].revents != 0) {
        int err = 0;
        socklen_t len = sizeof err;
        // The socket's own error tells; a service that accepted and closed at once still accepted.
        const bool ok = ::getsockopt(a.fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 &&
                        (fds[i].revents & POLLOUT) != 0;
        a.fd.Reset();
        done(a.index, ok);
      } else if (after >= a.deadline) {
        a.fd.Reset();
        done(a.index, false);
      } else {
        still.push_back(std::move(a));
      }
    }
    open = std::move(still);
  }
}

}  // namespace zarn::platform

#include "platform/windows_api.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/tcp_probe.hpp"

namespace zarn::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kStopCheck{50};

// Winsock counts its users; this one stays for the life of the process.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    (void)::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(SOCKET s) : s_(s) {}
  ~UniqueSocket() { Reset(); }
  UniqueSocket(UniqueSocket&& o) noexcept : s_(std::exchange(o.s_, INVALID_SOCKET)) {}
  UniqueSocket& operator=(UniqueSocket&& o) noexcept {
    if (this != &o) {
      Reset();
      s_ = std::exchange(o.s_, INVALID_SOCKET);
    }
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  SOCKET Get() const { return s_; }
  bool Valid() const { return s_ != INVALID_SOCKET; }
  void Reset() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

struct Address {
  sockaddr_storage storage{};
  int size = 0;
};

std::optional<Address> resolve(const TcpTarget& t) {
  std::string host = t.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(t.port);
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return {};
  Address a;
  std::memcpy(&a.storage, found->ai_addr, found->ai_addrlen);
  a.size = static_cast<int>(found->ai_addrlen);
  ::freeaddrinfo(found);
  return a;
}

struct Attempt {
  std::size_t index = 0;
  UniqueSocket s;
  Clock::time_point deadline;
};

std::optional<Attempt> begin(const TcpTarget& t, std::size_t index, std::chrono::milliseconds limit,
                             bool& accepted) {
  accepted = false;
  const auto addr = resolve(t);
  if (!addr) return {};
  UniqueSocket s(::WSASocketW(addr->storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                              WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s.Valid()) return {};
  u_long nonBlocking = 1;
  if (::ioctlsocket(s.Get(), FIONBIO, &nonBlocking) != 0) return {};
  if (::connect(s.Get(), reinterpret_cast<const sockaddr*>(&addr->storage), addr->size) == 0) {
    accepted = true;
    return {};
  }
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return {};
  return Attempt{index, std::move(s), Clock::now() + limit};
}

}  // namespace

void ProbeTcp(std::span<const TcpTarget> targets, std::size_t parallel, std::chrono::milliseconds limit,
              std::stop_token stop, const std::function<void(std::size_t, bool)>& done) {
  startWinsock();
  // select() takes at most FD_SETSIZE sockets per set.
  parallel = std::clamp<std::size_t>(parallel, 1, FD_SETSIZE);
  std::vector<Attempt> open;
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
    // A connection made shows as writable, a refused one in the exception set.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (const Attempt& a : open) {
      FD_SET(a.s.Get(), &writable);
      FD_SET(a.s.Get(), &failed);
    }
    timeval tv{static_cast<long>(wait.count() / 1000), static_cast<long>((wait.count() % 1000) * 1000)};
    const int n = ::select(0, nullptr, &writable, &failed, &tv);
    if (n == SOCKET_ERROR) {
      for (const Attempt& a : open) done(a.index, false);
      open.clear();
      continue;
    }
    const auto after = Clock::now();
    std::vector<Attempt> still;
    still.reserve(open.size());
    for (Attempt& a : open) {
      const bool ok = FD_ISSET(a.s.Get(), &writable) != 0;
      if (ok || FD_ISSET(a.s.Get(), &failed) != 0) {
        a.s.Reset();
        done(a.index, ok);
      } else if (after >= a.deadline) {
        a.s.Reset();
        done(a.index, false);
      } else {
        still.push_back(std::move(a));
      }
    }
    open = std::move(still);
  }
}

}  // namespace zarn::platform

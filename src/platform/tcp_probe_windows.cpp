#include "platform/windows_api.hpp"

#include <cstring>
#include <mutex>
#include <optional>

#include "platform/tcp_probe_socket.hpp"

namespace zarn::platform::probe {

namespace {

// Winsock counts its users; this one stays for the life of the process.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    (void)::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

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

SOCKET socketOf(Socket::Native s) {
  return static_cast<SOCKET>(s);
}

}  // namespace

void Socket::Reset() {
  if (s_ != kNone) ::closesocket(socketOf(s_));
  s_ = kNone;
}

Attempt StartConnect(const TcpTarget& t, Socket& s) {
  startWinsock();
  const auto addr = resolve(t);
  if (!addr) return Attempt::Failed;
  const SOCKET raw =
      ::WSASocketW(addr->storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (raw == INVALID_SOCKET) return Attempt::Failed;
  Socket owned(static_cast<Socket::Native>(raw));
  u_long nonBlocking = 1;
  if (::ioctlsocket(raw, FIONBIO, &nonBlocking) != 0) return Attempt::Failed;
  if (::connect(raw, reinterpret_cast<const sockaddr*>(&addr->storage), addr->size) == 0)
    return Attempt::Accepted;
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return Attempt::Failed;
  s = std::move(owned);
  return Attempt::Pending;
}

bool WaitForConnects(std::span<const Socket::Native> sockets, std::chrono::milliseconds wait,
                     std::vector<Ready>& ready) {
  // A connection made shows as writable, a refused one in the exception set.
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (const Socket::Native s : sockets) {
    FD_SET(socketOf(s), &writable);
    FD_SET(socketOf(s), &failed);
  }
  ready.assign(sockets.size(), Ready::Waiting);
  timeval tv{static_cast<long>(wait.count() / 1000), static_cast<long>((wait.count() % 1000) * 1000)};
  if (::select(0, nullptr, &writable, &failed, &tv) == SOCKET_ERROR) return false;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    if (FD_ISSET(socketOf(sockets[i]), &writable) != 0) {
      ready[i] = Ready::Accepted;
    } else if (FD_ISSET(socketOf(sockets[i]), &failed) != 0) {
      ready[i] = Ready::Failed;
    }
  }
  return true;
}

// select() takes at most FD_SETSIZE sockets per set.
std::size_t MaxWatched() {
  return FD_SETSIZE;
}

}  // namespace zarn::platform::probe

#pragma once
// What the portable probe loop (tcp_probe.cpp) needs of the system: a
// connection attempt that does not block and a wait on many of them at once.
// tcp_probe_posix.cpp provides it with poll, tcp_probe_windows.cpp with select.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/tcp_probe.hpp"

namespace zarn::platform::probe {

// The owner of one socket (a descriptor on POSIX, a SOCKET on Windows), closed
// when it goes.
class Socket {
 public:
  using Native = std::uintptr_t;
  static constexpr Native kNone = ~Native{0};  // -1 and INVALID_SOCKET alike

  Socket() = default;
  explicit Socket(Native s) : s_(s) {}
  ~Socket() { Reset(); }
  Socket(Socket&& o) noexcept : s_(std::exchange(o.s_, kNone)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      Reset();
      s_ = std::exchange(o.s_, kNone);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  Native Get() const { return s_; }
  bool Valid() const { return s_ != kNone; }
  void Reset();

 private:
  Native s_ = kNone;
};

enum class Attempt { Accepted, Failed, Pending };

// Resolves t and starts connecting to it. Pending leaves the attempt's socket
// in s; an address that does not resolve, or any failure of the system's
// calls, is Failed.
Attempt StartConnect(const TcpTarget& t, Socket& s);

enum class Ready { Waiting, Accepted, Failed };

// Waits at most `wait` for any of these attempts to end; ready gets one entry
// per socket, in order. False when the wait itself failed: nothing more can be
// learnt of these sockets.
bool WaitForConnects(std::span<const Socket::Native> sockets, std::chrono::milliseconds wait,
                     std::vector<Ready>& ready);

// How many sockets one wait can watch.
std::size_t MaxWatched();

}  // namespace zarn::platform::probe

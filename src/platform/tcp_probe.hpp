#pragma once
// Whether TCP services accept a connection: many addresses tried from one
// thread, a few at a time, each connection closed as soon as it is made.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>

namespace zarn::platform {

struct TcpTarget {
  std::string host;  // an IPv4 or IPv6 address ("[::1]" too) or a name
  std::uint16_t port = 0;
};

// Tries to connect to each target, at most `parallel` (at least 1) at a time,
// each attempt given up after `limit`. done(index, accepted) is called on the
// calling thread once per target as its attempt ends, in the order they end.
// A name is resolved on the calling thread before its attempt; an address that
// does not resolve counts as not accepting. When stop is requested the
// attempts under way are abandoned (their sockets closed), the remaining
// targets are not tried, none of those get a call, and the function returns
// within about 50 ms.
void ProbeTcp(std::span<const TcpTarget> targets, std::size_t parallel, std::chrono::milliseconds limit,
              std::stop_token stop, const std::function<void(std::size_t index, bool accepted)>& done);

}  // namespace zarn::platform

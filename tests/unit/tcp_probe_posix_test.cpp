// Connection attempts that never complete: a loopback listener whose accept
// queue is full drops every further handshake, so an attempt hangs until its
// limit, like a service behind a firewall that drops packets.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "kit.hpp"
#include "platform/tcp_probe.hpp"

namespace zarn::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listener that never accepts, its one-place queue taken by a first connection.
class FullListener {
 public:
  FullListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~FullListener() {
    ::close(filler_);
    ::close(listener_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  int listener_ = -1, filler_ = -1;
  std::uint16_t port_ = 0;
};

// With every attempt hanging, n targets at p at a time cannot end before
// ceil(n / p) limits have passed: a probe that overran its parallelism would.
TEST(TcpProbePosix, HangingAttemptsEndAtTheirLimitAFewAtATime) {
  FullListener full;
  const std::vector<TcpTarget> targets(12, TcpTarget{"127.0.0.1", full.Port()});
  constexpr auto kLimit = 150ms;
  std::vector<int> got(targets.size(), -1);
  const auto begin = Clock::now();
  ProbeTcp(targets, 4, kLimit, {}, [&](std::size_t i, bool ok) { got[i] = ok ? 1 : 0; });
  const auto took = Clock::now() - begin;
  EXPECT_EQ(got, std::vector<int>(targets.size(), 0));
  EXPECT_GE(took, 3 * kLimit - 10ms) << "more than 4 attempts at once";
}

TEST(TcpProbePosix, StopAbandonsHangingAttemptsAndSkipsTheRest) {
  FullListener full;
  const std::vector<TcpTarget> targets(8, TcpTarget{"127.0.0.1", full.Port()});
  std::stop_source stop;
  int calls = 0;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto begin = Clock::now();
  ProbeTcp(targets, 2, std::chrono::minutes(1), stop.get_token(), [&](std::size_t, bool) { ++calls; });
  EXPECT_LT(Clock::now() - begin, 10s * zarn::testing::DeadlineScale());
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace zarn::platform

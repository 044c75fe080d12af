// Connection attempts to loopback services: one that listens, one that refuses,
// names and addresses that lead nowhere, and a stop before the work begins.

#include "platform/tcp_probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <map>
#include <string>
#include <vector>

#include "ports.hpp"

namespace zarn::platform {
namespace {

std::map<std::size_t, bool> probe(const std::vector<TcpTarget>& targets, std::size_t parallel = 4,
                                  std::stop_token stop = {}) {
  std::map<std::size_t, bool> got;
  ProbeTcp(targets, parallel, std::chrono::milliseconds(2000), stop, [&](std::size_t i, bool ok) {
    EXPECT_FALSE(got.contains(i)) << "target " << i << " answered twice";
    got[i] = ok;
  });
  return got;
}

TEST(TcpProbe, TellsListeningFromRefusingAndUnusable) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listening(io, {boost::asio::ip::address_v4::loopback(), 0});
  const auto port = listening.local_endpoint().port();
  zarn::testing::RefusingPort refusing;
  const auto closed = static_cast<std::uint16_t>(refusing.Port());
  const struct {
    TcpTarget target;
    bool accepted;
  } cases[] = {
      {{"127.0.0.1", port}, true}, {{"localhost", port}, true},       {{"127.0.0.1", closed}, false},
      {{"", port}, false},         {{"not an address", port}, false}, {{"127.0.0.1", 0}, false},
  };
  std::vector<TcpTarget> targets;
  for (const auto& c : cases) targets.push_back(c.target);
  for (std::size_t parallel : {1u, 16u}) {
    SCOPED_TRACE(parallel);
    const auto got = probe(targets, parallel);
    ASSERT_EQ(got.size(), targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i)
      EXPECT_EQ(got.at(i), cases[i].accepted) << "'" << targets[i].host << "':" << targets[i].port;
  }
}

TEST(TcpProbe, StopAlreadyRequestedTriesNothing) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listening(io, {boost::asio::ip::address_v4::loopback(), 0});
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(probe({{"127.0.0.1", listening.local_endpoint().port()}}, 4, stop.get_token()).empty());
}

}  // namespace
}  // namespace zarn::platform

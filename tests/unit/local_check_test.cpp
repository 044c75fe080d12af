// The local service checker against loopback listeners: which proxies it
// checks, results that follow a service going down and coming back (by the
// period and by an explicit check), and what survives a new target list.

#include "agent/local_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kit.hpp"
#include "ports.hpp"

namespace zarn::agent {
namespace {

using namespace std::chrono_literals;
using zarn::testing::WaitUntil;
namespace asio = boost::asio;

// Takes the port as a signed 64-bit value, so the tests can pass ports outside the 16-bit range,
// such as -1 and 65536.
protocol::ProxyConfig rule(std::string name, std::string type, std::string ip, std::int64_t port) {
  protocol::ProxyConfig p;
  p.Name = std::move(name), p.Type = std::move(type), p.LocalIP = std::move(ip), p.LocalPort = port;
  return p;
}

// The rows probe the edges of the choice. Ports 1 and 65535 are kept while 0, -1 and 65536 are
// dropped, both UDP types are dropped, and "TCP" is dropped because the type is matched by its
// exact case.
TEST(LocalTargets, ChecksTypesWithAHandshakeAndALocalPort) {
  protocol::ClientConfigResponse cfg;
  cfg.Proxies = {rule("t", "tcp", "10.0.0.2", 22),      rule("h", "http", "", 8080),
                 rule("hs", "https", "::1", 8443),      rule("s", "stcp", "127.0.0.1", 1),
                 rule("x", "xtcp", "127.0.0.1", 65535), rule("m", "tcpmux", "127.0.0.1", 3128),
                 rule("u", "udp", "127.0.0.1", 53),     rule("su", "sudp", "127.0.0.1", 53),
                 rule("plugin", "tcp", "127.0.0.1", 0), rule("big", "tcp", "127.0.0.1", 65536),
                 rule("neg", "tcp", "127.0.0.1", -1),   rule("odd", "TCP", "127.0.0.1", 22)};
  std::vector<std::string> got;
  for (const LocalTarget& t : LocalTargets(cfg))
    got.push_back(t.name + " " + t.local + " " + t.host + " " + std::to_string(t.port));
  EXPECT_EQ(got, (std::vector<std::string>{"t 10.0.0.2:22 10.0.0.2 22", "h :8080 127.0.0.1 8080",
                                           "hs ::1:8443 ::1 8443", "s 127.0.0.1:1 127.0.0.1 1",
                                           "x 127.0.0.1:65535 127.0.0.1 65535",
                                           "m 127.0.0.1:3128 127.0.0.1 3128"}));
}

// A loopback service that can be taken down and brought back on its port.
class Service {
 public:
  // The first Up binds port 0, so the system picks a free port. Up then stores that port, and a
  // later Up binds the same one again.
  Service() { Up(); }
  void Up() {
    acceptor_.emplace(io_);
    acceptor_->open(asio::ip::tcp::v4());
    // Connections from earlier checks may still linger on the port, and without this option
    // binding it again could fail.
    acceptor_->set_option(asio::socket_base::reuse_address(true));
    acceptor_->bind({asio::ip::address_v4::loopback(), port_});
    // Nothing ever accepts: the system completes handshakes into the backlog, which is enough for
    // a connecting checker to succeed.
    acceptor_->listen();
    port_ = acceptor_->local_endpoint().port();
  }
  // Closes the listening socket but keeps port_, which the next Up needs.
  void Down() { acceptor_.reset(); }
  std::uint16_t Port() const { return port_; }

 private:
  // Must stand before acceptor_, which refers to it and so has to be destroyed first.
  asio::io_context io_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
};

LocalTarget target(const std::string& name, std::uint16_t port) {
  return {name, "127.0.0.1:" + std::to_string(port), "127.0.0.1", port};
}

ProxyView view(const LocalTarget& t) {
  ProxyView v;
  v.Name = t.name;
  v.Local = t.local;
  return v;
}

// The results as "name=ok|down|-", in the order of the targets.
std::string facts(const LocalChecker& c, const std::vector<LocalTarget>& targets) {
  std::vector<ProxyView> views;
  for (const auto& t : targets) views.push_back(view(t));
  c.Fill(views);
  std::string out;
  for (const auto& v : views) {
    if (!out.empty()) out += ' ';
    out += v.Name + "=" + (!v.LocalOk ? "-" : *v.LocalOk ? "ok" : "down");
    // The result and its time must be set together. The two sides are equal just when one is there
    // without the other; the added mark then breaks the comparison, as in "web=ok(time?)".
    if (v.LocalOk.has_value() == v.LocalCheckedAt.empty()) out += "(time?)";
  }
  return out;
}

TEST(LocalChecker, ResultsFollowTheServiceByPeriodAndOnRequest) {
  Service web;
  zarn::testing::RefusingPort refusing;
  const std::vector<LocalTarget> targets = {target("web", web.Port()),
                                            target("db", static_cast<std::uint16_t>(refusing.Port()))};
  LocalCheckTimings timings;
  // Short, so that the waits below are met by rounds of the period, with no explicit check.
  timings.period = 200ms;
  std::atomic<int> rounds{0};
  LocalChecker checker(timings);
  ASSERT_TRUE(checker.Start([&] { ++rounds; }));
  EXPECT_EQ(facts(checker, targets), "web=- db=-") << "nothing before a round";

  checker.SetTargets(targets);
  ASSERT_TRUE(WaitUntil([&] { return facts(checker, targets) == "web=ok db=down"; }))
      << facts(checker, targets);

  // Down, then back: each seen by the rounds of the period alone.
  web.Down();
  ASSERT_TRUE(WaitUntil([&] { return facts(checker, targets) == "web=down db=down"; }))
      << facts(checker, targets);
  web.Up();
  ASSERT_TRUE(WaitUntil([&] { return facts(checker, targets) == "web=ok db=down"; }))
      << facts(checker, targets);
  // Two is the least possible: one round saw web go down and another saw it come back. The waits
  // may span more rounds, so the count has no upper bound.
  EXPECT_GE(rounds.load(), 2) << "rounds of the period end with the call";

  // An explicit check returns with its results in place.
  LocalChecker slow(LocalCheckTimings{.period = std::chrono::hours(1)});
  std::atomic<int> slowRounds{0};
  ASSERT_TRUE(slow.Start([&] { ++slowRounds; }));
  slow.SetTargets(targets);
  ASSERT_TRUE(WaitUntil([&] { return facts(slow, targets) == "web=ok db=down"; }));
  web.Down();
  EXPECT_TRUE(slow.CheckNow(5s * zarn::testing::DeadlineScale()));
  // Compared at once, without WaitUntil, because CheckNow promises that the results are in place
  // when it returns true.
  EXPECT_EQ(facts(slow, targets), "web=down db=down");
  web.Up();
  EXPECT_TRUE(slow.CheckNow(5s * zarn::testing::DeadlineScale()));
  EXPECT_EQ(facts(slow, targets), "web=ok db=down");
  // This covers the first round after SetTargets as well as both explicit checks.
  EXPECT_EQ(slowRounds.load(), 0) << "rounds asked for do not end with the call";
}

TEST(LocalChecker, NewTargetsKeepOnlyUnchangedResultsAndClearForgetsAll) {
  Service a, b;
  LocalChecker checker(LocalCheckTimings{.period = std::chrono::hours(1)});
  ASSERT_TRUE(checker.Start());
  const std::vector<LocalTarget> first = {target("a", a.Port()), target("b", b.Port())};
  checker.SetTargets(first);
  ASSERT_TRUE(WaitUntil([&] { return facts(checker, first) == "a=ok b=ok"; }));

  // Without its thread the checker makes no new round: what it shows is what it kept.
  checker.Stop();
  // The checker must be stopped before the new list is set, or a quick round could already show b
  // as down and hide whether the old result was dropped.
  zarn::testing::RefusingPort moved;
  const std::vector<LocalTarget> second = {target("a", a.Port()),
                                           target("b", static_cast<std::uint16_t>(moved.Port()))};
  checker.SetTargets(second);
  EXPECT_EQ(facts(checker, second), "a=ok b=-") << "b's old result is for another address";
  // The first list still asks for b at its old port, which is no longer the checker's address for
  // b, so that row stays empty too.
  EXPECT_EQ(facts(checker, first), "a=ok b=-");
  // A row whose address differs from the checked one gets nothing.
  std::vector<ProxyView> other = {view(target("a", 1))};
  checker.Fill(other);
  EXPECT_FALSE(other[0].LocalOk);

  checker.Clear();
  // Clear drops the targets along with the results, which is why CheckNow below has nothing to
  // check even with a thread.
  EXPECT_EQ(facts(checker, second), "a=- b=-");
  EXPECT_FALSE(checker.CheckNow(1s)) << "no thread";
  // Started again after Stop, so that the next false comes from the empty target list and not from
  // the missing thread.
  ASSERT_TRUE(checker.Start());
  EXPECT_FALSE(checker.CheckNow(1s)) << "nothing to check";
}

}  // namespace
}  // namespace zarn::agent

// The peer of a local connection: the reader of the kernel's TCP table text
// (Linux's fallback, and Wine's view of host processes) and, on Windows, the
// rules on a token's user and groups and the lookup of a real connection.
#include "platform/peer.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#include "platform/peer_windows.hpp"
#endif

#include <atomic>
#include <bit>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fresh_read.hpp"

namespace zarn::platform {
namespace {

TcpEndpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  TcpEndpoint e;
  e.addr = {a, b, c, d};
  e.port = port;
  return e;
}

TcpEndpoint v6(std::array<std::uint8_t, 16> addr, std::uint16_t port) {
  TcpEndpoint e;
  e.v6 = true;
  e.addr = addr;
  e.port = port;
  return e;
}

constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr std::array<std::uint8_t, 16> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};

// The panel on 127.0.0.1:7400 (0x1CE8), a client on port 40000 (0x9C40).
const char* const kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1CE8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1044 1 0 100 "
    "0 0 10 0\n"
    "   1: 0100007F:1CE8 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 777 1 0 20 4 "
    "30 10 -1\n"
    "   2: 0100007F:9C40 0100007F:1CE8 01 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0 20 "
    "4 30 10 -1\n"
    "   3: 0100007F:9C41 0100007F:1CE8 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0\n"
    "   4: 0100007F:9C42 0100007F:1CE8 01 00000000:00000000 00:00000000\n";
const char* const kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue "
    "tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:1CE8 01 00000000:00000000 "
    "00:00000000 00000000  1001        0 5151 1 0 20 4 30 10 -1\n"
    "   1: 0000000000000000FFFF00000100007F:9C43 0000000000000000FFFF00000100007F:1CE8 01 00000000:00000000 "
    "00:00000000 00000000  1002        0 6262 1 0 20 4 30 10 -1\n";

TEST(ProcNetTcp, FindsThePeersSocketByItsOwnEnd) {
  if (std::endian::native != std::endian::little)
    GTEST_SKIP() << "the table text is that of a little-endian machine";
  const TcpEndpoint panel = v4(127, 0, 0, 1, 7400);
  const struct {
    const char* name;
    const char* text;
    bool v6;
    TcpEndpoint local, remote;
    std::optional<std::uint32_t> uid;
    std::uint64_t inode;
  } cases[] = {
      {"the client's socket, not the accepted one", kTcp, false, panel, v4(127, 0, 0, 1, 40000), 1000, 4242},
      {"a socket its owner closed reads uid 0, inode 0", kTcp, false, panel, v4(127, 0, 0, 1, 40001), 0, 0},
      {"a line cut short", kTcp, false, panel, v4(127, 0, 0, 1, 40002), std::nullopt, 0},
      {"no such port", kTcp, false, panel, v4(127, 0, 0, 1, 40009), std::nullopt, 0},
      {"another address", kTcp, false, panel, v4(127, 0, 0, 2, 40000), std::nullopt, 0},
      {"IPv6 loopback", kTcp6, true, v6(kLoopback6, 7400), v6(kLoopback6, 40000), 1001, 5151},
      {"IPv4-mapped", kTcp6, true, v6(kMapped, 7400), v6(kMapped, 40003), 1002, 6262},
      {"an IPv4 endpoint is not looked up in the IPv6 table", kTcp6, true, panel, v4(127, 0, 0, 1, 40000),
       std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = FindInProcNetTcp(c.text, c.v6, c.local, c.remote);
    ASSERT_EQ(e.has_value(), c.uid.has_value());
    if (!e) continue;
    EXPECT_EQ(e->uid, *c.uid);
    EXPECT_EQ(e->inode, c.inode);
  }
}

TEST(ProcNetTcp, EndpointTextsAndMappedAddresses) {
  EXPECT_EQ(v4(127, 0, 0, 1, 7400).ToString(), "127.0.0.1:7400");
  EXPECT_EQ(v6(kLoopback6, 1).ToString(), "[0:0:0:0:0:0:0:1]:1");
  const auto plain = UnmappedV4(v6(kMapped, 80));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->ToString(), "127.0.0.1:80");
  EXPECT_FALSE(UnmappedV4(v6(kLoopback6, 80)).has_value());
  EXPECT_FALSE(UnmappedV4(v4(127, 0, 0, 1, 80)).has_value());
}

// A caller that asks while a read is under way must not get that read's
// text: it began before the caller's connection may have existed. Callers
// that ask meanwhile share the next read.
TEST(FreshRead, EveryCallerGetsAReadThatBeganAfterItAsked) {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  FreshRead table([&]() -> FreshRead::Text {
    std::unique_lock lock(mu);
    const int n = ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return release || n > 1; });  // the first read waits to be let go
    return "read " + std::to_string(n);
  });
  auto waitFor = [&](auto pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), pred);
  };
  std::string first;
  std::thread a([&] { first = **table.Get(); });
  ASSERT_TRUE(waitFor([&] { return started == 1; }));
  // Three callers while the first read is under way.
  std::vector<std::string> later(3);
  std::vector<std::thread> others;
  std::atomic<int> asked{0};
  for (auto& text : later) {
    others.emplace_back([&] {
      ++asked;
      text = **table.Get();
    });
  }
  while (asked.load() < 3) std::this_thread::yield();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  a.join();
  for (auto& t : others) t.join();
  EXPECT_EQ(first, "read 1");
  for (const auto& text : later) EXPECT_NE(text, "read 1");
  // The callers that asked meanwhile shared reads: at most one each, usually one for all.
  EXPECT_LE(started, 4);
  const int before = started;
  EXPECT_EQ(**table.Get(), "read " + std::to_string(before + 1));  // alone: a read of its own
}

#ifdef _WIN32
// The rules on a Windows token: its user, LocalSystem, Administrators (also
// for deny only, as UAC leaves it to an administrator who has not elevated)
// and the members of panel_group.
TEST(PeerPolicyWindows, UserSystemAdministratorsAndGroup) {
  constexpr std::uint32_t kEnabled = 0x4, kDenyOnly = 0x10, kMandatory = 0x1;
  auto token = [](std::string sid, std::vector<PeerGroup> groups) {
    PeerIdentity p;
    p.pid = 1234;
    p.sid = std::move(sid);
    p.groups = std::move(groups);
    return p;
  };
  const std::string stranger = "S-1-5-21-1111111111-2222222222-3333333333-1001";
  const PeerGroup everyone{"S-1-1-0", kEnabled | kMandatory};
  const struct {
    const char* name;
    PeerIdentity peer;
    std::string group;
    bool allowed;
  } cases[] = {
      {"LocalSystem", token("S-1-5-18", {}), "", true},
      {"another user", token(stranger, {everyone}), "", false},
      {"an administrator", token(stranger, {everyone, {"S-1-5-32-544", kEnabled}}), "", true},
      {"an administrator UAC filtered", token(stranger, {everyone, {"S-1-5-32-544", kDenyOnly}}), "", true},
      {"Administrators neither enabled nor for deny only", token(stranger, {{"S-1-5-32-544", 0}}), "", false},
      {"a member of panel_group", token(stranger, {everyone, {"S-1-5-32-545", kEnabled}}), "Users", true},
      {"panel_group names a group the user is not in", token(stranger, {everyone}), "Users", false},
      {"panel_group names no group", token(stranger, {everyone, {"S-1-5-32-545", kEnabled}}),
       "zarn-no-such-group", false},
      {"neither a token nor a host uid", PeerIdentity{}, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PeerAllowed(c.peer, c.group), c.allowed) << c.name;
  }
}

// A connection made by this very process: the TCP table names this process
// as the peer (Windows only), this process's token gives its user, and the
// whole lookup finds a user who is allowed (under Wine by the host uid).
TEST(PeerLookupWindows, ThisProcessAsThePeerOfItsOwnConnection) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  auto endpoint = [](const asio::ip::tcp::endpoint& e) {
    TcpEndpoint out;
    const auto b = e.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.addr.begin());
    out.port = e.port();
    return out;
  };
  const TcpEndpoint local = endpoint(server.local_endpoint()), remote = endpoint(server.remote_endpoint());
  const auto self = static_cast<std::uint32_t>(::GetCurrentProcessId());

  // Wine's TCP table (which the lookup does not use there) takes seconds a
  // call, fails now and then and names no process: only Windows shows this step.
  if (!win::UnderWine()) {
    const auto owner = win::TcpTableOwner(local, remote);
    ASSERT_TRUE(owner.has_value()) << owner.error().Message();
    ASSERT_TRUE(owner->has_value()) << "no row for the peer's end";
    EXPECT_EQ(**owner, self);
    TcpEndpoint elsewhere = remote;
    elsewhere.port = static_cast<std::uint16_t>(remote.port == 1 ? 2 : 1);
    const auto none = win::TcpTableOwner(local, elsewhere);
    ASSERT_TRUE(none.has_value()) << none.error().Message();
    EXPECT_FALSE(none->has_value());
  }

  const auto token = win::TokenIdentity(self);
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(token->pid, std::optional<std::int64_t>(self));
  EXPECT_TRUE(token->sid.starts_with("S-1-5-")) << token->sid;
  EXPECT_FALSE(token->groups.empty());
  EXPECT_TRUE(PeerAllowed(*token, ""));
  EXPECT_EQ(DescribePeer(*token).pid, std::to_string(self));

  const auto peer = IdentifyPeer(local, remote);
  ASSERT_TRUE(peer.has_value()) << peer.error().Message();
  EXPECT_EQ(peer->uid.has_value(), win::UnderWine());
  EXPECT_TRUE(PeerAllowed(*peer, ""));
}
#endif

}  // namespace
}  // namespace zarn::platform

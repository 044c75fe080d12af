// Who may use the panel on Linux, with real users: the kernel's lookup of a
// connection's peer, and the panel seen by another uid (setpriv) next to
// root's. The second-user cases need root, as CI runs.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit.hpp"
#include "panel_fake_agent.hpp"
#include "panel_running.hpp"
#include "platform/peer.hpp"
#include "process.hpp"
#include "runtime/log.hpp"

namespace zarn::platform {
namespace {

using zarn::testing::Proc;
using zarn::testing::Sandbox;

constexpr std::uint32_t kNobody = 65534;

// A connected pair on loopback: the client's socket and the accepted one.
struct LoopbackPair {
  int listener = -1, client = -1, server = -1;
  LoopbackPair() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~LoopbackPair() {
    for (int fd : {listener, client, server}) {
      if (fd >= 0) ::close(fd);
    }
  }
  static TcpEndpoint endpoint(int fd, bool peer) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (peer) {
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
    } else {
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    }
    TcpEndpoint e;
    std::memcpy(e.addr.data(), &a.sin_addr, 4);
    e.port = ntohs(a.sin_port);
    return e;
  }
  TcpEndpoint Local() const { return endpoint(server, false); }
  TcpEndpoint Remote() const { return endpoint(server, true); }
};

std::string readProc(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PeerLookupLinux, NamesTheOwnerOfTheOtherEndAndItsProcess) {
  LoopbackPair pair;
  ASSERT_GE(pair.server, 0);
  const auto peer = IdentifyPeer(pair.Local(), pair.Remote());
  ASSERT_TRUE(peer.has_value()) << peer.error().Message();
  ASSERT_TRUE(peer->uid.has_value());
  EXPECT_EQ(*peer->uid, ::geteuid());
  EXPECT_NE(peer->socketInode, 0u);
  EXPECT_TRUE(PeerAllowed(*peer, ""));
  const PeerDescription d = DescribePeer(*peer);
  EXPECT_EQ(d.pid, std::to_string(::getpid()));
  EXPECT_EQ(d.uid, std::to_string(::geteuid()));

  // The table text the fallback reads names the same socket: the client's
  // own end is the connection's remote one (byte order of the kernel's text).
  const auto entry = FindInProcNetTcp(readProc("/proc/net/tcp"), false, pair.Local(), pair.Remote());
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->uid, *peer->uid);
  EXPECT_EQ(entry->inode, peer->socketInode);
  // The same pair seen from the other side is the accepted socket, not the peer's.
  const auto ours = FindInProcNetTcp(readProc("/proc/net/tcp"), false, pair.Remote(), pair.Local());
  ASSERT_TRUE(ours.has_value());
  EXPECT_NE(ours->inode, peer->socketInode);
}

// A peer that sent its request and closed its socket leaves a socket no
// process holds; the kernel reports such sockets with uid 0, which must not
// pass for root.
TEST(PeerLookupLinux, APeerThatClosedItsSocketIsNotIdentified) {
  LoopbackPair pair;
  ASSERT_GE(pair.server, 0);
  const TcpEndpoint local = pair.Local(), remote = pair.Remote();
  ASSERT_EQ(::write(pair.client, "GET / HTTP/1.1\r\n\r\n", 18), 18);
  ::close(pair.client);
  pair.client = -1;
  const auto peer = IdentifyPeer(local, remote);
  EXPECT_FALSE(peer.has_value()) << "uid " << peer.value().uid.value_or(99999);
}

TEST(PeerLookupLinux, UnknownSocketFails) {
  LoopbackPair pair;
  ASSERT_GE(pair.server, 0);
  TcpEndpoint remote = pair.Remote();
  remote.port = static_cast<std::uint16_t>(remote.port == 1 ? 2 : 1);
  EXPECT_FALSE(IdentifyPeer(pair.Local(), remote).has_value());
}

bool nobodyExists() {
  const passwd* pw = ::getpwuid(kNobody);
  const group* gr = ::getgrgid(kNobody);
  return pw != nullptr && gr != nullptr && pw->pw_gid == kNobody;
}

TEST(PeerPolicyLinux, OwnUserRootAndMembersOfTheGroup) {
  if (!nobodyExists()) GTEST_SKIP() << "no user and group 65534 here";
  const std::string nogroup = ::getgrgid(kNobody)->gr_name;
  const std::string rootGroup = ::getgrgid(0)->gr_name;
  auto as = [](std::optional<std::uint32_t> uid) {
    PeerIdentity p;
    p.uid = uid;
    return p;
  };
  const struct {
    const char* name;
    PeerIdentity peer;
    std::string group;
    bool allowed;
  } cases[] = {
      {"own user", as(::geteuid()), "", true},
      {"root", as(0), "", true},
      {"another user", as(kNobody), "", ::geteuid() == kNobody},
      {"member through the primary group", as(kNobody), nogroup, true},
      {"not a member", as(kNobody), rootGroup, ::geteuid() == kNobody},
      {"group that does not exist", as(kNobody), "zarn-no-such-group", ::geteuid() == kNobody},
      {"no user known", as(std::nullopt), nogroup, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PeerAllowed(c.peer, c.group), c.allowed) << c.name;
  }
}

}  // namespace
}  // namespace zarn::platform

namespace zarn::panel {
namespace {

using zarn::testing::Proc;
using zarn::testing::Sandbox;

// curl run as uid/gid 65534 with no supplementary groups (or as this
// process's user when asRoot): "<status> <body>".
std::string fetch(bool asNobody, const std::string& method, const std::string& url) {
  std::vector<std::string> args = {"-s", "-o", "-", "-w", "\n%{http_code}", "-X", method, "-m", "10"};
  if (method == "POST") args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", "{}"});
  args.push_back(url);
  std::string program = "/usr/bin/curl";
  if (asNobody) {
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
    program = "/usr/bin/setpriv";
  }
  Proc p(program, args);
  const auto code = p.Wait(std::chrono::seconds(20));
  if (code != 0) return "curl failed: " + std::to_string(code.value_or(-1)) + " " + p.Stderr();
  const std::string out = p.Stdout();
  const auto nl = out.rfind('\n');
  return out.substr(nl + 1) + " " + out.substr(0, nl);
}

TEST(PanelPeersLinux, AnotherUserIsRefusedRootAndGroupMembersAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a request as another user";
  if (!platform::nobodyExists() || ::access("/usr/bin/setpriv", X_OK) != 0 ||
      ::access("/usr/bin/curl", X_OK) != 0)
    GTEST_SKIP() << "needs user 65534, setpriv and curl";
  const std::string nogroup = ::getgrgid(65534)->gr_name;
  Sandbox box("peer");
  const std::string logPath = (box.Path() / "process.log").string();
  log::Setup(logPath);

  struct Case {
    const char* name;
    std::string group;  // panel_group
    bool asNobody;
    std::string method, path;
    int status;
  };
  const Case cases[] = {
      {"another user's status read", "", true, "GET", "/api/status", 403},
      {"another user's stop", "", true, "POST", "/api/actions/stop", 403},
      {"another user's setup", "", true, "POST", "/api/setup", 403},
      {"another user's metrics", "", true, "GET", "/metrics", 403},
      {"another user's page", "", true, "GET", "/", 403},
      {"another user's health check", "", true, "GET", "/healthz", 200},
      {"root's status read", "", false, "GET", "/api/status", 200},
      {"root's stop", "", false, "POST", "/api/actions/stop", 200},
      {"a member of panel_group reads the status", nogroup, true, "GET", "/api/status", 200},
      {"a member of panel_group stops", nogroup, true, "POST", "/api/actions/stop", 200},
      {"not a member of panel_group", "root", true, "GET", "/api/status", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeAgent agent;
    config::Config cfg;
    cfg.PanelGroup = c.group;
    testing::RunningPanel panel(agent, {}, cfg);
    ASSERT_NE(panel.Port(), 0);
    const std::string got = fetch(c.asNobody, c.method, "http://" + panel.Host() + c.path);
    EXPECT_EQ(got.substr(0, 3), std::to_string(c.status)) << got;
    if (c.status == 403) {
      EXPECT_NE(got.find("无权使用此面板"), std::string::npos) << got;
      EXPECT_EQ(agent.Calls(), 0);
      EXPECT_EQ(agent.snapshots, 0);
    }
    panel.Stop();
  }
  log::Setup("");
  // Each refused run logged the user and the process that asked.
  const std::string text = zarn::testing::ReadFile(logPath);
  EXPECT_NE(text.find("level=WARN msg=面板拒绝了无权使用面板的用户 uid=65534 user=nobody pid="),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("pid=unknown"), std::string::npos) << text;
}

}  // namespace
}  // namespace zarn::panel

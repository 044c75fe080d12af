// The peer of a local TCP connection on Linux: the kernel's socket table
// names the uid that owns the peer's socket. The sock_diag netlink lookup of
// the exact four-tuple answers in microseconds; /proc/net/tcp{,6} (a scan of
// every socket) serves where netlink is not to be had.

#include <dirent.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/fd_posix.hpp"
#include "platform/fresh_read.hpp"
#include "platform/fs.hpp"
#include "platform/peer.hpp"

namespace zarn::platform {

namespace {

struct SocketOwner {
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

// One netlink socket per thread that asks (the panel's I/O threads), kept
// for its next lookups: opening one costs as much as the lookup itself.
struct DiagSocket {
  UniqueFd fd;
  std::uint32_t seq = 0;
};

Result<SocketOwner> askKernel(DiagSocket& ds, const TcpEndpoint& local, const TcpEndpoint& remote) {
  if (!ds.fd.Valid()) {
    ds.fd = UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!ds.fd.Valid()) return Fail("netlink socket: " + SystemErrorText(errno));
    // The kernel answers at once; the limit only keeps a broken system from
    // holding a connection's thread.
    timeval limit{1, 0};
    ::setsockopt(ds.fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } msg{};
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.header.nlmsg_flags = NLM_F_REQUEST;  // one socket by its four-tuple, not a dump
  msg.header.nlmsg_seq = ++ds.seq;
  msg.req.sdiag_family = remote.v6 ? AF_INET6 : AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The peer's socket: its own end is the connection's remote one.
  msg.req.id.idiag_sport = htons(remote.port);
  msg.req.id.idiag_dport = htons(local.port);
  const std::size_t len = remote.v6 ? 16 : 4;
  std::memcpy(msg.req.id.idiag_src, remote.addr.data(), len);
  std::memcpy(msg.req.id.idiag_dst, local.addr.data(), len);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(ds.fd.Get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return Fail("netlink send: " + SystemErrorText(errno));
  alignas(nlmsghdr) char buf[8192];
  // Answers to an earlier question that gave up waiting are skipped.
  for (int answers = 0; answers < 8; ++answers) {
    ssize_t n;
    do {
      n = ::recv(ds.fd.Get(), buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail("netlink recv: " + SystemErrorText(errno));
    auto left = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != ds.seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return Fail("sock_diag: " + SystemErrorText(-e->error));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->id.idiag_sport != htons(remote.port) || m->id.idiag_dport != htons(local.port)) continue;
      return SocketOwner{m->idiag_uid, m->idiag_inode};
    }
  }
  return Fail("sock_diag: no answer for the socket");
}

Result<SocketOwner> viaNetlink(const TcpEndpoint& local, const TcpEndpoint& remote) {
  thread_local DiagSocket ds;
  auto r = askKernel(ds, local, remote);
  // A socket in an unknown state is not asked again: the next lookup opens a new one.
  if (!r && r.error().Message().rfind("sock_diag: ", 0) != 0) ds.fd.Reset();
  return r;
}

std::optional<std::string> readProcFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

Result<SocketOwner> viaProc(const TcpEndpoint& local, const TcpEndpoint& remote) {
  // A peer of an IPv4 socket reached through a dual-stack listener is in the IPv4 table.
  const auto local4 = UnmappedV4(local), remote4 = UnmappedV4(remote);
  struct Table {
    FreshRead& table;
    bool v6;
    const TcpEndpoint &local, &remote;
  };
  // The kernel takes milliseconds to write a table of many sockets: a burst
  // of connections shares reads.
  static FreshRead tcp4([] { return readProcFile("/proc/net/tcp"); });
  static FreshRead tcp6([] { return readProcFile("/proc/net/tcp6"); });
  std::vector<Table> tables;
  if (local4 && remote4) tables.push_back({tcp4, false, *local4, *remote4});
  tables.push_back({remote.v6 ? tcp6 : tcp4, remote.v6, local, remote});
  for (const Table& t : tables) {
    const auto text = t.table.Get();
    if (!*text) continue;
    if (const auto e = FindInProcNetTcp(**text, t.v6, t.local, t.remote))
      return SocketOwner{e->uid, e->inode};
  }
  return Fail("对端套接字不在本机的连接表中");
}

std::optional<std::string> userName(std::uint32_t uid, gid_t* primary = nullptr) {
  std::vector<char> buf(1024);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    if (primary) *primary = pw.pw_gid;
    return std::string(pw.pw_name);
  }
}

std::optional<gid_t> groupId(const std::string& name) {
  std::vector<char> buf(1024);
  for (;;) {
    group gr{};
    group* found = nullptr;
    const int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return gr.gr_gid;
  }
}

// Membership as the user database tells it (primary group, /etc/group or
// another NSS source), so that `usermod -aG` counts without a new login.
bool memberOf(std::uint32_t uid, const std::string& group) {
  if (group.empty()) return false;
  const auto gid = groupId(group);
  if (!gid) return false;
  gid_t primary = 0;
  const auto name = userName(uid, &primary);
  if (!name) return false;
  if (primary == *gid) return true;
  std::vector<gid_t> groups(64);
  for (int tries = 0; tries < 8; ++tries) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(name->c_str(), primary, groups.data(), &n) >= 0) {
      groups.resize(static_cast<std::size_t>(n));
      return std::find(groups.begin(), groups.end(), *gid) != groups.end();
    }
    groups.resize(static_cast<std::size_t>(n) > groups.size() ? static_cast<std::size_t>(n)
                                                              : groups.size() * 2);
  }
  return false;
}

// The process that holds the socket with this inode, by a walk over
// /proc/<pid>/fd (only the processes this one may look into).
std::optional<std::int64_t> socketOwnerPid(std::uint64_t inode) {
  if (inode == 0) return std::nullopt;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<std::int64_t> found;
  while (!found) {
    const dirent* d = ::readdir(proc);
    if (d == nullptr) break;
    char* end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string fdDir = std::string("/proc/") + d->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) continue;
    while (const dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char link[64];
      const ssize_t n = ::readlink((fdDir + "/" + f->d_name).c_str(), link, sizeof link);
      if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == want) {
        found = pid;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

}  // namespace

Result<PeerIdentity> IdentifyPeer(const TcpEndpoint& local, const TcpEndpoint& remote) {
  auto owner = viaNetlink(local, remote);
  if (!owner) {
    auto fromProc = viaProc(local, remote);
    if (!fromProc) return Fail(Error(owner.error().Message() + "; " + fromProc.error().Message()));
    owner = *fromProc;
  }
  // A socket that no process holds any more (its owner closed it and it
  // waits out its last states) reads as uid 0: whoever sent on it is not
  // known, so it is not taken for root.
  if (owner->inode == 0) return Fail("对端已关闭连接，无法确定其用户");
  PeerIdentity peer;
  peer.uid = owner->uid;
  peer.socketInode = owner->inode;
  return peer;
}

bool PeerAllowed(const PeerIdentity& peer, const std::string& group) {
  if (!peer.uid) return false;
  const std::uint32_t uid = *peer.uid;
  return uid == ::geteuid() || uid == 0 || memberOf(uid, group);
}

PeerDescription DescribePeer(const PeerIdentity& peer) {
  PeerDescription d;
  if (peer.uid) {
    d.uid = std::to_string(*peer.uid);
    d.key = "uid " + d.uid;
    d.user = userName(*peer.uid).value_or("");
  }
  const auto pid = peer.pid ? peer.pid : socketOwnerPid(peer.socketInode);
  if (pid) d.pid = std::to_string(*pid);
  return d;
}

std::string JoinGroupCommand(std::string_view group) {
  return "sudo usermod -aG " + std::string(group) + " <用户名>";
}

}  // namespace zarn::platform

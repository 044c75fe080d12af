#pragma once
// Who is on the other end of a local TCP connection, asked of the system, and
// whether that user may use the panel: the program's own user, the
// administrators and the members of one named local group.
//
// Linux: the kernel's socket table (sock_diag netlink, /proc/net/tcp{,6} when
// that is not available) gives the uid that owns the peer's socket. Windows:
// the TCP table gives the owning process, its token the user and groups.
// Under Wine a peer that is a process of the host system (no Wine process owns
// the socket) is identified by its host uid, as on Linux.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zarn::platform {

// One end of a TCP connection. An IPv4 address is held as such (v6 false, the
// first four bytes); an IPv4-mapped IPv6 address stays IPv6.
struct TcpEndpoint {
  bool v6 = false;
  std::array<std::uint8_t, 16> addr{};  // network order
  std::uint16_t port = 0;

  std::string ToString() const;  // "127.0.0.1:5000", "[::1]:5000"
};

// A group of a Windows token: its SID ("S-1-5-32-544") and attributes.
struct PeerGroup {
  std::string sid;
  std::uint32_t attributes = 0;  // SE_GROUP_ENABLED 0x4, SE_GROUP_USE_FOR_DENY_ONLY 0x10
};

// What the system says about the owner of the peer's socket.
struct PeerIdentity {
  std::optional<std::int64_t> pid;   // the owning process, when the lookup tells it
  std::optional<std::uint32_t> uid;  // a POSIX user: Linux, or a host process under Wine
  std::uint64_t socketInode = 0;     // Linux: the peer's socket, for finding its process
  std::string sid;                   // Windows: the token's user, "S-1-5-21-…"
  std::vector<PeerGroup> groups;     // Windows: the token's groups
};

// The peer of the connection whose own end is local and whose other end is
// remote. Fails when the system does not know the socket (a peer on another
// machine, a socket already closed by its owner) or cannot be asked.
Result<PeerIdentity> IdentifyPeer(const TcpEndpoint& local, const TcpEndpoint& remote);

// Whether the peer may use the panel: the program's own user; root (Linux) or
// LocalSystem and members of Administrators, also where UAC keeps that group
// for deny only (Windows); a host process of the same or the root uid (Wine);
// members of group when it is not empty (looked up on each call, so a user
// just added to it is served without a restart).
bool PeerAllowed(const PeerIdentity& peer, const std::string& group);

// For the process log: the user ("uid=65534 user=nobody", Windows "sid=… user=HOST\\bob")
// as attributes, and the owning process where it can be found.
struct PeerDescription {
  std::string key;   // the user alone ("uid 65534", "S-1-5-…"): one refusal record per user
  std::string uid;   // numeric uid or the SID
  std::string user;  // the name, "" when unknown
  std::string pid;   // "" when unknown
};
PeerDescription DescribePeer(const PeerIdentity& peer);

// How an administrator adds a user to group on this system, for the refusal
// page ("sudo usermod -aG <group> <用户名>").
std::string JoinGroupCommand(std::string_view group);

// Parses the text of /proc/net/tcp (v6 false) or /proc/net/tcp6 and returns
// the uid and inode of the socket whose own end is local and whose other end
// is remote; nullopt when no such line exists. A socket no process holds any
// more (a closed one in its last states) reads with inode 0 and uid 0: it is
// reported like any other and the caller refuses it.
struct ProcNetTcpEntry {
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};
std::optional<ProcNetTcpEntry> FindInProcNetTcp(std::string_view text, bool v6, const TcpEndpoint& local,
                                                const TcpEndpoint& remote);

// The IPv4 form of an IPv4-mapped IPv6 endpoint; nullopt for any other.
std::optional<TcpEndpoint> UnmappedV4(const TcpEndpoint& e);

}  // namespace zarn::platform

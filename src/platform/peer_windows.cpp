// The peer of a local TCP connection on Windows: the TCP table names the
// process that owns the peer's end, its token the user and the groups. Under
// Wine the host kernel's table names the peer's host uid instead (see
// UnderWine).

#include "platform/windows_api.hpp"
// after windows.h, which they need
#include <iphlpapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/fresh_read.hpp"
#include "platform/fs.hpp"
#include "platform/peer.hpp"
#include "platform/peer_windows.hpp"
#include "platform/text_windows.hpp"

namespace zarn::platform {

namespace {

using win::Narrow;
using win::UniqueHandle;
using win::Widen;

constexpr std::string_view kLocalSystem = "S-1-5-18";
constexpr std::string_view kAdministrators = "S-1-5-32-544";

Error stepError(const char* step, DWORD code) {
  return Error(std::string(step) + ": " + SystemErrorText(static_cast<int>(code)));
}

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return {};
  std::string out = Narrow(text);
  ::LocalFree(text);
  return out;
}

std::uint16_t tablePort(DWORD p) {
  return ntohs(static_cast<u_short>(p & 0xffff));
}

}  // namespace

namespace win {

Result<std::optional<std::uint32_t>> TcpTableOwner(const TcpEndpoint& local, const TcpEndpoint& remote) {
  const ULONG family = remote.v6 ? AF_INET6 : AF_INET;
  std::vector<DWORD> buf(4096);
  for (int tries = 0;; ++tries) {
    DWORD size = static_cast<DWORD>(buf.size() * sizeof(DWORD));
    const DWORD rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == NO_ERROR) break;
    if (rc != ERROR_INSUFFICIENT_BUFFER || tries == 8) return Fail(stepError("GetExtendedTcpTable", rc));
    buf.resize(size / sizeof(DWORD) + 256);
  }
  if (!remote.v6) {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      if (tablePort(row.dwLocalPort) != remote.port || tablePort(row.dwRemotePort) != local.port) continue;
      if (std::memcmp(&row.dwLocalAddr, remote.addr.data(), 4) != 0 ||
          std::memcmp(&row.dwRemoteAddr, local.addr.data(), 4) != 0)
        continue;
      return std::optional<std::uint32_t>(row.dwOwningPid);
    }
    return std::optional<std::uint32_t>();
  }
  const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
    if (tablePort(row.dwLocalPort) != remote.port || tablePort(row.dwRemotePort) != local.port) continue;
    if (std::memcmp(row.ucLocalAddr, remote.addr.data(), 16) != 0 ||
        std::memcmp(row.ucRemoteAddr, local.addr.data(), 16) != 0)
      continue;
    return std::optional<std::uint32_t>(row.dwOwningPid);
  }
  return std::optional<std::uint32_t>();
}

Result<PeerIdentity> TokenIdentity(std::uint32_t pid) {
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process.Get()) return Fail(stepError("OpenProcess", ::GetLastError()));
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process.Get(), TOKEN_QUERY, &raw))
    return Fail(stepError("OpenProcessToken", ::GetLastError()));
  UniqueHandle token(raw);
  auto info = [&](TOKEN_INFORMATION_CLASS what) -> Result<std::vector<DWORD>> {
    DWORD size = 0;
    ::GetTokenInformation(token.Get(), what, nullptr, 0, &size);
    std::vector<DWORD> buf(size / sizeof(DWORD) + 1);
    if (!::GetTokenInformation(token.Get(), what, buf.data(), static_cast<DWORD>(buf.size() * sizeof(DWORD)),
                               &size))
      return Fail(stepError("GetTokenInformation", ::GetLastError()));
    return buf;
  };
  PeerIdentity peer;
  peer.pid = pid;
  auto user = info(TokenUser);
  if (!user) return Fail(user.error());
  peer.sid = sidText(reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid);
  if (peer.sid.empty()) return Fail(stepError("ConvertSidToStringSid", ::GetLastError()));
  auto groups = info(TokenGroups);
  if (!groups) return Fail(groups.error());
  const auto* g = reinterpret_cast<const TOKEN_GROUPS*>(groups->data());
  for (DWORD i = 0; i < g->GroupCount; ++i) {
    peer.groups.push_back({sidText(g->Groups[i].Sid), static_cast<std::uint32_t>(g->Groups[i].Attributes)});
  }
  return peer;
}

bool UnderWine() {
  static const bool wine = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

}  // namespace win

namespace {

const std::string& ownSid() {
  static const std::string sid = [] {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::string();
    UniqueHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
    std::vector<DWORD> buf(size / sizeof(DWORD) + 1);
    if (!::GetTokenInformation(token.Get(), TokenUser, buf.data(),
                               static_cast<DWORD>(buf.size() * sizeof(DWORD)), &size))
      return std::string();
    return sidText(reinterpret_cast<const TOKEN_USER*>(buf.data())->User.Sid);
  }();
  return sid;
}

std::optional<std::string> groupSid(const std::string& name) {
  const std::wstring wide = Widen(name);
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use;
  ::LookupAccountNameW(nullptr, wide.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  if (sidSize == 0) return std::nullopt;
  std::vector<DWORD> sid(sidSize / sizeof(DWORD) + 1);
  std::wstring domain(domainSize + 1, L'\0');
  if (!::LookupAccountNameW(nullptr, wide.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use))
    return std::nullopt;
  std::string text = sidText(sid.data());
  if (text.empty()) return std::nullopt;
  return text;
}

// Wine ---------------------------------------------------------------------

// A host file read through Wine's mapping of host paths.
std::optional<std::string> readHostFile(const char* unixPath) {
  using ToDos = LPWSTR(CDECL*)(LPCSTR);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return std::nullopt;
  const auto toDos =
      reinterpret_cast<ToDos>(reinterpret_cast<void*>(::GetProcAddress(kernel, "wine_get_dos_file_name")));
  if (toDos == nullptr) return std::nullopt;
  LPWSTR dos = toDos(unixPath);
  if (dos == nullptr) return std::nullopt;
  UniqueHandle file(::CreateFileW(dos, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ::HeapFree(::GetProcessHeap(), 0, dos);
  if (!file.Get()) return std::nullopt;
  // In large pieces: Wine reads at an offset, and for a read at an offset
  // the kernel walks its table again from the first socket, so a table read
  // in small pieces costs more the more sockets there are.
  std::string text;
  std::vector<char> buf(std::size_t{1} << 22);
  DWORD n = 0;
  while (::ReadFile(file.Get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) && n > 0)
    text.append(buf.data(), n);
  return text;
}

// The host uid this process runs as (the effective one of /proc/self/status).
std::optional<std::uint32_t> hostOwnUid() {
  static const std::optional<std::uint32_t> uid = []() -> std::optional<std::uint32_t> {
    const auto status = readHostFile("/proc/self/status");
    if (!status) return std::nullopt;
    const auto at = status->find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    unsigned long real = 0, effective = 0;
    if (std::sscanf(status->c_str() + at + 5, "%lu %lu", &real, &effective) != 2) return std::nullopt;
    return static_cast<std::uint32_t>(effective);
  }();
  return uid;
}

Result<PeerIdentity> hostPeer(ProcTables& tables, const TcpEndpoint& local, const TcpEndpoint& remote) {
  const auto e = tables.Find(local, remote);
  if (!e) return Fail("对端套接字不在主机的连接表中");
  if (e->inode == 0) return Fail("对端已关闭连接，无法确定其用户");
  PeerIdentity peer;
  peer.uid = e->uid;
  peer.socketInode = e->inode;
  return peer;
}

Result<PeerIdentity> windowsPeer(const TcpEndpoint& local, const TcpEndpoint& remote) {
  auto pid = win::TcpTableOwner(local, remote);
  // A peer that reached an IPv6 socket through an IPv4-mapped address owns a
  // row of the IPv4 table.
  if (pid && !*pid) {
    if (const auto local4 = UnmappedV4(local), remote4 = UnmappedV4(remote); local4 && remote4)
      pid = win::TcpTableOwner(*local4, *remote4);
  }
  if (!pid) return Fail(pid.error());
  if (!*pid) return Fail("对端连接不在本机的连接表中");
  // A socket no process holds any more (closed, in its last states).
  if (**pid == 0) return Fail("对端已关闭连接，无法确定其用户");
  return win::TokenIdentity(**pid);
}

}  // namespace

std::vector<Result<PeerIdentity>> IdentifyPeers(const std::vector<PeerQuery>& queries) {
  std::vector<Result<PeerIdentity>> out;
  out.reserve(queries.size());
  if (win::UnderWine()) {
    // The host kernel takes milliseconds to write a table of many sockets:
    // the whole batch shares one read.
    static FreshRead tcp4([] { return readHostFile("/proc/net/tcp"); });
    static FreshRead tcp6([] { return readHostFile("/proc/net/tcp6"); });
    ProcTables tables(tcp4, tcp6);
    for (const PeerQuery& q : queries) out.push_back(hostPeer(tables, q.local, q.remote));
    return out;
  }
  for (const PeerQuery& q : queries) out.push_back(windowsPeer(q.local, q.remote));
  return out;
}

Result<PeerIdentity> IdentifyPeer(const TcpEndpoint& local, const TcpEndpoint& remote) {
  return std::move(IdentifyPeers({{local, remote}}).front());
}

bool PeerAllowed(const PeerIdentity& peer, const std::string& group) {
  if (!peer.sid.empty()) {
    if (peer.sid == ownSid() || peer.sid == kLocalSystem) return true;
    constexpr std::uint32_t kCounts = SE_GROUP_ENABLED | SE_GROUP_USE_FOR_DENY_ONLY;
    auto inGroup = [&](std::string_view sid) {
      for (const PeerGroup& g : peer.groups) {
        if (g.sid == sid && (g.attributes & kCounts) != 0) return true;
      }
      return false;
    };
    // An administrator whose token UAC filtered still holds the group for
    // deny only, and may elevate at will.
    if (inGroup(kAdministrators)) return true;
    if (group.empty()) return false;
    const auto sid = groupSid(group);
    return sid && inGroup(*sid);
  }
  if (peer.uid) {
    const auto own = hostOwnUid();
    return *peer.uid == 0 || (own && *peer.uid == *own);
  }
  return false;
}

PeerDescription DescribePeer(const PeerIdentity& peer) {
  PeerDescription d;
  if (!peer.sid.empty()) {
    d.uid = peer.sid;
    PSID sid = nullptr;
    if (::ConvertStringSidToSidW(Widen(peer.sid).c_str(), &sid)) {
      wchar_t name[256], domain[256];
      DWORD nameLen = 256, domainLen = 256;
      SID_NAME_USE use;
      if (::LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use)) {
        d.user = Narrow(std::wstring(domain, domainLen) + L"\\" + std::wstring(name, nameLen));
      }
      ::LocalFree(sid);
    }
  } else if (peer.uid) {
    d.uid = std::to_string(*peer.uid);
  }
  if (peer.pid) d.pid = std::to_string(*peer.pid);
  return d;
}

std::string JoinGroupCommand(std::string_view group) {
  return "net localgroup \"" + std::string(group) + "\" <用户名> /add";
}

}  // namespace zarn::platform

// The parts of the peer lookup that need no system call: endpoint texts and
// the reader of the kernel's TCP table text (used on Linux, and under Wine for
// host processes).

#include <charconv>
#include <cstdio>
#include <cstring>

#include "core/ascii.hpp"
#include "platform/peer.hpp"

namespace zarn::platform {

namespace {

// The kernel writes each 32-bit word of an address as the machine stores it,
// then the port in host order: "0100007F:1F40" is 127.0.0.1:8000 on x86.
std::string procAddress(const TcpEndpoint& e) {
  std::string out;
  char buf[16];
  const std::size_t words = e.v6 ? 4 : 1;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t w = 0;
    std::memcpy(&w, e.addr.data() + 4 * i, 4);
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(w));
    out += buf;
  }
  std::snprintf(buf, sizeof buf, ":%04X", static_cast<unsigned>(e.port));
  out += buf;
  return out;
}

template <class T>
bool parseNumber(std::string_view s, T& out) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string TcpEndpoint::ToString() const {
  char buf[64];
  if (!v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", addr[0], addr[1], addr[2], addr[3], port);
    return buf;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i > 0) out += ':';
    std::snprintf(buf, sizeof buf, "%x", (addr[2 * i] << 8) | addr[2 * i + 1]);
    out += buf;
  }
  std::snprintf(buf, sizeof buf, "]:%u", port);
  return out + buf;
}

std::optional<TcpEndpoint> UnmappedV4(const TcpEndpoint& e) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!e.v6 || std::memcmp(e.addr.data(), kMapped, sizeof kMapped) != 0) return std::nullopt;
  TcpEndpoint v4;
  std::memcpy(v4.addr.data(), e.addr.data() + 12, 4);
  v4.port = e.port;
  return v4;
}

std::optional<ProcNetTcpEntry> FindInProcNetTcp(std::string_view text, bool v6, const TcpEndpoint& local,
                                                const TcpEndpoint& remote) {
  if (local.v6 != v6 || remote.v6 != v6) return std::nullopt;
  // The peer's socket has the peer's end as its own.
  const std::string own = procAddress(remote), other = procAddress(local);
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    std::string_view fields[10];
    std::size_t n = 0;
    while (n < 10) {
      const auto start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const auto end = line.find_first_of(" \t");
      fields[n++] = line.substr(0, end);
      line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
    }
    if (n < 10 || !ascii::EqualFold(fields[1], own) || !ascii::EqualFold(fields[2], other)) continue;
    ProcNetTcpEntry e;
    if (!parseNumber(fields[7], e.uid) || !parseNumber(fields[9], e.inode)) return std::nullopt;
    return e;
  }
  return std::nullopt;
}

}  // namespace zarn::platform

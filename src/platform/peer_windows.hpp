#pragma once
// The steps of the Windows peer lookup (peer.hpp), for tests: the TCP table's
// owner of the peer's end, and a process's token.

#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "platform/peer.hpp"

namespace zarn::platform::win {

// The process the TCP table names as owner of the peer's end of the
// connection (local, remote): nullopt when the table has no such row, 0 when
// the row names no process.
Result<std::optional<std::uint32_t>> TcpTableOwner(const TcpEndpoint& local, const TcpEndpoint& remote);

// The user and groups of process pid's token.
Result<PeerIdentity> TokenIdentity(std::uint32_t pid);

// Whether this program runs under Wine. There GetExtendedTcpTable takes from
// half a second to many seconds a call and names no process for loopback
// connections, so every peer is looked up in the host kernel's table instead,
// by its host uid.
bool UnderWine();

}  // namespace zarn::platform::win

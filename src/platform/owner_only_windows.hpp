#pragma once
// The access rules of a file that holds secrets (written with mode 0600): a
// protected access list, so that nothing is inherited from the folder, which
// grants full control to the user the process runs as, to SYSTEM and to the
// Administrators group, and nothing to anyone else.

#include "platform/windows_api.hpp"

#include <memory>
#include <vector>

#include "core/error.hpp"

namespace zarn::platform::win {

// Whether a POSIX mode gives group and others no access at all (0600, 0700).
constexpr bool IsOwnerOnlyMode(unsigned mode) {
  return (mode & 077) == 0;
}

class OwnerOnlyAccess {
 public:
  // Built for the process token's user. Kept on the heap: the descriptor
  // points into the object itself.
  static Result<std::unique_ptr<OwnerOnlyAccess>> ForProcessUser();

  OwnerOnlyAccess(const OwnerOnlyAccess&) = delete;
  OwnerOnlyAccess& operator=(const OwnerOnlyAccess&) = delete;

  // For CreateFileW: a file it creates gets these rules from the start.
  SECURITY_ATTRIBUTES* Attributes() { return &sa_; }
  PSECURITY_DESCRIPTOR Descriptor() { return &sd_; }

 private:
  OwnerOnlyAccess() = default;
  PACL dacl() { return reinterpret_cast<PACL>(acl_.data()); }

  std::vector<std::vector<BYTE>> sids_;  // user, SYSTEM, Administrators; no SID twice
  std::vector<DWORD> acl_;               // an ACL must be DWORD-aligned
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
};

}  // namespace zarn::platform::win

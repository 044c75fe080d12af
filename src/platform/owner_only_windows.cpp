#include "platform/owner_only_windows.hpp"

#include <string>

#include "platform/fs.hpp"
#include "platform/text_windows.hpp"

namespace zarn::platform::win {

namespace {

Error StepError(const char* step, DWORD code) {
  return Error(std::string(step) + ": " + SystemErrorText(static_cast<int>(code)));
}

Result<std::vector<BYTE>> ProcessUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
    return Fail(StepError("open process token", ::GetLastError()));
  UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
  // DWORD elements keep the SID inside it aligned.
  std::vector<DWORD> buf((size + sizeof(DWORD) - 1) / sizeof(DWORD) + 1);
  if (!::GetTokenInformation(token.Get(), TokenUser, buf.data(),
                             static_cast<DWORD>(buf.size() * sizeof(DWORD)), &size)) {
    return Fail(StepError("read process token", ::GetLastError()));
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(bytes, bytes + ::GetLengthSid(sid));
}

Result<std::vector<BYTE>> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size))
    return Fail(StepError("create well-known SID", ::GetLastError()));
  sid.resize(size);
  return sid;
}

}  // namespace

Result<std::unique_ptr<OwnerOnlyAccess>> OwnerOnlyAccess::ForProcessUser() {
  std::unique_ptr<OwnerOnlyAccess> a(new OwnerOnlyAccess());
  auto user = ProcessUserSid();
  if (!user) return Fail(user.error());
  auto system = WellKnownSid(WinLocalSystemSid);
  if (!system) return Fail(system.error());
  auto admins = WellKnownSid(WinBuiltinAdministratorsSid);
  if (!admins) return Fail(admins.error());
  // A service running as SYSTEM is its own user: one entry, not two.
  for (auto* sid : {&*user, &*system, &*admins}) {
    bool seen = false;
    for (const auto& s : a->sids_) seen = seen || s == *sid;
    if (!seen) a->sids_.push_back(std::move(*sid));
  }

  DWORD size = sizeof(ACL);
  for (const auto& s : a->sids_)
    size += static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + s.size());
  a->acl_.assign((size + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
  PACL acl = a->dacl();
  if (!::InitializeAcl(acl, static_cast<DWORD>(a->acl_.size() * sizeof(DWORD)), ACL_REVISION))
    return Fail(StepError("build access list", ::GetLastError()));
  for (auto& s : a->sids_) {
    if (!::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, s.data()))
      return Fail(StepError("build access list", ::GetLastError()));
  }
  // Protected: the folder's inheritable entries are not added, neither now nor
  // when someone later changes the folder's rules.
  if (!::InitializeSecurityDescriptor(&a->sd_, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&a->sd_, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(&a->sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return Fail(StepError("build security descriptor", ::GetLastError()));
  }
  a->sa_.nLength = sizeof(a->sa_);
  a->sa_.lpSecurityDescriptor = &a->sd_;
  a->sa_.bInheritHandle = FALSE;
  return a;
}

}  // namespace zarn::platform::win

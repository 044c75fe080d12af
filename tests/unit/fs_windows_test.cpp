// The access rules of the files that hold secrets, as the system reports them
// for the written files.
//
// Wine (8.0) keeps no security descriptors for files: it turns an access list
// into the Unix mode and makes one up from the mode when asked. Under Wine the
// read-back rules therefore show only who may get in (the user, SYSTEM, and
// Everyone when others may read), never the protection flag or the
// Administrators entry; the exact rules are checked there on the descriptor
// the code builds, and on the files themselves only on Windows.
#ifdef _WIN32

#include "platform/windows_api.hpp"
// after windows.h
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "platform/fs.hpp"
#include "platform/owner_only_windows.hpp"

namespace zarn::platform {
namespace {

namespace fs = std::filesystem;

struct Entry {
  BYTE type = 0;
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
  std::vector<BYTE> sid;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Entry& e) {
  o << "{type " << int(e.type) << " flags 0x" << std::hex << int(e.flags) << " mask 0x" << e.mask << std::dec
    << " sid";
  for (BYTE b : e.sid) o << ' ' << int(b);
  return o << '}';
}

struct Rules {
  bool isProtected = false;
  bool hasDacl = false;
  std::vector<Entry> entries;
};

std::vector<BYTE> SidBytes(PSID sid) {
  const BYTE* p = static_cast<const BYTE*>(sid);
  return {p, p + ::GetLengthSid(sid)};
}

Rules RulesOf(PSECURITY_DESCRIPTOR sd) {
  Rules r;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  EXPECT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
  r.isProtected = (control & SE_DACL_PROTECTED) != 0;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  EXPECT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  r.hasDacl = present && dacl != nullptr;
  if (!r.hasDacl) return r;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) {
      ADD_FAILURE() << "GetAce " << i;
      continue;
    }
    auto* header = static_cast<ACE_HEADER*>(ace);
    Entry e{header->AceType, header->AceFlags, 0, {}};
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      // Both kinds share this layout.
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      e.mask = allowed->Mask;
      e.sid = SidBytes(&allowed->SidStart);
    }
    r.entries.push_back(std::move(e));
  }
  return r;
}

// The rules of the file at path, read back from the system.
Rules RulesOfFile(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring wpath = fs::path(path).wstring();
  DWORD err = ::GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, nullptr, nullptr, &sd);
  if (err != ERROR_SUCCESS) {
    ADD_FAILURE() << "GetNamedSecurityInfoW " << path << ": " << SystemErrorText(static_cast<int>(err));
    return {};
  }
  Rules r = RulesOf(sd);
  ::LocalFree(sd);
  return r;
}

std::vector<BYTE> WellKnown(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  EXPECT_TRUE(::CreateWellKnownSid(type, nullptr, sid.data(), &size));
  sid.resize(size);
  return sid;
}

std::vector<BYTE> ProcessUser() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  std::vector<DWORD> buf(256);
  DWORD size = 0;
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size() * 4), &size));
  ::CloseHandle(token);
  return SidBytes(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

// Full control for the process's user, SYSTEM and Administrators, in that
// order, nothing inherited, nobody else.
std::vector<Entry> OwnerOnlyEntries() {
  std::vector<Entry> want;
  for (const auto& sid :
       {ProcessUser(), WellKnown(WinLocalSystemSid), WellKnown(WinBuiltinAdministratorsSid)}) {
    Entry e{ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, sid};
    if (std::find(want.begin(), want.end(), e) == want.end()) want.push_back(e);
  }
  return want;
}

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool GrantsEveryone(const Rules& r) {
  const std::vector<BYTE> everyone = WellKnown(WinWorldSid);
  return std::any_of(r.entries.begin(), r.entries.end(),
                     [&](const Entry& e) { return e.type == ACCESS_ALLOWED_ACE_TYPE && e.sid == everyone; });
}

// A folder that hands full control down to everyone, as a folder made at the
// root of a drive may: a file that keeps what it inherits is open to all.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("zarn-acl-" + std::to_string(rd()) + std::to_string(rd()));
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                                       &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    EXPECT_TRUE(::CreateDirectoryW(path_.wstring().c_str(), &sa)) << ::GetLastError();
    ::LocalFree(sd);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

TEST(OwnerOnlyAccess, DescriptorGrantsTheUserSystemAndAdministratorsOnly) {
  auto access = win::OwnerOnlyAccess::ForProcessUser();
  ASSERT_TRUE(access) << access.error().Message();
  Rules r = RulesOf((*access)->Descriptor());
  EXPECT_TRUE(r.isProtected);
  ASSERT_TRUE(r.hasDacl);
  EXPECT_EQ(r.entries, OwnerOnlyEntries());
}

TEST(OwnerOnlyAccess, SecretFilesReadBackWithOnlyTheirOwnRules) {
  struct Case {
    const char* name;
    std::function<Status(const std::string& path)> write;
  };
  const Case cases[] = {
      {"saved configuration",
       [](const std::string& path) {
         config::Config cfg;
         cfg.ConfigPath = path;
         cfg.ClientKey = "secret";
         return cfg.Save();
       }},
      // The frpc configuration is written this way, with the frp token in it.
      {"frpc configuration",
       [](const std::string& path) { return WriteFileAtomic(path, "token = \"t\"\n", 0600); }},
      {"replacing a file that inherits its rules",
       [](const std::string& path) -> Status {
         if (auto r = WriteFile(path, "old", 0644); !r) return r;
         return WriteFileAtomic(path, "new", 0600);
       }},
      {"over a leftover temporary file that inherits its rules",
       [](const std::string& path) -> Status {
         if (auto r = WriteFile(path + ".tmp", "half", 0644); !r) return r;
         return WriteFileAtomic(path, "new", 0600);
       }},
      {"new file, written in place", [](const std::string& path) { return WriteFile(path, "secret", 0600); }},
  };
  const std::vector<Entry> want = OwnerOnlyEntries();
  const bool wine = UnderWine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("secret.toml");
    auto st = c.write(path);
    ASSERT_TRUE(st) << st.error().Message();
    Rules r = RulesOfFile(path);
    ASSERT_TRUE(r.hasDacl);
    EXPECT_FALSE(GrantsEveryone(r));
    // Only the owner-only entries, the user's with full control among them.
    for (const auto& e : r.entries) {
      EXPECT_TRUE(std::any_of(want.begin(), want.end(), [&](const Entry& w) { return w.sid == e.sid; })) << e;
      EXPECT_EQ(e.type, ACCESS_ALLOWED_ACE_TYPE) << e;
    }
    EXPECT_NE(std::find(r.entries.begin(), r.entries.end(), want.front()), r.entries.end());
    if (!wine) {
      EXPECT_TRUE(r.isProtected);
      EXPECT_EQ(r.entries, want);
    }
  }
}

// Logs and the written-out frpc keep what their folder hands down.
TEST(OwnerOnlyAccess, OtherFilesKeepInheriting) {
  struct Case {
    const char* name;
    std::function<Status(const std::string& path)> write;
  };
  const Case cases[] = {
      {"0644 in place", [](const std::string& path) { return WriteFile(path, "x", 0644); }},
      {"0755 durable", [](const std::string& path) { return WriteFileDurable(path, "x", 0755); }},
      {"0644 atomic", [](const std::string& path) { return WriteFileAtomic(path, "x", 0644); }},
      {"append",
       [](const std::string& path) -> Status {
         auto f = AppendFile::Open(path);
         if (!f) return Fail(f.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("plain");
    auto st = c.write(path);
    ASSERT_TRUE(st) << st.error().Message();
    Rules r = RulesOfFile(path);
    EXPECT_FALSE(r.isProtected);
    EXPECT_TRUE(GrantsEveryone(r));  // what the folder hands down
  }
}

}  // namespace
}  // namespace zarn::platform

#endif  // _WIN32

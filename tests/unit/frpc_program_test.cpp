// Which program is started as frpc, and how its version is read.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/agent.hpp"
#include "frpc/manager.hpp"
#include "frpc_fixture.hpp"
#include "kit.hpp"
#include "platform/process.hpp"

#ifdef _WIN32
#include "platform/windows_api.hpp"
#endif

namespace zarn::frpc {
namespace {

namespace fs = std::filesystem;

TEST(FrpcVersion, OlderThan) {
  const struct {
    const char* version;
    bool older;
  } cases[] = {
      {"0.51.3", true}, {"0.52.0", false}, {"0.70.1", false}, {"v0.51.0", true}, {"1.0.0", false},
      {"0.9", true},    {"", false},       {"frpc", false},   {"0.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionOlderThan(c.version, 0, 52), c.older) << c.version;
}

TEST(FrpcVersion, ReadFromTheProgram) {
  auto v = ReadVersion(zarn::testing::kFakeFrpc);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "0.70.1");
  EXPECT_FALSE(ReadVersion("zarn-no-such-frpc"));
}

// The folder of the running test program.
fs::path OwnFolder() {
#ifdef _WIN32
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return fs::path(std::wstring(buf, n)).parent_path();
#else
  return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

// On Windows a frpc.exe put beside the program is found when the search path
// has none; elsewhere only the search path counts.
TEST(FrpcProgram, BesideTheProgramOnWindowsOnly) {
  const std::string name = "zarn-beside-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
#ifdef _WIN32
  const fs::path copy = OwnFolder() / (name + ".exe");
#else
  const fs::path copy = OwnFolder() / name;
#endif
  fs::copy_file(zarn::testing::kFakeFrpc, copy, fs::copy_options::overwrite_existing);
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } remove{copy};
  auto found = platform::LookPathOrBesideProgram(name);
#ifdef _WIN32
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(fs::path(*found), copy);
#else
  EXPECT_FALSE(found);
#endif
  // A name or path the operator wrote is never replaced.
  EXPECT_EQ(agent::FrpcProgram(name), name);
  EXPECT_EQ(agent::FrpcProgram("/opt/frp/frpc"), "/opt/frp/frpc");
}

}  // namespace
}  // namespace zarn::frpc

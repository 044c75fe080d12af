// A file root writes with `zarn-client setup` for a client that runs as its
// own user (the Debian service) must stay that user's, or the client can no
// longer read its own configuration.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/setup_command.hpp"
#include "kit.hpp"
#include "ports.hpp"

namespace zarn::app {
namespace {

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(SetupCommandOwner, RootKeepsTheOwnerOfTheFileOrItsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  zarn::testing::Sandbox dir{"setup-owner"};
  zarn::testing::RefusingPort nobody;
  const std::string folder = dir.File("state");
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), 4243, 4244), 0);
  const std::string path = folder + "/zarn-client.toml";
  CommandLine cl;
  cl.subcommand = "setup";
  cl.configPath = path;
  cl.serverUrl = "https://m.example";
  cl.clientId = "c1";
  SetupInputs in;
  in.envKey = "k";
  in.panelLimit = std::chrono::seconds(2);

  // New: the folder's owner.
  ASSERT_EQ(RunSetup(cl, in).code, 0);
  EXPECT_EQ(statOf(path).st_uid, 4243u);
  EXPECT_EQ(statOf(path).st_gid, 4244u);
  EXPECT_EQ(statOf(path).st_mode & 07777, 0600u);

  // Replaced: the owner of the file it replaces.
  zarn::testing::WriteFile(path, "panel_port = " + std::to_string(nobody.Port()) + "\n");
  ASSERT_EQ(::chown(path.c_str(), 4245, 4246), 0);
  ASSERT_EQ(RunSetup(cl, in).code, 0);
  EXPECT_EQ(statOf(path).st_uid, 4245u);
  EXPECT_EQ(statOf(path).st_gid, 4246u);
}

}  // namespace
}  // namespace zarn::app

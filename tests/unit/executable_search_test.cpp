#if !defined(_WIN32)

#include "platform/executable_search.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace zarn::platform {
namespace {

namespace fs = std::filesystem;

TEST(FindExecutable, SearchPathAndDirectNames) {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("zarn-exec-" + std::to_string(rd()));
  const fs::path first = dir / "first", second = dir / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  auto make = [](const fs::path& p, fs::perms mode) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, mode);
  };
  make(first / "tool", fs::perms(0644));   // not executable: skipped
  make(second / "tool", fs::perms(0700));  // owner-only execute counts
  make(second / "only-here", fs::perms(0755));
  make(first / "both", fs::perms(0755));
  make(second / "both", fs::perms(0755));
  fs::create_directories(first / "a-folder");

  const char* old = ::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", (first.string() + "::" + second.string()).c_str(), 1);

  struct Case {
    std::string name;
    std::string want;  // "" when it must not be found
  };
  const Case cases[] = {
      {"tool", (second / "tool").string()},
      {"both", (first / "both").string()},  // the first folder wins
      {"only-here", (second / "only-here").string()},
      {"a-folder", ""},
      {"missing", ""},
      {"", ""},
      {(second / "only-here").string(), (second / "only-here").string()},
      {(first / "tool").string(), ""},
      {(first / "a-folder").string(), ""},
      {(dir / "missing").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = FindExecutable(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << *r;
      EXPECT_NE(r.error().Message().find("exec: \"" + c.name + "\""), std::string::npos)
          << r.error().Message();
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
  EXPECT_EQ(FindExecutable("missing").error().Message(),
            "exec: \"missing\": executable file not found in $PATH");

  ::setenv("PATH", saved.c_str(), 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zarn::platform

#endif

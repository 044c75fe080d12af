#include "platform/fs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "kit.hpp"

namespace zarn::platform {
namespace {

namespace fs = std::filesystem;

// The system cuts a path at a NUL byte; the file helpers must refuse such a
// path instead of acting on the shorter one.
TEST(FileHelpers, PathWithNulIsRefusedAndTouchesNothing) {
  zarn::testing::Sandbox dir("fs");
  const std::string cut = dir.File("a");  // where the cut path would lead
  const std::string withNul = cut + std::string("\0b", 2);
  const struct {
    const char* name;
    std::function<Status()> op;
    std::string wantPrefix;
  } cases[] = {
      {"MakeDirs", [&] { return MakeDirs(withNul); }, "mkdir "},
      {"WriteFile", [&] { return WriteFile(withNul, "x", 0644); }, "open "},
      {"WriteFileAtomic", [&] { return WriteFileAtomic(withNul, "x", 0600); }, "open "},
      {"ReadFile",
       [&]() -> Status {
         auto r = ReadFile(withNul);
         if (r) return {};
         return Fail(r.error());
       },
       "open "},
      {"Rename", [&] { return Rename(withNul, dir.File("c")); }, "rename "},
      {"AppendFile",
       [&]() -> Status {
         auto r = AppendFile::Open(withNul);
         if (r) return {};
         return Fail(r.error());
       },
       "open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.op();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.wantPrefix)) << st.error().Message();
    EXPECT_TRUE(st.error().Message().ends_with(": invalid argument")) << st.error().Message();
    EXPECT_FALSE(fs::exists(cut));
    EXPECT_FALSE(fs::exists(cut + ".tmp"));
  }
}

}  // namespace
}  // namespace zarn::platform

#include "bundled/bundled.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "bundled/bundled_build.hpp"
#include "kit.hpp"

namespace zarn::bundled {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, std::string_view data, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(p, mode);
}

// Lets a number of threads go on together once all have arrived. Not
// std::barrier: libstdc++ 12 waits in it through its atomic-wait fallback
// where there is no futex (MinGW), which can miss the last arrival's wake-up;
// under Wine a writer of the test below then waited for good about once in a
// hundred rounds.
class StartTogether {
 public:
  explicit StartTogether(int count) : left_(count) {}
  void ArriveAndWait() {
    std::unique_lock lock(mu_);
    if (--left_ == 0) {
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [this] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

#ifndef _WIN32
fs::perms modeOf(const fs::path& p) {
  return fs::status(p).permissions() & fs::perms::mask;
}
#endif

// The written frpc can be started. Windows has no mode bits (every writable file reads as 0777 there):
// what makes it a program is its .exe name.
void expectExecutable(const fs::path& p) {
#ifdef _WIN32
  EXPECT_EQ(p.extension(), ".exe") << p;
#else
  EXPECT_EQ(modeOf(p), fs::perms(0755)) << p;
#endif
}

// A text as the log writes it inside a quoted value, where a backslash is escaped.
std::string logQuoted(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

using zarn::testing::Sandbox;
using zarn::testing::ScopedEnv;

Status failingRename(const std::string& from, const std::string& to) {
  return Fail("rename " + from + " " + to + ": device or resource busy");
}

// A binary blob with zero bytes and high bytes in it.
std::string blob(char seed, std::size_t n = 3000) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + static_cast<unsigned char>(seed)) & 0xff);
  return s;
}

TEST(Extract, EmptyContentIsRefusedBeforeAnythingIsCreated) {
  Sandbox dir("bundled");
  auto r = Extract((dir.Path() / "data").string(), "frpc.exe", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "内嵌二进制内容为空");
  EXPECT_FALSE(fs::exists(dir.Path() / "data"));
}

TEST(Extract, FreshWriteCreatesFoldersAndAnExecutableFile) {
  Sandbox dir("bundled");
  const fs::path data = dir.Path() / "a" / "data";
  const std::string content = blob('x');
  // The returned path is joined and cleaned.
  auto r = Extract((dir.Path() / "a" / "." / "b" / ".." / "data").string(), "frpc.exe", content);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (data / "bin" / "frpc.exe").string());
  EXPECT_EQ(readFile(*r), content);
  expectExecutable(*r);
#ifndef _WIN32
  EXPECT_EQ(modeOf(data / "bin"), fs::perms(0755));
#endif
  EXPECT_FALSE(fs::exists(*r + ".tmp"));
}

TEST(Extract, IdenticalFileIsNotRewritten) {
  Sandbox dir("bundled");
  const std::string content = blob('y');
  auto first = Extract(dir.Path().string(), "frpc.exe", content);
  ASSERT_TRUE(first);
  const auto old = fs::last_write_time(*first) - std::chrono::hours(1);
  fs::last_write_time(*first, old);

  int renames = 0;
  auto second =
      ExtractWith(dir.Path().string(), "frpc.exe", content, [&](const std::string&, const std::string&) {
        ++renames;
        return Status{};
      });
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(renames, 0);
  EXPECT_EQ(fs::last_write_time(*second), old);
  EXPECT_FALSE(fs::exists(*second + ".tmp"));
}

TEST(Extract, DifferentContentReplacesTheTarget) {
  struct Case {
    const char* name;
    std::string existing;
  };
  const std::string content = blob('n');
  const Case cases[] = {
      {"same size, other bytes", blob('o')},
      {"one byte changed at the end", content.substr(0, content.size() - 1) + "!"},
      {"shorter", content.substr(0, 100)},
      {"longer", content + "tail"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox dir("bundled");
    const fs::path target = dir.Path() / "bin" / "frpc.exe";
    writeFile(target, c.existing);
    auto r = Extract(dir.Path().string(), "frpc.exe", content);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, target.string());
    EXPECT_EQ(readFile(target), content);
    expectExecutable(target);
  }
}

TEST(Extract, LeftoverTemporaryFileDoesNotLeaveTheTargetUnexecutable) {
  Sandbox dir("bundled");
  const fs::path target = dir.Path() / "bin" / "frpc.exe";
  writeFile(target.string() + ".tmp", "half written", fs::perms(0600));
  auto r = Extract(dir.Path().string(), "frpc.exe", blob('t'));
  ASSERT_TRUE(r);
  expectExecutable(target);
  EXPECT_EQ(readFile(target), blob('t'));
}

TEST(Extract, FailedRenameKeepsAnExistingTargetAndWarns) {
  struct Case {
    const char* name;
    bool targetIsDirectory;  // the system refuses to rename a file over a folder
  };
  for (const Case c : {Case{"target is a folder", true}, Case{"rename refused", false}}) {
    SCOPED_TRACE(c.name);
    Sandbox dir("bundled");
    const fs::path target = dir.Path() / "bin" / "frpc.exe";
    if (c.targetIsDirectory) {
      writeFile(target / "inside", "x");
    } else {
      writeFile(target, "old frpc", fs::perms(0755));
    }
    ::testing::internal::CaptureStdout();
    auto r = c.targetIsDirectory ? Extract(dir.Path().string(), "frpc.exe", blob('w'))
                                 : ExtractWith(dir.Path().string(), "frpc.exe", blob('w'), failingRename);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, target.string());
    EXPECT_NE(out.find("level=WARN msg=\"内嵌 frp 二进制更新失败，继续使用现有文件\" path=" +
                       target.string() + " err="),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(logQuoted(target.string() + ".tmp")), std::string::npos)
        << "err names the rename: " << out;
    EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
    if (!c.targetIsDirectory) {
      EXPECT_EQ(readFile(target), "old frpc");
    }
  }
}

TEST(Extract, FailedRenameWithoutTargetIsAnError) {
  Sandbox dir("bundled");
  auto r = ExtractWith(dir.Path().string(), "frpc.exe", blob('e'), failingRename);
  ASSERT_FALSE(r);
  const std::string tmp = (dir.Path() / "bin" / "frpc.exe.tmp").string();
  const std::string target = (dir.Path() / "bin" / "frpc.exe").string();
  EXPECT_EQ(r.error().Message(), "rename " + tmp + " " + target + ": device or resource busy");
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_FALSE(fs::exists(target));
}

TEST(Extract, FolderAndTemporaryFileFailuresAreReturned) {
  {
    SCOPED_TRACE("data folder is a file");
    Sandbox dir("bundled");
    writeFile(dir.Path() / "data", "not a folder");
    auto r = Extract((dir.Path() / "data").string(), "frpc.exe", blob('f'));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("mkdir"), std::string::npos) << r.error().Message();
  }
  {
    SCOPED_TRACE("temporary file cannot be written");
    Sandbox dir("bundled");
    fs::create_directories(dir.Path() / "bin" / "frpc.exe.tmp");
    auto r = Extract(dir.Path().string(), "frpc.exe", blob('f'));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("frpc.exe.tmp"), std::string::npos) << r.error().Message();
    EXPECT_FALSE(fs::exists(dir.Path() / "bin" / "frpc.exe"));
  }
}

// Two program instances writing the carried frpc at once (extract while the
// service starts): each must get back a complete file, and neither may take
// the other's work for a failed update.
TEST(Extract, ConcurrentWritersEachGetACompleteFile) {
  const std::string content = blob('c', 1 << 20);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Sandbox dir("bundled");
    writeFile(dir.Path() / "bin" / "frpc.exe", "an older frpc", fs::perms(0755));
    StartTogether start(2);
    struct Outcome {
      Result<std::string> path;
      std::string readBack;  // the file as its writer found it on return
    };
    Outcome outcomes[2];
    ::testing::internal::CaptureStdout();
    {
      std::jthread writers[2];
      for (int i = 0; i < 2; ++i) {
        writers[i] = std::jthread([&, i] {
          start.ArriveAndWait();
          auto& o = outcomes[i];
          o.path = Extract(dir.Path().string(), "frpc.exe", content);
          if (o.path) o.readBack = readFile(*o.path);
        });
      }
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    for (const auto& o : outcomes) {
      ASSERT_TRUE(o.path) << o.path.error().Message();
      EXPECT_EQ(*o.path, (dir.Path() / "bin" / "frpc.exe").string());
      EXPECT_TRUE(o.readBack == content) << "returned a file of " << o.readBack.size() << " bytes";
    }
    EXPECT_EQ(out.find("内嵌 frp 二进制更新失败"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dir.Path() / "bin" / "frpc.exe.tmp"));
  }
}

// Runs a test step in another working directory and goes back afterwards.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Joined with an empty folder, the carried frpc would land in the working
// directory ("bin/frpc.exe"; for a Windows service, the system folder).
TEST(Extract, EmptyDataFolderIsRefused) {
  Sandbox dir("bundled");
  ScopedCwd cwd(dir.Path());
  config::Config cfg;
  cfg.DataDir = "";
  const struct {
    const char* name;
    std::function<Result<std::string>()> call;
  } cases[] = {
      {"Extract", [] { return Extract("", "frpc.exe", blob('d')); }},
      {"ExtractBundledFrpc", [&] { return ExtractBundledFrpc(cfg, blob('d')); }},
      {"EnsureBundledFrpc", [&] { return EnsureBundledFrpc(cfg, blob('d')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().Message(), "数据目录 (data_dir) 为空");
    EXPECT_TRUE(fs::is_empty(dir.Path()));
  }
}

TEST(ExtractBundledFrpc, WritesFrpcExeIntoTheDataFolder) {
  Sandbox dir("bundled");
  config::Config cfg;
  cfg.DataDir = (dir.Path() / "data").string();
  cfg.FrpcBin = "/somewhere/else/frpc";  // not consulted: extract always writes out

  auto none = ExtractBundledFrpc(cfg, "");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_FALSE(fs::exists(cfg.DataDir));

  auto r = ExtractBundledFrpc(cfg, "frpc bytes");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (dir.Path() / "data" / "bin" / "frpc.exe").string());
  EXPECT_EQ(readFile(*r), "frpc bytes");
}

TEST(EnsureBundledFrpc, NameRules) {
  Sandbox dir("bundled");
  const fs::path onPath = dir.Path() / "pathdir";
  writeFile(onPath / "frpc", "#!/bin/sh\n", fs::perms(0755));
  writeFile(onPath / "frpc.exe", "#!/bin/sh\n", fs::perms(0755));
  writeFile(onPath / "FRPC.EXE", "#!/bin/sh\n", fs::perms(0755));
  writeFile(onPath / "my-frpc", "#!/bin/sh\n", fs::perms(0755));
#ifdef _WIN32
  // The search path finds a program by a PATHEXT extension on Windows.
  writeFile(onPath / "my-frpc.exe", "#!/bin/sh\n", fs::perms(0755));
#endif
  writeFile(onPath / "plain-file", "data", fs::perms(0644));
  const fs::path existing = dir.Path() / "tools" / "frpc-0.70";
  writeFile(existing, "not even executable", fs::perms(0644));
  fs::create_directories(dir.Path() / "a-folder");
  ScopedEnv path("PATH", onPath.string());

  const std::string written = (dir.Path() / "data" / "bin" / "frpc.exe").string();
  struct Case {
    std::string frpcBin;
    std::string content;
    std::string want;  // "" keeps the configured frpc
  };
  const Case cases[] = {
      // The default names always take the carried frpc, even when the search path has one.
      {"", "blob", written},
      {"frpc", "blob", written},
      {"frpc.exe", "blob", written},
      // Other letter case is an ordinary name: found on the search path, so kept ...
      {"FRPC.EXE", "blob", ""},
#ifdef _WIN32
      // ... and names are caseless on Windows: "Frpc" finds FRPC.EXE on the search path.
      {"Frpc", "blob", ""},
#else
      // ... or not found anywhere, so the carried one is written out.
      {"Frpc", "blob", written},
#endif
      // An existing entry that is not a folder is kept, executable or not.
      {existing.string(), "blob", ""},
      {(onPath / "frpc").string(), "blob", ""},
      // A folder, or a missing file, is replaced by the carried frpc.
      {(dir.Path() / "a-folder").string(), "blob", written},
      {(dir.Path() / "missing" / "frpc").string(), "blob", written},
      // Bare names go through the search path, which wants an executable.
      {"my-frpc", "blob", ""},
      {"plain-file", "blob", written},
      {"nowhere-frpc", "blob", written},
      // A build without a carried frpc keeps whatever is configured.
      {"frpc", "", ""},
      {"", "", ""},
      {"nowhere-frpc", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("frpc_bin=\"" + c.frpcBin + "\" content=\"" + c.content + "\"");
    std::error_code ec;
    fs::remove_all(dir.Path() / "data", ec);
    config::Config cfg;
    cfg.DataDir = (dir.Path() / "data").string();
    cfg.FrpcBin = c.frpcBin;
    auto r = EnsureBundledFrpc(cfg, c.content);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(fs::exists(written), !c.want.empty());
    if (!c.want.empty()) {
      EXPECT_EQ(readFile(written), c.content);
    }
  }
}

TEST(EnsureBundledFrpc, WriteFailureIsReturned) {
  Sandbox dir("bundled");
  writeFile(dir.Path() / "data", "a file where the data folder should be");
  config::Config cfg;
  cfg.DataDir = (dir.Path() / "data").string();
  auto r = EnsureBundledFrpc(cfg, "blob");
  EXPECT_FALSE(r);
}

TEST(BundledContent, MatchesTheFileTheBuildCarries) {
  const std::string file = ZARN_BUNDLED_FRPC_FILE;
  if (file.empty()) {
    EXPECT_TRUE(BundledContent().empty());
  } else {
    EXPECT_EQ(BundledContent(), readFile(file));
  }
}

}  // namespace
}  // namespace zarn::bundled

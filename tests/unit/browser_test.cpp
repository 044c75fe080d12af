// The fake opener is a shell script, so this runs where xdg-open is the opener.
#if defined(__linux__)

#include "platform/browser.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kit.hpp"

namespace zarn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BrowserTest : public ::testing::Test {
 protected:
  // A fake xdg-open that writes its argument count and arguments, one a line.
  void InstallOpener(fs::perms mode) {
    const fs::path script = dir_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "printf '%s\\n' \"$#\" \"$@\" > '" << (dir_ / "args.tmp").string() << "'\n"
                          << "/bin/mv '" << (dir_ / "args.tmp").string() << "' '" << Recorded().string()
                          << "'\n";
    fs::permissions(script, mode);
  }
  fs::path Recorded() const { return dir_ / "args"; }
  std::string WaitForRecord() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(Recorded())) {
      if (std::chrono::steady_clock::now() > deadline) return "<timeout>";
      std::this_thread::sleep_for(10ms);
    }
    std::ifstream in(Recorded());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // True when this process has no child left, running or zombie.
  static bool NoChildLeft() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
  }

  zarn::testing::Sandbox sandbox_{"browser"};
  const fs::path dir_ = sandbox_.Path();
  zarn::testing::ScopedEnv path_{"PATH", dir_.string()};  // only the fake opener is found
};

TEST_F(BrowserTest, StartsXdgOpenWithTheUrlAsOneArgument) {
  InstallOpener(fs::perms(0755));
  // Characters a shell would act on must reach the opener unchanged.
  const std::string url = "http://127.0.0.1:7400/?a=1&b=$(touch x);c 'd' \"e\" `f`";
  ASSERT_TRUE(OpenBrowser(url));
  EXPECT_TRUE(NoChildLeft());
  EXPECT_EQ(WaitForRecord(), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

// Sockets are opened without close-on-exec (the panel's listener is one); a
// browser that outlives the program must not keep any of them.
TEST_F(BrowserTest, OpenerInheritsNoDescriptorOfOurs) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // no O_CLOEXEC, like a socket of the panel
  constexpr int kHeld = 50;
  ASSERT_EQ(::dup2(fds[0], kHeld), kHeld);
  const fs::path script = dir_ / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\n"
                        << "if [ -e /proc/$$/fd/" << kHeld << " ]; then s=inherited; else s=closed; fi\n"
                        << "echo $s > '" << (dir_ / "args.tmp").string() << "'\n"
                        << "/bin/mv '" << (dir_ / "args.tmp").string() << "' '" << Recorded().string()
                        << "'\n";
  fs::permissions(script, fs::perms(0755));
  const bool started = OpenBrowser("http://127.0.0.1:7400");
  const std::string seen = WaitForRecord();
  ::close(kHeld);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(started);
  EXPECT_EQ(seen, "closed\n");
}

TEST_F(BrowserTest, NothingHappensWithoutAnOpener) {
  for (bool present : {false, true}) {
    SCOPED_TRACE(present ? "xdg-open not executable" : "no xdg-open");
    if (present) InstallOpener(fs::perms(0644));
    EXPECT_FALSE(OpenBrowser("http://127.0.0.1:7400"));
    EXPECT_TRUE(NoChildLeft());
    EXPECT_FALSE(fs::exists(Recorded()));
  }
}

}  // namespace
}  // namespace zarn::platform

#endif

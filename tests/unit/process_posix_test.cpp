/*
 * Starts real child processes on a POSIX system and compares what they print, how they end and why
 * they fail to start with exact texts. A typical test moves the two pipe readers out of the child,
 * drains them and then calls Wait for the end status. LookPath is tested apart from that, in a
 * sandbox folder tree with its own PATH and working directory. The checks on open descriptors and
 * signal masks read /proc, so they need Linux.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "frpc_fixture.hpp"

namespace zarn::platform {
namespace {

using zarn::testing::ProcessAlive;
using zarn::testing::WaitUntil;

// Collects a pipe's text until Read fails or returns zero bytes. Both end the loop alike, so the
// caller sees a read error as shorter text.
std::string readAll(PipeReader& pipe) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = pipe.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

struct Ran {
  std::string out, err;
  Status status;
};

Ran runShell(const std::string& script) {
  auto child = ChildProcess::Start({"sh", {"-c", script}, Environment()});
  EXPECT_TRUE(child) << child.error().Message();
  if (!child) return {};
  PipeReader out = std::move((*child)->Stdout());
  PipeReader err = std::move((*child)->Stderr());
  Ran r;
  // Both pipes are drained at once: a child that fills one while the parent still waits for the
  // end of the other would block and never finish. The two threads write different members of r,
  // so they need no lock.
  std::jthread errReader([&] { r.err = readAll(err); });
  r.out = readAll(out);
  // The thread holds references to err and r, so it has to end before r is returned; otherwise r
  // could be moved out while r.err is still being filled.
  errReader.join();
  r.status = (*child)->Wait();
  return r;
}

TEST(ChildProcess, ExitTexts) {
  const struct {
    const char* script;
    const char* want;  // "" = success
  } cases[] = {
      {"exit 0", ""},
      {"exit 1", "exit status 1"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -INT $$", "signal: interrupt"},
  };
  for (const auto& c : cases) {
    Ran r = runShell(c.script);
    if (*c.want == '\0') {
      EXPECT_TRUE(r.status) << c.script;
    } else {
      ASSERT_FALSE(r.status) << c.script;
      EXPECT_EQ(r.status.error().Message(), c.want) << c.script;
    }
  }
}

TEST(ChildProcess, ExitCodeTextUsesHexFrom65536) {
  EXPECT_EQ(ExitCodeText(1), "exit status 1");
  EXPECT_EQ(ExitCodeText(65535), "exit status 65535");
  EXPECT_EQ(ExitCodeText(65536), "exit status 0x10000");
  EXPECT_EQ(ExitCodeText(0xC0000005u), "exit status 0xc0000005");
}

TEST(ChildProcess, StreamsAndEnvironment) {
  auto child = ChildProcess::Start(
      {"sh", {"-c", "cat; echo \"out $ONLY_VAR\"; echo err >&2"}, {"ONLY_VAR=42", "PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(child) << child.error().Message();
  PipeReader out = std::move((*child)->Stdout());
  PipeReader err = std::move((*child)->Stderr());
  // Standard input is the null device: cat ends at once.
  EXPECT_EQ(readAll(out), "out 42\n");
  // Reading one stream after the other works here because the four bytes of this text fit in the
  // pipe while the first stream is being drained.
  EXPECT_EQ(readAll(err), "err\n");
  EXPECT_TRUE((*child)->Wait());
}

TEST(ChildProcess, StartErrors) {
  const zarn::testing::Sandbox dir("start-errors");
  const std::string plain = dir.File("not-executable");
  zarn::testing::WriteFile(plain, "#!/bin/sh\n");
  // A bare name fails in the path search (exec:), a name with a slash in the start itself
  // (fork/exec). The lengths keep the NUL inside the strings: /bin/sh has 7 bytes, NUL and x make
  // 9, and the 10-byte prefix makes 19.
  const struct {
    std::string program;
    std::string want;
  } cases[] = {
      {"zarn-no-such-program", "exec: \"zarn-no-such-program\": executable file not found in $PATH"},
      {"/nonexistent/frpc", "fork/exec /nonexistent/frpc: no such file or directory"},
      {plain, "fork/exec " + plain + ": permission denied"},
      // exec would cut the path at the NUL and run /bin/sh
      {std::string("/bin/sh\0x", 9), std::string("fork/exec /bin/sh\0x", 19) + ": invalid argument"},
  };
  for (const auto& c : cases) {
    auto child = ChildProcess::Start({c.program, {}, {}});
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error().Message(), c.want);
  }
  auto withNulArg = ChildProcess::Start({"/bin/sh", {std::string("-c\0x", 4)}, {}});
  ASSERT_FALSE(withNulArg);
  EXPECT_EQ(withNulArg.error().Message(), "fork/exec /bin/sh: invalid argument");
}

TEST(ChildProcess, LookPathSearchesBareNamesAndChecksPaths) {
  namespace fs = std::filesystem;
  const zarn::testing::Sandbox sandbox("lookpath");
  const fs::path dir = sandbox.Path();
  const fs::path first = dir / "first", second = dir / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  auto make = [](const fs::path& p, fs::perms mode) {
    zarn::testing::WriteFile(p, "#!/bin/sh\n");
    fs::permissions(p, mode);
  };
  make(first / "tool", fs::perms(0644));   // not executable: skipped
  make(second / "tool", fs::perms(0700));  // owner-only execute counts
  make(second / "only-here", fs::perms(0755));
  make(first / "both", fs::perms(0755));
  make(second / "both", fs::perms(0755));
  make(dir / "in-cwd", fs::perms(0755));
  // Folders normally carry execute bits, so a check of the mode alone would accept this one.
  fs::create_directories(first / "a-folder");

  const zarn::testing::ScopedCwd cwd(dir);
  // The empty entry stands for the current folder.
  const zarn::testing::ScopedEnv path("PATH", first.string() + "::" + second.string());

  const std::string notFound = "executable file not found in $PATH";
  const struct {
    std::string name;
    std::string want;  // the path found, or the error after "exec: \"<name>\": "
    bool found;
  } cases[] = {
      {"tool", (second / "tool").string(), true},
      {"both", (first / "both").string(), true},  // the first folder wins
      {"only-here", (second / "only-here").string(), true},
      {"a-folder", notFound, false},
      {"missing", notFound, false},
      {"", notFound, false},
      {"in-cwd", "cannot run executable found relative to current directory", false},
      {(second / "only-here").string(), (second / "only-here").string(), true},
      {"./in-cwd", "./in-cwd", true},  // a path is taken as it stands
      {(first / "tool").string(), "stat " + (first / "tool").string() + ": permission denied", false},
      {(first / "a-folder").string(), "stat " + (first / "a-folder").string() + ": is a directory", false},
      {(dir / "missing").string(), "stat " + (dir / "missing").string() + ": no such file or directory",
       false},
  };
  // With PATH as first::second, in-cwd is missing from first and found through the empty entry,
  // which gives a refusal instead of a path. The bare name tool passes over the 0644 file in
  // first, while the full path to that file reports the denial.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LookPath(c.name);
    if (c.found) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().Message(), "exec: \"" + c.name + "\": " + c.want);
    }
  }
}

TEST(ChildProcess, ChildGetsOnlyTheStandardStreamsAndDefaultSignals) {
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 0);
  // An ignored signal stays ignored across exec, unlike one with a handler, so this would show as
  // a bit in the child's SigIgn unless the start resets it.
  auto old = ::signal(SIGUSR2, SIG_IGN);
  Ran r = runShell("ls /proc/self/fd; grep -E '^Sig(Blk|Ign)' /proc/self/status");
  ::signal(SIGUSR2, old);
  ::close(leaked);
  // The assertions wait until the signal action and the descriptor are put back, since a failed
  // ASSERT leaves the test at once.
  ASSERT_TRUE(r.status);
  // ls itself has the folder open as fd 3.
  EXPECT_EQ(r.out.substr(0, r.out.find("Sig")), "0\n1\n2\n3\n");
  EXPECT_NE(r.out.find("SigBlk:\t0000000000000000"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SigIgn:\t0000000000000000"), std::string::npos) << r.out;
}

TEST(ChildProcess, TerminateReachesTheWholeGroup) {
  // $! prints the ID of the background sleep, and wait keeps the shell alive so that both
  // processes are there for the signal.
  auto child = ChildProcess::Start({"sh", {"-c", "sleep 30 & echo $!; wait"}, Environment()});
  ASSERT_TRUE(child);
  PipeReader out = std::move((*child)->Stdout());
  char buf[64];
  // One Read instead of readAll: sleep inherits the pipe's write end, so the stream would stay
  // open for as long as it runs. stoll stops at the line feed.
  auto n = out.Read(buf, sizeof buf);
  ASSERT_TRUE(n && *n > 0);
  const long long grandchild = std::stoll(std::string(buf, *n));
  ASSERT_TRUE(ProcessAlive(grandchild));
  (*child)->Terminate();
  auto st = (*child)->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "signal: terminated");
  // Wait covers the shell alone; the grandchild's end is seen by polling its ID.
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(grandchild); }));
  // Signals after the end reach nobody.
  (*child)->Terminate();
  (*child)->Kill();
}

}  // namespace
}  // namespace zarn::platform

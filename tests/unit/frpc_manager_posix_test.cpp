#include "frpc/manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "runtime/threads.hpp"
#include "frpc_fixture.hpp"
#include "platform/process.hpp"
#include "kit.hpp"
#include "ports.hpp"

namespace zarn::frpc {
namespace {

using namespace std::chrono_literals;
using zarn::testing::FrpcFiles;
using zarn::testing::kFakeFrpc;
using zarn::testing::ProcessAlive;
using zarn::testing::ReadFile;
using zarn::testing::WaitUntil;

// Most tests here run processes that end at once: Start does not wait for them
// to come up (StartCountsOnlyAFrpcThatStaysUp does).
constexpr Timing kShort{200ms, 200ms, 300ms, 500ms, 0ms};

class ManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Manager> make(const std::string& bin = kFakeFrpc, Timing t = kShort) {
    return std::make_unique<Manager>(files.Settings(t, bin));
  }
  bool hasLine(const Manager& m, const std::string& needle) {
    for (const auto& l : m.Logs()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  FrpcFiles files;
};

TEST_F(ManagerTest, StartThenStop) {
  files.Write();
  auto m = make();
  EXPECT_FALSE(m->Running());
  EXPECT_EQ(m->ProcessId(), 0);
  ASSERT_TRUE(m->Start());
  EXPECT_TRUE(m->Running());
  const auto pid = m->ProcessId();
  EXPECT_TRUE(ProcessAlive(pid));
  EXPECT_EQ(m->LastError(), "");
  ASSERT_TRUE(WaitUntil([&] { return hasLine(*m, "login to server success"); }));

  auto t0 = std::chrono::steady_clock::now();
  m->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kShort.termWait);  // ended by the terminate request
  EXPECT_FALSE(m->Running());
  EXPECT_EQ(m->ProcessId(), 0);
  EXPECT_FALSE(ProcessAlive(pid));
  // Stop with nothing recorded returns at once.
  m->Stop();
}

TEST_F(ManagerTest, StartWhileRunningKeepsTheProcessAndTheLogFile) {
  files.Write();
  auto m = make();
  ASSERT_TRUE(m->Start());
  const auto pid = m->ProcessId();
  std::filesystem::remove(files.Log());  // a second open would create it again
  ASSERT_TRUE(m->Start());
  EXPECT_EQ(m->ProcessId(), pid);
  EXPECT_FALSE(std::filesystem::exists(files.Log()));
  EXPECT_EQ(zarn::testing::CountProcesses(files.Config()), 1);
}

// A frpc that came up and then ends without being asked to is an exit of its
// own, whatever its status: it is counted (and wakes WaitExit) and its error
// names the status and its last line. Our own stop is none of that.
TEST_F(ManagerTest, ExitByItself) {
  Timing t = kShort;
  t.startWait = 3s;
  auto m = make(kFakeFrpc, t);
  std::uint64_t exits = 0;
  for (const char* code : {"1", "7", "0"}) {
    SCOPED_TRACE(code);
    files.Write();
    ASSERT_TRUE(m->Start());
    EXPECT_EQ(m->Exits(), exits);
    std::atomic<std::uint64_t> woke{exits};
    std::jthread waiter([&] { woke = m->WaitExit(exits, {}, std::chrono::steady_clock::now() + 10s); });
    files.SetKnobs({{"FAKE_FRPC_EXIT_NOW", code}});
    ASSERT_TRUE(WaitUntil([&] { return !m->Running(); }));
    waiter.join();
    EXPECT_EQ(woke, ++exits);
    EXPECT_EQ(m->LastError(), std::string("exit status ") + code + ": fake frpc: ending with exit code " +
                                  code + " (FAKE_FRPC_EXIT_NOW)");
    EXPECT_NE(m->ProcessId(), 0) << "an ended process stays recorded";
  }
  // A new start after a failed exit clears the error; a stop leaves none.
  files.Write();
  ASSERT_TRUE(m->Start());
  EXPECT_EQ(m->LastError(), "");
  m->Stop();
  EXPECT_EQ(m->LastError(), "");
  EXPECT_EQ(m->Exits(), exits);
}

// frpc ends within about a second of its start when it cannot log in, cannot
// bind its admin port or refuses its file: such a start fails, naming frpc's
// exit and the reason it printed, and is no exit of a running frpc.
TEST_F(ManagerTest, StartCountsOnlyAFrpcThatStaysUp) {
  const std::string dup =
      "[[proxies]]\nname = \"dup\"\ntype = \"tcp\"\nlocalPort = 22\nremotePort = 6000\n"
      "[[proxies]]\nname = \"dup\"\ntype = \"tcp\"\nlocalPort = 23\nremotePort = 6001\n";
  const struct {
    const char* name;
    std::map<std::string, std::string> knobs;
    std::string proxies;
    bool takePort;
    std::string wantLine;  // the line frpc printed last
  } cases[] = {
      {"wrong token",
       {{"FAKE_FRPC_FRPS_TOKEN", "other"}},
       FrpcFiles::kTwoProxies,
       false,
       "login to the server failed: token in login doesn't match token from configuration. With "
       "loginFailExit "
       "enabled, no additional retries will be attempted"},
      {"frps unreachable",
       {{"FAKE_FRPC_FRPS_UNREACHABLE", "1"}},
       FrpcFiles::kTwoProxies,
       false,
       "login to the server failed: dial tcp 127.0.0.1:7000: connect: connection refused. With loginFailExit "
       "enabled, no additional retries will be attempted"},
      {"admin port taken", {}, FrpcFiles::kTwoProxies, true, ""},
      {"refused file", {}, dup, false, "proxy name [dup] is duplicated"},
      {"exit at once",
       {{"FAKE_FRPC_PRINT_LINES", "2"}, {"FAKE_FRPC_EXIT_CODE", "0"}},
       FrpcFiles::kTwoProxies,
       false,
       "fake frpc line 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrpcFiles f;
    f.loginFailExit = true;  // frpc's default, and what the rendered file leaves in force
    f.Write(c.knobs, c.proxies);
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io);
    if (c.takePort) {
      holder.open(boost::asio::ip::tcp::v4());
      holder.bind({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(f.Port())});
      holder.listen();
    }
    Manager m(f.Settings(Timing{200ms, 200ms, 0ms}));
    auto r = m.Start();
    ASSERT_FALSE(r);
    const std::string status = c.knobs.contains("FAKE_FRPC_EXIT_CODE") ? "exit status 0" : "exit status 1";
    const std::string line =
        c.takePort ? "listen tcp 127.0.0.1:" + std::to_string(f.Port()) + ": bind: address already in use"
                   : c.wantLine;
    EXPECT_EQ(m.LastError(), status + ": " + line);
    EXPECT_EQ(r.error().Message(), "frpc 启动后随即退出 (" + status + ": " + line + ")");
    EXPECT_FALSE(m.Running());
    EXPECT_EQ(m.Exits(), 0u);
  }
}

TEST_F(ManagerTest, ExitCodesAndTheLastError) {
  // A failed start sets the error to the cause alone.
  auto bad = make(files.Dir() / "missing-frpc");
  ASSERT_FALSE(bad->Start());
  EXPECT_FALSE(bad->Running());
  EXPECT_TRUE(bad->LastError().starts_with("fork/exec "));
}

TEST_F(ManagerTest, MissingExecutable) {
  const std::string missingPath = (files.Dir() / "bin" / "frpc").string();
  const struct {
    std::string bin;
    std::string cause;
  } cases[] = {
      {missingPath, "fork/exec " + missingPath + ": no such file or directory"},
      {"zarn-no-such-frpc", "exec: \"zarn-no-such-frpc\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(files.Dir() / "data");
    auto m = make(c.bin);
    auto r = m->Start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "启动 frpc 失败: " + c.cause);
    ASSERT_NE(r.error().Cause(), nullptr);
    EXPECT_EQ(r.error().Cause()->Message(), c.cause);
    EXPECT_EQ(m->LastError(), c.cause);
    EXPECT_FALSE(m->Running());
    EXPECT_TRUE(std::filesystem::exists(files.Log())) << "the log file is created before the start";
  }
}

TEST_F(ManagerTest, LogFolderErrorsComeBackUnchanged) {
  files.Write();
  zarn::testing::WriteFile(files.Dir() / "blocker", "");
  auto blocked = files.Settings(kShort);
  blocked.outputPath = (files.Dir() / "blocker" / "x.log").string();
  Manager m(blocked);
  auto r = m.Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mkdir " + (files.Dir() / "blocker").string() + ": not a directory");
  EXPECT_EQ(r.error().Cause(), nullptr);
  EXPECT_EQ(m.LastError(), "");
  EXPECT_FALSE(m.Running());

  // Nested folders are created with their parents.
  auto deep = files.Settings(kShort);
  deep.outputPath = (files.Dir() / "logs" / "sub" / "x.log").string();
  Manager nested(deep);
  ASSERT_TRUE(nested.Start());
  EXPECT_TRUE(std::filesystem::is_regular_file(files.Dir() / "logs" / "sub" / "x.log"));
}

TEST_F(ManagerTest, StopKillsAChildThatIgnoresTerminate) {
  files.Write({{"FAKE_FRPC_IGNORE_SIGTERM", "1"}});
  auto m = make(kFakeFrpc, Timing{});  // the real waits: 2 s, then 1 s
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(WaitUntil([&] { return hasLine(*m, "login to server success"); }));
  const auto pid = m->ProcessId();
  auto t0 = std::chrono::steady_clock::now();
  m->Stop();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 3500ms);
  EXPECT_FALSE(m->Running());
  EXPECT_EQ(m->ProcessId(), 0);
  EXPECT_FALSE(ProcessAlive(pid));
}

TEST_F(ManagerTest, StopGivesUpOnAProcessThatDoesNotEnd) {
  // A child whose output stays open after the kill (a detached grandchild holds
  // it) never signals its end: Stop waits termWait + killWait and forgets it.
  const auto script = files.Dir() / "stubborn.sh";
  zarn::testing::WriteFile(script, "#!/bin/sh\nsetsid sh -c 'echo detached; sleep 1' &\nexec sleep 30\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto m = make(script.string(), Timing{150ms, 150ms, 0ms, 500ms, 0ms});
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(WaitUntil([&] { return hasLine(*m, "detached"); }));
  auto t0 = std::chrono::steady_clock::now();
  m->Stop();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1s);
  EXPECT_FALSE(m->Running());
  EXPECT_EQ(m->ProcessId(), 0);
  // A new start is not held up by the run that was given up on.
  files.Write();
  Manager other(files.Settings(kShort));
  EXPECT_TRUE(other.Start());
}

// A restart given up during its pause leaves frpc stopped and frees the
// manager at once: a Stop waiting behind it does not wait out the pause.
TEST_F(ManagerTest, RestartGivenUpDuringItsPauseEndsAtOnceWithFrpcStopped) {
  files.Write();
  auto m = make(kFakeFrpc, Timing{200ms, 200ms, 60s});
  ASSERT_TRUE(m->Start());
  const auto first = m->ProcessId();
  std::stop_source giveUp;
  std::optional<Status> restarted;
  std::jthread restart([&] { restarted = m->Restart(giveUp.get_token()); });
  ASSERT_TRUE(WaitUntil([&] { return !m->Running(); }));
  const auto t0 = std::chrono::steady_clock::now();
  giveUp.request_stop();
  m->Stop();  // waits for the restart's lock
  restart.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  ASSERT_TRUE(restarted.has_value());
  EXPECT_FALSE(*restarted);
  EXPECT_FALSE(m->Running());
  EXPECT_FALSE(ProcessAlive(first));
  EXPECT_EQ(m->ProcessId(), 0);
}

TEST_F(ManagerTest, RestartPausesBetweenStopAndStart) {
  files.Write();
  auto m = make(kFakeFrpc, Timing{200ms, 200ms, 300ms});
  ASSERT_TRUE(m->Start());
  const auto first = m->ProcessId();
  ASSERT_TRUE(WaitUntil([&] { return hasLine(*m, "login to server success"); }));
  const auto t0 = std::chrono::steady_clock::now();
  const long long t0us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  ASSERT_TRUE(m->Restart());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_NE(m->ProcessId(), first);
  EXPECT_TRUE(m->Running());
  EXPECT_FALSE(ProcessAlive(first));
  // The stand-in records each start with its time. The first one died on the
  // terminate request at once, so the second start came at least 300 ms later.
  auto starts = [&] {
    std::istringstream rec(ReadFile(files.Record()));
    std::vector<long long> out;
    for (std::string line; std::getline(rec, line);) {
      if (line.starts_with("start ")) out.push_back(std::stoll(line.substr(line.find("unix_us=") + 8)));
    }
    return out;
  };
  ASSERT_TRUE(WaitUntil([&] { return starts().size() == 2; }));
  EXPECT_GE(starts()[1] - t0us, 300'000);
}

// A task of frpc's run that cannot be started (the system has no thread to
// give) fails the start like a process that cannot start: an error value, no
// process left behind, and the next start works.
TEST_F(ManagerTest, TaskThatCannotStartFailsTheStart) {
  files.Write();
  // Each round's Stop must not give up on a process slow to die on a busy
  // machine: the next round counts the processes left.
  auto m = make(kFakeFrpc, Timing{200ms, 10s, 300ms});
  const std::string cause = "创建线程失败: Resource temporarily unavailable";
  for (const char* task : {"frpc-stdout", "frpc-stderr", "frpc-wait"}) {
    SCOPED_TRACE(task);
    threads::testing::FailNextStart(task);
    auto r = m->Start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "启动 frpc 失败: " + cause);
    EXPECT_FALSE(m->Running());
    EXPECT_EQ(m->ProcessId(), 0);
    EXPECT_EQ(m->LastError(), cause);
    EXPECT_TRUE(WaitUntil([&] { return zarn::testing::CountProcesses(files.Config()) == 0; }));
    ASSERT_TRUE(m->Start());
    EXPECT_TRUE(m->Running());
    m->Stop();
  }
}

TEST_F(ManagerTest, OutputReachesFileAndRing) {
  files.Write({{"FAKE_FRPC_PRINT_LINES", "3"}, {"FAKE_FRPC_PRINT_STDERR_LINES", "2"}});
  auto m = make();
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(WaitUntil([&] { return hasLine(*m, "login to server success"); }));
  const std::string file = ReadFile(files.Log());
  for (const char* want : {"fake frpc line 1", "fake frpc line 3", "fake frpc stderr line 1",
                           "fake frpc stderr line 2", "login to server success"}) {
    EXPECT_NE(file.find(want), std::string::npos) << want;
    EXPECT_TRUE(hasLine(*m, want)) << want;
  }
  // The file is appended to, never truncated, by the next start.
  m->Stop();
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(files.Log()).size() > file.size(); }));
  EXPECT_TRUE(ReadFile(files.Log()).starts_with(file));
}

// A flood of output is kept to the file's limit on disk: the full file is moved
// to ".1" and a new one begun; the newest output is in the current file.
TEST_F(ManagerTest, OutputFileIsKeptToItsLimit) {
  constexpr std::uint64_t kLimit = 16 * 1024;
  files.Write({{"FAKE_FRPC_PRINT_LINES", "5000"}});  // about 100 KB
  auto capped = files.Settings(kShort);
  capped.outputFileMax = kLimit;
  Manager m(capped);
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(WaitUntil([&] { return hasLine(m, "login to server success"); }));
  EXPECT_TRUE(hasLine(m, "fake frpc line 5000"));
  ASSERT_TRUE(std::filesystem::exists(files.Log() + ".1"));
  EXPECT_LE(std::filesystem::file_size(files.Log()), kLimit);
  EXPECT_LE(std::filesystem::file_size(files.Log() + ".1"), kLimit);
  EXPECT_NE(ReadFile(files.Log()).find("login to server success"), std::string::npos);
}

TEST_F(ManagerTest, OutputWithoutLineFeedsStaysBounded) {
  files.Write({{"FAKE_FRPC_PRINT_NOLF", std::to_string(300 * 1024)}, {"FAKE_FRPC_EXIT_CODE", "0"}});
  auto m = make();
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(WaitUntil([&] { return !m->Running(); }));
  auto lines = m->Logs();
  ASSERT_EQ(lines.size(), 1u);  // 300 KiB: one line, cut
  EXPECT_EQ(lines[0], std::string(RingBuffer::kDefaultMaxLineBytes, 'x') + "…");
  EXPECT_EQ(ReadFile(files.Log()).size(), 300u * 1024);
}

TEST_F(ManagerTest, UnwritableLogFileDoesNotBlockTheChild) {
  // The log "file" is /dev/full: every write fails. 1 MiB of output is far more
  // than a pipe holds, so the child could only finish if both streams are read.
  files.Write({{"FAKE_FRPC_PRINT_LINES", "40000"},
               {"FAKE_FRPC_PRINT_STDERR_LINES", "10000"},
               {"FAKE_FRPC_EXIT_CODE", "0"}});
  auto full = files.Settings(kShort);
  full.outputPath = "/dev/full";
  Manager m(full);
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(WaitUntil([&] { return !m.Running(); }));
  EXPECT_TRUE(m.LastError().starts_with("exit status 0: fake frpc ")) << m.LastError();
  EXPECT_EQ(m.Logs().size(), 400u);
}

using zarn::testing::ScopedEnv;

TEST_F(ManagerTest, ChildEnvironmentLacksProxyVariables) {
  ScopedEnv a("HTTP_PROXY", "http://127.0.0.1:9"), b("https_proxy", "http://127.0.0.1:9"),
      c("All_Proxy", "socks5://127.0.0.1:9"), d("NO_PROXY", "localhost"), e("ZARN_TEST_MARK", "1");
  files.Write();
  auto m = make();
  ASSERT_TRUE(m->Start());
  // Read once frpc runs: while the program is being replaced the list reads empty.
  ASSERT_TRUE(WaitUntil([&] { return hasLine(*m, "login to server success"); }));
  std::string env = ReadFile("/proc/" + std::to_string(m->ProcessId()) + "/environ");
  std::vector<std::string> names;
  std::istringstream in(env);
  for (std::string entry; std::getline(in, entry, '\0');) names.push_back(entry.substr(0, entry.find('=')));
  auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  EXPECT_TRUE(has("ZARN_TEST_MARK"));
  EXPECT_TRUE(has("NO_PROXY"));
  EXPECT_TRUE(has("PATH"));
  EXPECT_FALSE(has("HTTP_PROXY"));
  EXPECT_FALSE(has("https_proxy"));
  EXPECT_FALSE(has("All_Proxy"));
}

TEST_F(ManagerTest, FrpcDoesNotOutliveAKilledHost) {
  files.Write();
  auto host = platform::ChildProcess::Start({ZARN_BINARY_DIR "/tests/support/frpc_host/frpc_host",
                                             {kFakeFrpc, files.Config(), files.Log()},
                                             platform::Environment()});
  ASSERT_TRUE(host) << host.error().Message();
  platform::PipeReader out = std::move((*host)->Stdout());
  std::string line;
  char buf[256];
  while (line.find('\n') == std::string::npos) {
    auto n = out.Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0) << line;
    line.append(buf, *n);
  }
  ASSERT_TRUE(line.starts_with("pid ")) << line;
  const long long frpcPid = std::stoll(line.substr(4));
  // The host started frpc from a thread that has ended since: frpc must live on.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(ProcessAlive(frpcPid));

  (*host)->Kill();  // SIGKILL: the host gets no chance to clean up
  EXPECT_FALSE((*host)->Wait());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(frpcPid); }, 2s));
  std::printf("frpc ended %lld ms after its host was killed\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                      .count()));
}

TEST_F(ManagerTest, FdCountStableOverStartExitCycles) {
  int cycles = 50;
  if (const char* v = std::getenv("ZARN_FD_CYCLES")) cycles = std::atoi(v);
  files.Write({{"FAKE_FRPC_EXIT_CODE", "0"}, {"FAKE_FRPC_PRINT_LINES", "1"}});
  auto m = make();
  auto cycle = [&] {
    ASSERT_TRUE(m->Start());
    ASSERT_TRUE(WaitUntil([&] { return !m->Running(); }));
  };
  cycle();  // first use starts long-lived helpers (the spawner thread)
  const int before = zarn::testing::OpenFdCount();
  for (int i = 0; i < cycles; ++i) cycle();
  EXPECT_EQ(zarn::testing::OpenFdCount(), before) << "after " << cycles << " cycles";
  EXPECT_EQ(m->Logs().size(), std::min(400u, static_cast<unsigned>(cycles + 1)));
}

TEST_F(ManagerTest, ConcurrencyStartStopRestartLeaveOneRecordedProcess) {
  files.Write({{"FAKE_FRPC_LOGIN_DELAY_MS", "0"}});
  // A short wait before the kill, so some stops take that path; a long one
  // after it, so that no stop gives up on a process that is merely slow to
  // die on a busy machine (a given-up process would be counted below).
  auto m = make(kFakeFrpc, Timing{300ms, 10s, 5ms});
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&, t] {
        std::mt19937 rng(static_cast<unsigned>(t));
        for (int i = 0; i < 12; ++i) {
          switch (rng() % 4) {
            case 0:
            case 1:
              if (!m->Start()) ++failures;
              break;
            case 2:
              m->Stop();
              break;
            case 3:
              if (!m->Restart()) ++failures;
              break;
          }
          (void)m->Running();
          (void)m->LastError();
          (void)m->Logs();
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // Whatever the interleaving: at most one stand-in lives, and it is the recorded one.
  const int alive = zarn::testing::CountProcesses(files.Config());
  if (m->Running()) {
    EXPECT_EQ(alive, 1);
    EXPECT_TRUE(ProcessAlive(m->ProcessId()));
  } else {
    EXPECT_TRUE(WaitUntil([&] { return zarn::testing::CountProcesses(files.Config()) == 0; }));
  }
  m->Stop();
  EXPECT_EQ(zarn::testing::CountProcesses(files.Config()), 0);
}

TEST_F(ManagerTest, DestructionStopsFrpc) {
  files.Write();
  long long pid = 0;
  {
    auto m = make();
    ASSERT_TRUE(m->Start());
    pid = m->ProcessId();
  }
  EXPECT_FALSE(ProcessAlive(pid));
}

}  // namespace
}  // namespace zarn::frpc

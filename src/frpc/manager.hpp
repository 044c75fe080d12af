#pragma once
// Runs frpc as one child process at a time: its output (its log lines among
// it) goes to an append-only file and to a ring of recent lines, once each and
// without frpc's lines about our own admin requests (OutputFilter); it can be
// stopped and restarted, and asked through its admin API to reload its
// configuration or report its proxies.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "frpc/admin_client.hpp"
#include "frpc/ring_buffer.hpp"
#include "protocol/proxy_status.hpp"

namespace zarn::frpc {

// How long Stop and Restart wait. Tests shorten them; the defaults are the real ones.
struct Timing {
  std::chrono::milliseconds termWait{2000};     // after asking frpc to end, before killing it
  std::chrono::milliseconds killWait{1000};     // after killing it, before giving up on it
  std::chrono::milliseconds restartPause{300};  // between Stop and Start in Restart
  // Once frpc has ended, how long its output may still come from a process it
  // left behind (one that left its process group and holds the pipes); the
  // readers then stop, so that the end of frpc is seen and Stop and the
  // destructor return.
  std::chrono::milliseconds outputDrainWait{500};
  // After a start, how long to wait for frpc to come up (its admin API answers
  // and it reports its proxies) or to end, and how often to look. Zero: no wait,
  // a start counts once frpc is launched.
  std::chrono::milliseconds startWait{3000};
  std::chrono::milliseconds startPoll{50};
};

// frpc's output file is kept to this size; the one before it stays beside it
// with ".1" appended (see BoundedAppendFile).
inline constexpr std::uint64_t kMaxOutputFileBytes = std::uint64_t{10} * 1024 * 1024;

struct ManagerSettings {
  std::string bin;         // a path, or a bare name looked up on the search path
  std::string configPath;  // passed to frpc after "-c"
  std::string outputPath;  // receives frpc's output, its log lines among it
  AdminSettings admin;     // where and how frpc's admin API is asked
  Timing timing;
  std::uint64_t outputFileMax = kMaxOutputFileBytes;  // the output file is kept to this size
};

class Manager {
 public:
  explicit Manager(ManagerSettings settings);
  // Stops frpc as Stop does and waits for every task of every run.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts frpc unless it runs, and waits (Timing::startWait at most) for it to
  // come up. Errors: the folder or log file error unchanged, "启动 frpc 失败:
  // <cause>" (LastError then holds the cause alone), or, when frpc ended during
  // the wait, "frpc 启动后随即退出 (<LastError>)".
  Status Start();
  // Asks frpc to end, kills it after Timing::termWait, gives up after Timing::killWait
  // more.
  void Stop();
  // Stop, a pause of Timing::restartPause, Start (whose result is returned).
  // A stop request ends the pause and leaves frpc stopped ("frpc 重启已取消").
  Status Restart(std::stop_token stop = {});

  bool Running() const;
  // The program the next start runs, and a new one for the starts to come.
  std::string Program() const;
  void UseProgram(std::string bin);
  // Why the latest start failed or the current process ended without being
  // asked to ("exit status 1: <its last output line>"); "" otherwise, also after Stop.
  std::string LastError() const;
  // How many runs that had come up have since ended without being asked to.
  std::uint64_t Exits() const;
  // Waits until Exits() differs from seen, stop is requested or `until` comes; returns Exits().
  std::uint64_t WaitExit(std::uint64_t seen, std::stop_token stop,
                         std::chrono::steady_clock::time_point until);
  // The recent output lines of every run, oldest first (at most 400).
  std::vector<std::string> Logs() const;
  // The recorded process's id (also after it ended by itself), 0 when none.
  std::int64_t ProcessId() const;

  // frpc's admin API (see AdminClient): a hot reload, and every proxy's state.
  // A stop request abandons the reload at once (its error then ends in
  // "context canceled").
  Status Reload(std::stop_token stop = {}, bool* refused = nullptr) {
    return admin_.Reload(std::move(stop), refused);
  }
  Result<std::vector<protocol::ProxyStatus>> ProxyStatus(std::stop_token stop = {}) {
    return admin_.ProxyStatus(std::move(stop));
  }

 private:
  struct Run;
  Status startLocked();
  Status awaitStart(Run& run);
  void stopLocked();
  void reapFinished();
  void waitRun(Run* run);

  const std::string configPath_;
  const std::string logPath_;
  const Timing timing_;
  const std::uint64_t outputFileMax_;
  RingBuffer ring_;
  AdminClient admin_;
  AdminClient probe_;  // the start's checks: admin_ with a short time limit

  // Threads: the callers (the agent's loop and the panel's action pools), and
  // per run frpc-stdout and frpc-stderr (which take only the run's write lock
  // and then the ring's) and frpc-wait (which takes mu_ once the run has
  // ended). Lock order: opMu_ -> mu_; a run's write lock -> the ring's lock.
  // opMu_ may wait for a process start, Stop's waits and the restart pause;
  // mu_ and the ring's lock are never held across a wait.
  //
  // Held by Start, Stop and Restart for their whole run, so that nothing can start
  // a process while Stop waits for the previous one and then forgets the record.
  std::mutex opMu_;
  // Guards the record below; held only for short reads and updates.
  mutable std::mutex mu_;
  // The current run: set by a successful start, cleared by Stop; one that
  // ended by itself stays here (running_ false) until then.
  std::shared_ptr<Run> currentRun_;
  std::string bin_;  // the program the next start runs
  bool running_ = false;
  std::string lastErr_;
  std::uint64_t exits_ = 0;
  std::condition_variable_any exitCv_;  // notified when exits_ grows

  // Every run whose tasks have not been joined yet (guarded by opMu_).
  std::vector<std::shared_ptr<Run>> runs_;
};

// One run of `<bin> -v`: what it printed on its standard output and its
// standard error (kVersionOutputMax bytes of both together at most, the rest
// left unread), and how it ended.
inline constexpr std::size_t kVersionOutputMax = std::size_t{64} << 10;
struct VersionRun {
  std::string out;
  std::string err;
  Status exit;            // the exit's error when it did not end with status 0
  bool timedOut = false;  // it did not end within the limit and was killed
};

// Runs `<bin> -v` with frpc's environment and reads what it prints. A program
// that has not ended at limit, or when stop is requested, is killed; the call
// returns once it has ended. Errors: the program could not be started.
Result<VersionRun> RunVersion(const std::string& bin, std::chrono::milliseconds limit,
                              std::stop_token stop = {});

// What `<bin> -v` prints (its first line, e.g. "0.70.1"), read within limit.
// Errors: the start's error, the exit's (a program killed at the limit or at a
// stop ends with one), or "frpc -v 没有输出版本号".
Result<std::string> ReadVersion(const std::string& bin,
                                std::chrono::milliseconds limit = std::chrono::seconds(3),
                                std::stop_token stop = {});

// Whether a version text ("0.51.2", "v0.70.1") is older than major.minor; false
// when it cannot be read as one.
bool VersionOlderThan(const std::string& version, int major, int minor);

// The program's environment without HTTP_PROXY, HTTPS_PROXY and ALL_PROXY (any
// letter case); everything else passes in order.
std::vector<std::string> CleanEnv(const std::vector<std::string>& environment);

// The folder of a path: the text before the last '/' or '\', or "." when there is
// none or it is the first character.
std::string DirOf(const std::string& path);

}  // namespace zarn::frpc

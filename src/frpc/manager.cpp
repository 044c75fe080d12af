#include "frpc/manager.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <thread>
#include <utility>

#include "core/ascii.hpp"
#include "frpc/output_filter.hpp"
#include "runtime/bounded_file.hpp"
#include "runtime/threads.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace zarn::frpc {

namespace {

// A one-shot signal, set once `count` parties have each called Done; waited
// for with a limit.
class Event {
 public:
  explicit Event(int count = 1) : left_(count) {}
  void Done() {
    std::lock_guard lock(mu_);
    if (left_ > 0 && --left_ == 0) cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

std::string upper(std::string s) {
  for (auto& c : s) c = ascii::Upper(c);
  return s;
}

// The admin settings for the checks after a start: a frpc that takes long to
// answer is looked at again rather than waited for.
AdminSettings probeSettings(AdminSettings s) {
  s.timeout = std::min(s.timeout, std::chrono::milliseconds(1000));
  return s;
}

}  // namespace

std::vector<std::string> CleanEnv(const std::vector<std::string>& environment) {
  std::vector<std::string> out;
  out.reserve(environment.size());
  for (const auto& entry : environment) {
    const std::string name = upper(entry.substr(0, entry.find('=')));
    if (name == "HTTP_PROXY" || name == "HTTPS_PROXY" || name == "ALL_PROXY") continue;
    out.push_back(entry);
  }
  return out;
}

Result<VersionRun> RunVersion(const std::string& bin, std::chrono::milliseconds limit, std::stop_token stop) {
  auto child = platform::ChildProcess::Start({bin, {"-v"}, CleanEnv(platform::Environment())});
  if (!child) return Fail(child.error());
  platform::ChildProcess& proc = **child;
  // A program that neither answers nor ends is ended at the limit or at a
  // stop; its pipes then close and the reads below return.
  std::stop_source cut;
  std::atomic<bool> timedOut{false};
  auto end = [&] {
    cut.request_stop();
    proc.Kill();
  };
  std::stop_callback cancelled(stop, end);
  auto timer = threads::Start("frpc-version", [&](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, done, limit, [] { return false; }) || done.stop_requested()) return;
    timedOut = true;
    end();
  });
  if (!timer) {
    proc.Kill();
    (void)proc.Wait();
    return Fail(timer.error());
  }
  VersionRun run;
  std::array<char, 4096> buf;
  auto drain = [&](platform::PipeReader& pipe, std::string& text) {
    while (run.out.size() + run.err.size() < kVersionOutputMax) {
      auto n = pipe.Read(buf.data(), buf.size(), cut.get_token());
      if (!n || *n == 0) break;
      text.append(buf.data(), *n);
    }
  };
  drain(proc.Stdout(), run.out);
  drain(proc.Stderr(), run.err);
  run.exit = proc.Wait();
  timer->request_stop();
  timer->join();
  run.timedOut = timedOut;
  return run;
}

Result<std::string> ReadVersion(const std::string& bin, std::chrono::milliseconds limit,
                                std::stop_token stop) {
  auto run = RunVersion(bin, limit, std::move(stop));
  if (!run) return Fail(run.error());
  constexpr std::size_t kLineMax = 4096;
  std::string line = run->out.substr(0, std::min(run->out.find_first_of("\r\n"), kLineMax));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  if (!run->exit) return Fail(run->exit.error());
  if (line.empty()) return Fail("frpc -v 没有输出版本号");
  return line;
}

bool VersionOlderThan(const std::string& version, int major, int minor) {
  std::size_t i = version.starts_with('v') ? 1 : 0;
  auto number = [&](int& v) {
    const std::size_t begin = i;
    v = 0;
    while (i < version.size() && ascii::IsDigit(version[i]) && i - begin < 6)
      v = v * 10 + (version[i++] - '0');
    return i > begin;
  };
  int a = 0, b = 0;
  if (!number(a) || i >= version.size() || version[i++] != '.' || !number(b)) return false;
  return a < major || (a == major && b < minor);
}

std::string DirOf(const std::string& path) {
  auto pos = path.find_last_of("/\\");
  if (pos == std::string::npos || pos == 0) return ".";
  return path.substr(0, pos);
}

// One started process with its log file and its three tasks.
struct Manager::Run {
  std::unique_ptr<platform::ChildProcess> proc;
  BoundedAppendFile log;
  std::mutex writeMu;  // one chunk at a time into the file and the ring, in the same order
  std::mutex errMu;
  std::optional<Error> copyErr;  // the first failure while reading output
  std::string lastLine;          // the last non-empty line of its output (under writeMu)
  // Set before our own stop asks it to end: its end is then no failure.
  std::atomic<bool> stopRequested{false};
  // Set (under the Manager's mu_) once Start has seen it stay up: an end after
  // that is an exit of its own, counted by exits_.
  bool counted = false;
  Event exited;          // set once the process ended and its output is drained
  Event outputEnded{2};  // set once both readers have returned
  std::atomic<bool> finished{false};
  // Declared last: joined before the members above go.
  std::jthread outTask;
  std::jthread errTask;
  std::jthread waitTask;
};

namespace {

// Keeps the last non-empty line of text in `last` (a line without its line
// feed counts too: frpc's last words before it ends need not have one).
void rememberLastLine(std::string& last, std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    if (end == 0) return;
    const std::size_t nl = text.find_last_of('\n', end - 1);
    const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string_view line = text.substr(begin, end - begin);
    if (line.find_first_not_of(" \t") != std::string_view::npos) {
      last.assign(line.substr(0, std::min<std::size_t>(line.size(), 1024)));
      return;
    }
    end = begin;
  }
}

// frpc's info, debug and trace log lines ("2027-01-02 08:38:32.859 [I] ...")
// tell no reason for its end; its fatal errors are bare lines, its warnings [W].
bool isRoutineLogLine(std::string_view line) {
  auto digits = [&](std::size_t at, std::size_t n) {
    if (line.size() < at + n) return false;
    for (std::size_t i = at; i < at + n; ++i) {
      if (line[i] < '0' || line[i] > '9') return false;
    }
    return true;
  };
  if (!digits(0, 4) || line.size() < 19 || line[4] != '-' || line[10] != ' ' || line[13] != ':') return false;
  const std::size_t level = line.find(" [", 19);
  if (level == std::string_view::npos || level > 26 || line.size() < level + 4 || line[level + 3] != ']')
    return false;
  const char c = line[level + 2];
  return c == 'I' || c == 'D' || c == 'T';
}

// Ends at the end of the stream, at a read error, or when stop is requested.
// Whole lines go on, but frpc's lines about our own admin requests.
void copyOutput(std::mutex& writeMu, BoundedAppendFile& log, RingBuffer& ring, std::string& lastLine,
                platform::PipeReader pipe, std::mutex& errMu, std::optional<Error>& copyErr,
                std::stop_token stop) {
  std::array<char, std::size_t{32} * 1024> buf;
  OutputFilter filter;
  auto pass = [&](const std::string& text) {
    if (text.empty()) return;
    std::lock_guard lock(writeMu);
    // A log file that cannot be written must not stop the reading: frpc would
    // block on a full pipe. The ring still gets every line.
    (void)log.Write(text);
    ring.Write(text);
    rememberLastLine(lastLine, text);
  };
  for (;;) {
    auto n = pipe.Read(buf.data(), buf.size(), stop);
    if (!n) {
      std::lock_guard lock(errMu);
      if (!copyErr) copyErr = n.error();
      break;
    }
    if (*n == 0) break;
    pass(filter.Feed(std::string_view(buf.data(), *n)));
  }
  pass(filter.Finish());
}

}  // namespace

Manager::Manager(ManagerSettings settings)
    : configPath_(std::move(settings.configPath)),
      logPath_(std::move(settings.outputPath)),
      timing_(settings.timing),
      outputFileMax_(settings.outputFileMax),
      admin_(settings.admin),
      probe_(probeSettings(settings.admin)),
      bin_(std::move(settings.bin)) {}

Manager::~Manager() {
  std::lock_guard op(opMu_);
  stopLocked();
  // A process that outlived Stop's waits is killed once more; its tasks end with it.
  for (auto& run : runs_) run->proc->Kill();
  runs_.clear();
}

Status Manager::Start() {
  std::lock_guard op(opMu_);
  return startLocked();
}

std::string Manager::Program() const {
  std::lock_guard lock(mu_);
  return bin_;
}

void Manager::UseProgram(std::string bin) {
  std::lock_guard lock(mu_);
  bin_ = std::move(bin);
}

void Manager::Stop() {
  std::lock_guard op(opMu_);
  stopLocked();
}

Status Manager::Restart(std::stop_token stop) {
  std::lock_guard op(opMu_);
  stopLocked();
  // The pause ends early when the caller gives up: opMu_ is not held for a
  // restart nobody wants any more.
  {
    std::mutex pauseMu;
    std::condition_variable_any pause;
    std::unique_lock lock(pauseMu);
    pause.wait_for(lock, stop, timing_.restartPause, [] { return false; });
  }
  if (stop.stop_requested()) return Fail("frpc 重启已取消");
  return startLocked();
}

void Manager::reapFinished() {
  std::erase_if(runs_, [](const std::shared_ptr<Run>& r) { return r->finished.load(); });
}

Status Manager::startLocked() {
  reapFinished();
  {
    std::lock_guard lock(mu_);
    if (running_ && currentRun_) return {};
  }
  if (auto r = platform::MakeDirs(DirOf(logPath_)); !r) return r;
  auto log = BoundedAppendFile::Open(logPath_, outputFileMax_);
  if (!log) return Fail(log.error());

  platform::ProcessSpec command{Program(), {"-c", configPath_}, CleanEnv(platform::Environment())};
  auto child = platform::ChildProcess::Start(command);
  if (!child) {
    log->Close();
    {
      std::lock_guard lock(mu_);
      lastErr_ = child.error().Message();
    }
    return Fail(Error::Wrap("启动 frpc 失败", child.error()));
  }

  auto run = std::make_shared<Run>();
  run->proc = std::move(*child);
  run->log = std::move(*log);
  Run* r = run.get();
  // A task that cannot be started ends this start like a failed process start:
  // the process is killed (so its other tasks see their streams end), and the
  // run goes with this function (its tasks joined, its process reaped).
  auto abandon = [&](const Error& e) {
    r->proc->Kill();
    {
      std::lock_guard lock(mu_);
      if (currentRun_ == run) {
        currentRun_.reset();
        running_ = false;
      }
      lastErr_ = e.Message();
    }
    std::erase(runs_, run);
    return Fail(Error::Wrap("启动 frpc 失败", e));
  };
  auto out = threads::Start(
      "frpc-stdout", [this, r, pipe = std::move(r->proc->Stdout())](std::stop_token stop) mutable {
        copyOutput(r->writeMu, r->log, ring_, r->lastLine, std::move(pipe), r->errMu, r->copyErr, stop);
        r->outputEnded.Done();
      });
  if (!out) return abandon(out.error());
  run->outTask = std::move(*out);
  auto err = threads::Start(
      "frpc-stderr", [this, r, pipe = std::move(r->proc->Stderr())](std::stop_token stop) mutable {
        copyOutput(r->writeMu, r->log, ring_, r->lastLine, std::move(pipe), r->errMu, r->copyErr, stop);
        r->outputEnded.Done();
      });
  if (!err) return abandon(err.error());
  run->errTask = std::move(*err);
  {
    std::lock_guard lock(mu_);
    currentRun_ = run;
    running_ = true;
    lastErr_.clear();
    // Without a start wait a start counts once frpc is launched: an end, however
    // soon, is then an exit of its own.
    if (timing_.startWait <= std::chrono::milliseconds(0)) run->counted = true;
  }
  runs_.push_back(run);
  // Started only once the run is recorded, so an early exit is always seen as the current one's.
  auto wait = threads::Start("frpc-wait", [this, r] { waitRun(r); });
  if (!wait) return abandon(wait.error());
  run->waitTask = std::move(*wait);
  return awaitStart(*r);
}

Status Manager::awaitStart(Run& run) {
  if (timing_.startWait <= std::chrono::milliseconds(0)) return {};
  // frpc ends within about a second of its start when it cannot log in (wrong
  // token, frps away), cannot bind its admin port or refuses its file. It has
  // come up once its admin API answers and it reports its proxies (it has
  // logged in); with no proxies, or when that takes long, once it is still
  // running at the end of the wait.
  const auto deadline = std::chrono::steady_clock::now() + timing_.startWait;
  bool exited = false;
  bool healthy = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (run.exited.WaitFor(timing_.startPoll)) {
      exited = true;
      break;
    }
    if (!healthy) healthy = probe_.Healthy();
    if (healthy) {
      auto st = probe_.ProxyStatus();
      if (st && !st->empty()) break;
    }
  }
  // When it ended, waitRun has recorded why (and its output is drained) before the wait saw it.
  if (!exited) exited = run.exited.WaitFor(std::chrono::milliseconds(0));
  std::string why;
  {
    std::lock_guard lock(mu_);
    if (!exited && currentRun_.get() == &run && running_) {
      run.counted = true;
      return {};
    }
    why = lastErr_;
  }
  if (why.empty()) why = "exit status 0";
  return Fail("frpc 启动后随即退出 (" + why + ")");
}

std::uint64_t Manager::Exits() const {
  std::lock_guard lock(mu_);
  return exits_;
}

std::uint64_t Manager::WaitExit(std::uint64_t seen, std::stop_token stop,
                                std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  exitCv_.wait_until(lock, stop, until, [&] { return exits_ != seen; });
  return exits_;
}

void Manager::waitRun(Run* run) {
  Status result = run->proc->Wait();
  // frpc's output ends with frpc unless a process it left behind holds the
  // pipes: what is left in its job (Windows) is ended, and readers still
  // waiting after the drain time are stopped (POSIX).
  if (!run->outputEnded.WaitFor(timing_.outputDrainWait)) {
    run->proc->Kill();
    run->outTask.request_stop();
    run->errTask.request_stop();
  }
  run->outTask.join();
  run->errTask.join();
  run->log.Close();
  if (result && run->copyErr) result = Fail(*run->copyErr);
  {
    std::lock_guard lock(mu_);
    if (currentRun_.get() == run) {
      running_ = false;
      // Our own stop ends frpc by a signal (Linux) or with status 1 (Windows):
      // no failure. Any other end is one, named with frpc's last line (the
      // reason it printed), even with status 0 while it should run.
      if (!run->stopRequested) {
        std::string why = result ? "exit status 0" : result.error().Message();
        std::string last;
        {
          std::lock_guard write(run->writeMu);
          last = run->lastLine;
        }
        if (!last.empty() && !isRoutineLogLine(last)) why += ": " + last;
        lastErr_ = std::move(why);
        if (run->counted) {
          ++exits_;
          exitCv_.notify_all();
        }
      }
    }
  }
  // After the record above: whoever waits for the end finds it recorded.
  run->exited.Done();
  run->finished = true;
}

void Manager::stopLocked() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = currentRun_;
  }
  if (!run) return;
  run->stopRequested = true;
  run->proc->Terminate();
  if (!run->exited.WaitFor(timing_.termWait)) {
    run->proc->Kill();
    run->exited.WaitFor(timing_.killWait);
  }
  std::lock_guard lock(mu_);
  running_ = false;
  lastErr_.clear();
  currentRun_.reset();  // runs_ still holds the run: it is never destroyed under this lock
}

bool Manager::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::string Manager::LastError() const {
  std::lock_guard lock(mu_);
  return lastErr_;
}

std::vector<std::string> Manager::Logs() const {
  return ring_.Lines();
}

std::int64_t Manager::ProcessId() const {
  std::lock_guard lock(mu_);
  return currentRun_ ? currentRun_->proc->Pid() : 0;
}

}  // namespace zarn::frpc

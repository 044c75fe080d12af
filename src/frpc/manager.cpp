#include "frpc/manager.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <thread>
#include <utility>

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
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

std::vector<std::string> cleanEnv(const std::vector<std::string>& environment) {
  std::vector<std::string> out;
  out.reserve(environment.size());
  for (const auto& entry : environment) {
    const std::string name = upper(entry.substr(0, entry.find('=')));
    if (name == "HTTP_PROXY" || name == "HTTPS_PROXY" || name == "ALL_PROXY") continue;
    out.push_back(entry);
  }
  return out;
}

std::string dirOf(const std::string& path) {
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
  Event exited;                  // set once the process ended and its output is drained
  Event outputEnded{2};          // set once both readers have returned
  std::atomic<bool> finished{false};
  // Declared last: joined before the members above go.
  std::jthread outTask;
  std::jthread errTask;
  std::jthread waitTask;
};

namespace {

// Ends at the end of the stream, at a read error, or when stop is requested.
// Whole lines go on, but frpc's lines about our own admin requests.
void copyOutput(std::mutex& writeMu, BoundedAppendFile& log, RingBuffer& ring, platform::PipeReader pipe,
                std::mutex& errMu, std::optional<Error>& copyErr, std::stop_token stop) {
  std::array<char, std::size_t{32} * 1024> buf;
  OutputFilter filter;
  auto pass = [&](const std::string& text) {
    if (text.empty()) return;
    std::lock_guard lock(writeMu);
    // A log file that cannot be written must not stop the reading: frpc would
    // block on a full pipe. The ring still gets every line.
    (void)log.Write(text);
    ring.Write(text);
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
    : bin_(std::move(settings.bin)),
      configPath_(std::move(settings.configPath)),
      logPath_(std::move(settings.outputPath)),
      timing_(settings.timing),
      outputFileMax_(settings.outputFileMax),
      admin_(std::move(settings.admin)) {}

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

Status Manager::Stop() {
  std::lock_guard op(opMu_);
  stopLocked();
  return {};
}

Status Manager::Restart() {
  std::lock_guard op(opMu_);
  stopLocked();
  std::this_thread::sleep_for(timing_.restartPause);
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
  if (auto r = platform::MakeDirs(dirOf(logPath_)); !r) return r;
  auto log = BoundedAppendFile::Open(logPath_, outputFileMax_);
  if (!log) return Fail(log.error());

  platform::ProcessSpec command{bin_, {"-c", configPath_}, cleanEnv(platform::Environment())};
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
        copyOutput(r->writeMu, r->log, ring_, std::move(pipe), r->errMu, r->copyErr, stop);
        r->outputEnded.Done();
      });
  if (!out) return abandon(out.error());
  run->outTask = std::move(*out);
  auto err = threads::Start(
      "frpc-stderr", [this, r, pipe = std::move(r->proc->Stderr())](std::stop_token stop) mutable {
        copyOutput(r->writeMu, r->log, ring_, std::move(pipe), r->errMu, r->copyErr, stop);
        r->outputEnded.Done();
      });
  if (!err) return abandon(err.error());
  run->errTask = std::move(*err);
  {
    std::lock_guard lock(mu_);
    currentRun_ = run;
    running_ = true;
    lastErr_.clear();
  }
  runs_.push_back(run);
  // Started only once the run is recorded, so an early exit is always seen as the current one's.
  auto wait = threads::Start("frpc-wait", [this, r] { waitRun(r); });
  if (!wait) return abandon(wait.error());
  run->waitTask = std::move(*wait);
  return {};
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
  run->exited.Done();
  {
    std::lock_guard lock(mu_);
    if (currentRun_.get() == run) {
      running_ = false;
      if (!result) lastErr_ = result.error().Message();
    }
  }
  run->finished = true;
}

void Manager::stopLocked() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = currentRun_;
  }
  if (!run) return;
  run->proc->Terminate();
  if (!run->exited.WaitFor(timing_.termWait)) {
    run->proc->Kill();
    run->exited.WaitFor(timing_.killWait);
  }
  std::lock_guard lock(mu_);
  running_ = false;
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

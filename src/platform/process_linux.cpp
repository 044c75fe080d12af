#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/fd_posix.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace zarn::platform {

namespace {

// Moves fd above the standard three so that dup2 onto 0, 1 and 2 in the child
// never meets one of its own sources (possible when we were started with a closed
// standard stream).
Status moveAboveStdStreams(UniqueFd& fd) {
  if (fd.Get() > 2) return {};
  int n = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
  if (n < 0) return Fail(Error("fcntl: " + SystemErrorText(errno)));
  fd = UniqueFd(n);
  return {};
}

Status makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error("pipe: " + SystemErrorText(errno)));
  readEnd = UniqueFd(fds[0]);
  writeEnd = UniqueFd(fds[1]);
  if (auto r = moveAboveStdStreams(readEnd); !r) return r;
  return moveAboveStdStreams(writeEnd);
}

// The kernel's parent-death signal belongs to the thread that forked, not to the
// process: a child forked by a short-lived request thread would be killed when
// that thread ends. Every child is therefore forked by this one thread, which
// lives until the program ends.
class Spawner {
 public:
  void Run(const std::function<void()>& job) {
    Item item{&job};
    std::unique_lock lock(mu_);
    queue_.push_back(&item);
    cv_.notify_all();
    doneCv_.wait(lock, [&] { return item.done; });
  }

 private:
  struct Item {
    const std::function<void()>* job;
    bool done = false;
  };

  void loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      Item* item = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*item->job)();
      lock.lock();
      item->done = true;
      doneCv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable doneCv_;
  std::deque<Item*> queue_;
  std::jthread thread_{[this](std::stop_token st) { loop(st); }};
};

Spawner& spawner() {
  static Spawner s;
  return s;
}

const char* signalName(int sig) {
  // Go's wording, which operators and our texts use.
  static const char* const names[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(names))) return names[sig];
  return nullptr;
}

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? "" : ExitCodeText(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = signalName(sig);
    std::string text = "signal: " + (name ? std::string(name) : "signal " + std::to_string(sig));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "exit status unknown";
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Runs in the forked child: only async-signal-safe calls, no allocation.
[[noreturn]] void childExec(const char* path, char* const* argv, char* const* envp, int nullFd, int outFd,
                            int errFd, int reportFd, pid_t parent, int maxFd) {
  ::setpgid(0, 0);
  // Ask to be killed when the forking thread (the spawner, which lives as long as
  // the program) goes away, then make sure the parent did not already go before
  // the request was in place.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);

  if (::dup2(nullFd, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) {
    int e = errno;
    (void)!::write(reportFd, &e, sizeof e);
    ::_exit(127);
  }
  // Signals blocked or ignored by our threads must not stay so in the child.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  // Only the three standard streams (and the report pipe, closed by exec) go on.
  const bool below =
      reportFd == 3 || ::syscall(SYS_close_range, 3u, static_cast<unsigned>(reportFd - 1), 0u) == 0;
  if (!below || ::syscall(SYS_close_range, static_cast<unsigned>(reportFd + 1), ~0u, 0u) != 0) {
    for (int fd = 3; fd < maxFd; ++fd) {
      if (fd != reportFd) ::close(fd);
    }
  }
  ::execve(path, argv, envp);
  int e = errno;
  (void)!::write(reportFd, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

struct ChildProcess::Native {
  pid_t pid = -1;
  std::mutex mu;        // guards reaped against signals sent to a recycled pid
  bool reaped = false;  // once true the pid (and group id) may belong to someone else
};

std::vector<std::string> Environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Result<std::string> LookPathOrBesideProgram(const std::string& name) {
  return LookPath(name);
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    struct stat st {};
    int err = ::stat(name.c_str(), &st) != 0 ? errno
              : S_ISDIR(st.st_mode)          ? EISDIR
              : (st.st_mode & 0111) == 0     ? EACCES
                                             : 0;
    if (err != 0) return Fail(Error("exec: \"" + name + "\": stat " + name + ": " + SystemErrorText(err)));
    return name;
  }
  const char* env = std::getenv("PATH");
  std::string pathList = env ? env : "";
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = pathList.find(':', pos);
    std::string dir = pathList.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (!name.empty() && isExecutableFile(candidate)) {
      // A match through a relative search-path entry would run whatever sits in
      // the current folder; refuse it, as Go's os/exec does.
      if (candidate.front() != '/') {
        return Fail(
            Error("exec: \"" + name + "\": cannot run executable found relative to current directory"));
      }
      return candidate;
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return Fail(Error("exec: \"" + name + "\": executable file not found in $PATH"));
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ProcessSpec& command) {
  // Only a bare name is searched for; a path is handed to exec as it stands,
  // so that its failure reads "fork/exec <path>: <reason>".
  auto path = command.program.find('/') == std::string::npos ? LookPath(command.program)
                                                             : Result<std::string>(command.program);
  if (!path) return Fail(path.error());
  const std::string execFail = "fork/exec " + *path + ": ";
  auto hasNul = [](const std::string& t) { return HasNul(t); };
  if (HasNul(*path) || std::ranges::any_of(command.args, hasNul) ||
      std::ranges::any_of(command.env, hasNul)) {
    return Fail(Error(execFail + SystemErrorText(EINVAL)));
  }

  // Everything the child needs is prepared here: it may not allocate after fork.
  std::vector<std::string> argStore;
  argStore.reserve(command.args.size() + 1);
  argStore.push_back(command.program);
  argStore.insert(argStore.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  argv.reserve(argStore.size() + 1);
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = command.env;
  std::vector<char*> envp;
  envp.reserve(envStore.size() + 1);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  UniqueFd nullFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (nullFd.Get() < 0) return Fail(Error(execFail + SystemErrorText(errno)));
  if (auto r = moveAboveStdStreams(nullFd); !r) return Fail(Error(execFail + r.error().Message()));
  UniqueFd outR, outW, errR, errW, reportR, reportW;
  if (auto r = makePipe(outR, outW); !r) return Fail(Error(execFail + r.error().Message()));
  if (auto r = makePipe(errR, errW); !r) return Fail(Error(execFail + r.error().Message()));
  if (auto r = makePipe(reportR, reportW); !r) return Fail(Error(execFail + r.error().Message()));

  const pid_t parent = ::getpid();
  long openMax = ::sysconf(_SC_OPEN_MAX);
  const int maxFd = openMax > 0 && openMax < INT_MAX ? static_cast<int>(openMax) : 65536;

  pid_t pid = -1;
  int forkErr = 0;
  spawner().Run([&] {
    pid = ::fork();
    if (pid == 0) {
      childExec(path->c_str(), argv.data(), envp.data(), nullFd.Get(), outW.Get(), errW.Get(), reportW.Get(),
                parent, maxFd);
    }
    if (pid < 0) forkErr = errno;
  });
  if (pid < 0) return Fail(Error(execFail + SystemErrorText(forkErr)));

  // Our copies of the child's ends go now, so end of file on the pipes means the
  // child (and whatever it started) is done with them.
  nullFd.Reset();
  outW.Reset();
  errW.Reset();
  reportW.Reset();

  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(reportR.Get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(Error(execFail + SystemErrorText(childErr)));
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->native_ = std::make_unique<Native>();
  child->native_->pid = pid;
  child->pid_ = pid;
  child->stdout_ = PipeReader(outR.Release());
  child->stderr_ = PipeReader(errR.Release());
  return child;
}

ChildProcess::~ChildProcess() {
  if (!native_) return;
  std::lock_guard lock(native_->mu);
  if (native_->reaped) return;
  ::kill(-native_->pid, SIGKILL);
  int status = 0;
  while (::waitpid(native_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  native_->reaped = true;
}

void ChildProcess::Terminate() {
  std::lock_guard lock(native_->mu);
  if (!native_->reaped) ::kill(-native_->pid, SIGTERM);
}

void ChildProcess::Kill() {
  std::lock_guard lock(native_->mu);
  if (!native_->reaped) ::kill(-native_->pid, SIGKILL);
}

Status ChildProcess::Wait() {
  // Wait without reaping first: while the child is a zombie its pid, and so its
  // group id, cannot be reused, and Terminate/Kill may still signal it safely.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(native_->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;
  }
  int status = 0;
  {
    std::lock_guard lock(native_->mu);
    if (native_->reaped) return Fail(Error("wait: no child processes"));
    pid_t r;
    do {
      r = ::waitpid(native_->pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    native_->reaped = true;
    if (r < 0) return Fail(Error("wait: " + SystemErrorText(errno)));
  }
  std::string text = waitStatusText(status);
  if (text.empty()) return {};
  return Fail(Error(text));
}

PipeReader::~PipeReader() {
  Close();
}

PipeReader::PipeReader(PipeReader&& o) noexcept
    : handle_(std::exchange(o.handle_, -1)), wake_(std::exchange(o.wake_, -1)) {}

PipeReader& PipeReader::operator=(PipeReader&& o) noexcept {
  if (this != &o) {
    Close();
    handle_ = std::exchange(o.handle_, -1);
    wake_ = std::exchange(o.wake_, -1);
  }
  return *this;
}

bool PipeReader::IsOpen() const {
  return handle_ >= 0;
}

void PipeReader::Close() {
  if (handle_ >= 0) UniqueFd(static_cast<int>(std::exchange(handle_, -1))).Reset();
  if (wake_ >= 0) UniqueFd(static_cast<int>(std::exchange(wake_, -1))).Reset();
}

Result<std::size_t> PipeReader::Read(char* buf, std::size_t cap, std::stop_token stop) {
  if (stop.stop_requested()) return std::size_t{0};
  if (stop.stop_possible() && wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop.stop_possible() && wake_ >= 0) {
    const int wake = static_cast<int>(wake_);
    std::stop_callback onStop(stop, [wake] {
      const std::uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
    for (;;) {
      pollfd fds[2] = {{static_cast<int>(handle_), POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Fail(Error("poll |0: " + SystemErrorText(errno)));
      }
      // The stop wins over data: a writer that never stops writing must not
      // keep the reader going.
      if (stop.stop_requested()) return std::size_t{0};
      if (fds[0].revents != 0) break;
    }
  }
  // Without an eventfd (none to spare) the read blocks as a plain one does.
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buf, cap);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return Fail(Error("read |0: " + SystemErrorText(errno)));
  }
}

}  // namespace zarn::platform

#pragma once
// A program run as a child of the test, with its own working folder and extra
// environment; its standard output and error go to files. Linux only.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kit.hpp"

extern char** environ;

namespace zarn::testing {

struct ProcOptions {
  std::filesystem::path cwd;               // empty: the test's own
  std::filesystem::path outDir;            // receives "stdout" and "stderr"; empty: a sandbox of its own
  std::map<std::string, std::string> env;  // set in (or replacing) the test's environment
  // Standard input is a pipe the Proc holds and closes when it goes (a helper
  // that ends at end of input then ends with the test, even one that crashes);
  // otherwise /dev/null.
  bool holdStdin = false;
};

// Killed on destruction if still running. The child starts with no blocked
// signals and the default action for SIGTERM, SIGINT and SIGPIPE, whatever the
// test program set for itself.
class Proc {
 public:
  Proc(const std::string& program, const std::vector<std::string>& args, ProcOptions options = {}) {
    if (options.outDir.empty()) {
      own_ = std::make_unique<Sandbox>("proc");
      options.outDir = own_->Path();
    }
    out_ = options.outDir / "stdout";
    err_ = options.outDir / "stderr";
    std::filesystem::create_directories(options.outDir);
    std::vector<std::string> envStrings;
    for (char** e = environ; e && *e; ++e) {
      std::string entry = *e;
      if (!options.env.count(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
    }
    for (const auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, argv{const_cast<char*>(program.c_str())};
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int in[2] = {-1, -1};
    if (options.holdStdin && ::pipe2(in, O_CLOEXEC) != 0) return;
    const std::string cwd = options.cwd.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig : {SIGTERM, SIGINT, SIGPIPE}) ::signal(sig, SIG_DFL);
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int n = in[0] >= 0 ? in[0] : ::open("/dev/null", O_RDONLY);
      if (o < 0 || e < 0 || n < 0 || ::dup2(n, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 ||
          (!cwd.empty() && ::chdir(cwd.c_str()) != 0))
        ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (in[0] >= 0) ::close(in[0]);
    stdin_ = in[1];
  }
  ~Proc() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0 && !code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  bool Started() const { return pid_ > 0; }
  // The exit code (128 + signal when killed), or nullopt while it still runs at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    WaitUntil(
        [&] {
          int status = 0;
          if (!code_ && pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_)
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return code_.has_value();
        },
        limit);
    return code_;
  }
  bool Running() { return pid_ > 0 && !Wait(std::chrono::milliseconds(0)); }
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return WaitUntil([&] { return Stdout().find(text) != std::string::npos || !Running(); }, limit) &&
           Stdout().find(text) != std::string::npos;
  }
  // The first line of standard output once it is complete (a helper printing
  // its port, say); nullopt when none came by the deadline.
  std::optional<std::string> FirstLine(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<std::string> line;
    WaitUntil(
        [&] {
          const std::string out = Stdout();
          const auto end = out.find('\n');
          if (end != std::string::npos) line = out.substr(0, end);
          return line.has_value() || !Running();
        },
        limit);
    return line;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }
  std::string Stdout() const { return readAll(out_); }
  std::string Stderr() const { return readAll(err_); }

 private:
  static std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::unique_ptr<Sandbox> own_;
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> code_;
};

}  // namespace zarn::testing

#pragma once
// Child processes for programs we drive (frpc): an explicit argument list and
// environment, the null device as standard input, standard output and standard
// error each through a pipe of their own, and a child that never outlives us.
//
// POSIX: the child leads its own process group, so terminate and kill reach
// whatever it started; it asks the kernel to kill it when we die. Windows: the
// child runs in a job object that is closed, and so ended, when we die.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace zarn::platform {

// The read end of a child's output pipe. Movable; closes on destruction.
class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(std::intptr_t handle) : handle_(handle) {}
  ~PipeReader();
  PipeReader(PipeReader&& o) noexcept;
  PipeReader& operator=(PipeReader&& o) noexcept;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Reads what is available, blocking until something is: the byte count, 0 at the
  // end of the stream (every writer gone), or an error. A stop request ends the
  // wait on POSIX with 0, as if the stream had ended, also while a process that
  // left the child's process group still holds the write end. On Windows nothing
  // can leave the child's job, so ending the job ends every writer; the token is
  // not looked at there.
  Result<std::size_t> Read(char* buf, std::size_t cap, std::stop_token stop = {});
  bool IsOpen() const;
  void Close();

 private:
  std::intptr_t handle_ = -1;
  std::intptr_t wake_ = -1;  // POSIX: an eventfd made on the first stoppable read, woken by the stop
};

struct ProcessSpec {
  // A path, or a bare name looked up on the executable search path.
  std::string program;
  // Arguments after the program name.
  std::vector<std::string> args;
  // name=value entries, passed as they are.
  std::vector<std::string> env;
};

class ChildProcess {
 public:
  // Starts the program. Errors read like Go's os/exec ones:
  //   exec: "frpc": executable file not found in $PATH
  //   fork/exec /opt/frpc: no such file or directory
  static Result<std::unique_ptr<ChildProcess>> Start(const ProcessSpec& command);

  // A child that was never waited for is killed and reaped here.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::int64_t Pid() const { return pid_; }
  // The pipes, for the caller to take (std::move) once.
  PipeReader& Stdout() { return stdout_; }
  PipeReader& Stderr() { return stderr_; }

  // Asks the child to end: SIGTERM to its process group; on Windows a forced end
  // with exit code 1 of its job (the child and whatever it started). Failures
  // (already gone) are ignored.
  void Terminate();
  // Forced end: SIGKILL to the process group; on Windows the same as Terminate.
  void Kill();

  // Blocks until the child has ended. Success for exit code 0; otherwise the error
  // "exit status N" or, for a POSIX child ended by a signal, "signal: killed" and the
  // like. Call once, from one thread; Terminate and Kill may run meanwhile.
  Status Wait();

 private:
  ChildProcess() = default;
  struct Native;
  std::unique_ptr<Native> native_;
  std::int64_t pid_ = 0;
  PipeReader stdout_;
  PipeReader stderr_;
};

// "exit status N"; codes of 65,536 and more in hexadecimal ("exit status 0xc0000005").
inline std::string ExitCodeText(std::uint64_t code) {
  if (code < 65536) return "exit status " + std::to_string(code);
  std::string hex;
  for (auto v = code; v != 0; v >>= 4) hex.insert(hex.begin(), "0123456789abcdef"[v & 15]);
  return "exit status 0x" + hex;
}

// The program's own environment, name=value entries in order.
std::vector<std::string> Environment();

// Where a program is found. A bare name is looked up in the folders of the
// search path (PATH; a match through a relative entry is refused); a name with
// a folder separator is checked as it stands. A match must be a file, not a
// folder, with an execute permission bit on POSIX (on Windows: with one of the
// PATHEXT extensions). Error: exec: "<name>": executable file not found in $PATH
Result<std::string> LookPath(const std::string& name);

// LookPath, and on Windows, for a bare name the search path lacks, the folder
// of the running program as well (where frpc.exe is put beside zarn-client.exe).
// POSIX: LookPath alone. The error is LookPath's.
Result<std::string> LookPathOrBesideProgram(const std::string& name);

}  // namespace zarn::platform

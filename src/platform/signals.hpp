#pragma once
// Console termination signals: interrupt (Ctrl+C) and termination (SIGTERM;
// on Windows also the console window closing, log-off and shut-down).

#include <memory>
#include <stop_token>

#include "core/error.hpp"

namespace zarn::platform {

// Ignores SIGPIPE so that a closed standard output or socket cannot end the
// process. Call first thing in main. Nothing to do on Windows.
void IgnoreBrokenPipe();

// Blocks SIGINT and SIGTERM so that every thread started afterwards inherits
// the mask and only a SignalWatch receives them. Call it just before the first
// thread starts, not earlier: until then an interrupt ends the program as
// usual (during start-up or "extract", say). Child processes inherit the
// mask: a spawner must reset it for its children. Nothing to do on Windows.
void BlockTerminationSignals();

// While it exists, the first interrupt or termination signal requests stop on
// the given source; further signals are absorbed. Destroying it stops and joins
// its waiting thread.
class SignalWatch {
 public:
  // Starts watching. Fails when the watch cannot be set up (its thread cannot
  // be started); then no signal is watched.
  static Result<std::unique_ptr<SignalWatch>> Start(std::stop_source stop);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  struct Impl;

 private:
  SignalWatch();
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::platform

#pragma once
// Running under a service manager. The host logic is written once against a
// small dispatcher interface (status records out, control requests in); the
// Windows file connects it to the service control manager.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>

#include "core/error.hpp"

namespace zarn::service {

// The run function: runs until the token asks it to stop, or ends by itself.
using RunFunction = std::function<Status(std::stop_token)>;

// Values of the Windows service API.
enum State : std::uint32_t { kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4 };
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;

// How long a stop request waits for the run to end before stopped is reported anyway.
inline constexpr std::chrono::milliseconds kStopWait{10000};

struct ServiceStatus {
  std::uint32_t state = 0;
  std::uint32_t acceptedControls = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
  std::uint32_t processId = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

struct ControlRequest {
  std::uint32_t code = 0;
  std::uint32_t eventType = 0;
  void* eventData = nullptr;
  ServiceStatus currentStatus;  // the status reported last
};

// Where Execute sends its status records.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual void SetStatus(const ServiceStatus& status) = 0;
};

struct ExecuteResult {
  std::uint32_t exitCode = 0;  // a Win32 exit code: 0, or 1 when the run failed by itself
};

// The service handler: runs the run function for one service life.
class Handler {
 public:
  explicit Handler(RunFunction run, std::chrono::milliseconds stopWait = kStopWait);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  ~Handler();

  // Forwards a control request; called by the dispatcher, from any thread.
  void Control(const ControlRequest& request);

  // One service life, called once by the dispatcher: start pending, running
  // (accepting stop and shut-down), then a return when the run ends by itself
  // (exit code 1 when it failed), or stop pending and a return after a stop or
  // shut-down request (exit code 0), the run being given stopWait to end.
  // Execute never sends stopped: that record is the dispatcher's, sent once
  // (FinalStatus) after Execute has returned, because the manager allows one
  // stopped record per service life and may end the process right after it.
  ExecuteResult Execute(std::span<const std::string> args, StatusSink& status);

  // Whether the run function has returned.
  bool RunDone() const;
  // Whether the run function has started and not yet returned.
  bool RunGoing() const;

 private:
  RunFunction run_;
  std::chrono::milliseconds stopWait_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ControlRequest> requests_;
  bool started_ = false;          // the run's thread has been started
  std::optional<Status> result_;  // the one-slot result of the run
  std::stop_source cancel_;       // ends the run context
  std::jthread task_;             // last: stops and joins before the state above goes
};

// The one stopped record that ends a service life, carrying Execute's exit code.
ServiceStatus FinalStatus(const ExecuteResult& result);

// One row of a process list, as a process snapshot gives it.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parentPid = 0;
  std::string exeName;  // the image's file name, without its folder
};

// Whether the process `self` was started by the service manager: its parent,
// still in the list, is "services.exe" (letter case ignored). A list is all
// this needs, so it works for any account the service runs as.
bool ParentIsServiceManager(std::span<const ProcessEntry> processes, std::uint32_t self);

// The platform's side: whether the process was started by the service
// manager, and the dispatcher that connects a handler to it.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual Result<bool> IsService() = 0;
  // Connects to the manager, calls handler.Execute, forwards control requests
  // and status records, reports FinalStatus of Execute's result as the last
  // record and returns.
  virtual Status Dispatch(const std::string& name, Handler& handler) = 0;
};

// This system's dispatcher (on systems without a service manager, IsService is false).
Dispatcher& SystemDispatcher();

struct ServiceRun {
  bool isService = false;  // the whole service life has run; the process should end
  Status status;           // the dispatcher's failure
  // The service life's handler. Its run may outlast the stop wait, and then
  // still uses what the caller lent it: destroying this waits for the run to
  // end, so the caller keeps it until then, or ends the process instead.
  std::unique_ptr<Handler> handler;

  // Whether nothing of the service life runs any more.
  bool RunDone() const { return !handler || !handler->RunGoing(); }
};

// When the process was started by the service manager, runs the whole service
// life and returns isService = true; otherwise returns at once.
ServiceRun RunIfService(const std::string& name, RunFunction run);
ServiceRun RunIfService(const std::string& name, RunFunction run, Dispatcher& dispatcher,
                        std::chrono::milliseconds stopWait = kStopWait);

}  // namespace zarn::service

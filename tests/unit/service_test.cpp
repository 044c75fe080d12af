#include "service/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zarn::service {
namespace {

using namespace std::chrono_literals;

// A fake service manager: records every status and can wait for one.
class RecordingSink final : public StatusSink {
 public:
  void SetStatus(const ServiceStatus& s) override {
    {
      std::lock_guard lk(mu_);
      statuses_.push_back(s);
    }
    cv_.notify_all();
  }
  bool WaitForState(std::uint32_t state, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      for (const auto& s : statuses_) {
        if (s.state == state) return true;
      }
      return false;
    });
  }
  std::vector<ServiceStatus> Statuses() {
    std::lock_guard lk(mu_);
    return statuses_;
  }
  ServiceStatus Last() {
    std::lock_guard lk(mu_);
    return statuses_.empty() ? ServiceStatus{} : statuses_.back();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceStatus> statuses_;
};

ServiceStatus st(std::uint32_t state, std::uint32_t accepted = 0) {
  ServiceStatus s;
  s.state = state;
  s.acceptedControls = accepted;
  return s;
}

const ServiceStatus kStartPendingStatus = st(kStartPending);
const ServiceStatus kRunningStatus = st(kRunning, 5);
const ServiceStatus kStopPendingStatus = st(kStopPending);

// What the manager believes the current status is, with a mark so that an
// answer built afresh can be told from the request's own record.
ServiceStatus markedCurrent() {
  ServiceStatus s = kRunningStatus;
  s.checkPoint = 42;
  return s;
}

enum class RunKind { HonoursStop, FailsOnStop, EndsOk, EndsWithError, IgnoresStop };

// A run function of the given kind. An IgnoresStop run keeps going until release is set.
struct RunProbe {
  std::atomic<bool> sawStop{false};
  std::mutex mu;
  std::condition_variable_any cv;
  bool release = false;

  RunFunction Make(RunKind kind) {
    return [this, kind](std::stop_token token) -> Status {
      switch (kind) {
        case RunKind::EndsOk:
          return {};
        case RunKind::EndsWithError:
          return Fail("listen tcp 127.0.0.1:7400: bind: address already in use");
        case RunKind::IgnoresStop: {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return release; });
          sawStop = token.stop_requested();
          return {};
        }
        case RunKind::HonoursStop:
        case RunKind::FailsOnStop: {
          // Timed waits, as the program's own waits are: under Wine a wake-up
          // of a stop-token wait on MinGW's runtime is now and then lost.
          std::unique_lock lk(mu);
          while (!token.stop_requested())
            cv.wait_for(lk, token, std::chrono::milliseconds(50), [] { return false; });
          sawStop = token.stop_requested();
          if (kind == RunKind::FailsOnStop) return Fail("stopped badly");
          return {};
        }
      }
      return {};
    };
  }
  void Release() {
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
  }
};

TEST(ServiceHandlerConcurrency, StateSequences) {
  struct Case {
    const char* name;
    RunKind run;
    std::vector<std::uint32_t> controls;  // sent once the service reports running
    // Every record Execute sends. Stopped is never one of them: the manager
    // takes one stopped record per service life, and the dispatcher sends it.
    std::vector<ServiceStatus> want;
    std::uint32_t exitCode;
    bool runStopped;  // whether the run context must have ended
  };
  const std::uint32_t kParamChange = 6;
  const Case cases[] = {
      {"stop",
       RunKind::HonoursStop,
       {kControlStop},
       {kStartPendingStatus, kRunningStatus, kStopPendingStatus},
       0,
       true},
      {"shut-down is handled like stop",
       RunKind::HonoursStop,
       {kControlShutdown},
       {kStartPendingStatus, kRunningStatus, kStopPendingStatus},
       0,
       true},
      {"interrogate answers the current status",
       RunKind::HonoursStop,
       {kControlInterrogate, kControlStop},
       {kStartPendingStatus, kRunningStatus, markedCurrent(), kStopPendingStatus},
       0,
       true},
      {"pause, continue and others are ignored",
       RunKind::HonoursStop,
       {kControlPause, kControlContinue, kParamChange, 0, 200, kControlStop},
       {kStartPendingStatus, kRunningStatus, kStopPendingStatus},
       0,
       true},
      {"a run failing after stop still stops with 0",
       RunKind::FailsOnStop,
       {kControlStop},
       {kStartPendingStatus, kRunningStatus, kStopPendingStatus},
       0,
       true},
      {"run ends by itself", RunKind::EndsOk, {}, {kStartPendingStatus, kRunningStatus}, 0, false},
      {"run fails by itself", RunKind::EndsWithError, {}, {kStartPendingStatus, kRunningStatus}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunProbe probe;
    Handler handler(probe.Make(c.run), 5s);
    RecordingSink sink;
    std::optional<ExecuteResult> result;
    std::jthread service([&] { result = handler.Execute({}, sink); });
    ASSERT_TRUE(sink.WaitForState(kRunning));
    for (auto code : c.controls) {
      ControlRequest req;
      req.code = code;
      req.currentStatus = markedCurrent();
      handler.Control(req);
    }
    service.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitCode, c.exitCode);
    EXPECT_EQ(sink.Statuses(), c.want);
    EXPECT_TRUE(handler.RunDone());
    EXPECT_EQ(probe.sawStop.load(), c.runStopped);
  }
}

TEST(ServiceHandlerConcurrency, RunStillBusyAfterTheStopWaitIsReportedStopped) {
  RunProbe probe;
  std::optional<ExecuteResult> result;
  {
    Handler handler(probe.Make(RunKind::IgnoresStop), 50ms);
    RecordingSink sink;
    std::jthread service([&] { result = handler.Execute({}, sink); });
    ASSERT_TRUE(sink.WaitForState(kRunning));
    handler.Control(ControlRequest{kControlStop, 0, nullptr, {}});
    // Execute returns although the run has not ended.
    service.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitCode, 0u);
    EXPECT_EQ(sink.Statuses(),
              (std::vector<ServiceStatus>{kStartPendingStatus, kRunningStatus, kStopPendingStatus}));
    EXPECT_FALSE(handler.RunDone());
    probe.Release();
  }
  // The handler's end waited for the run, which had been asked to stop.
  EXPECT_TRUE(probe.sawStop.load());
}

// A fake platform: answers the service test and plays the manager's part.
class FakeDispatcher final : public Dispatcher {
 public:
  Result<bool> isService = false;
  Status dispatchResult;
  bool connects = true;  // false: fails before the service life starts, as when the manager is not there
  int dispatched = 0;
  std::string name;
  std::vector<ServiceStatus> statuses;

  Result<bool> IsService() override { return isService; }
  Status Dispatch(const std::string& n, Handler& handler) override {
    ++dispatched;
    name = n;
    if (!connects) return dispatchResult;
    RecordingSink sink;
    std::jthread manager([&] {
      if (sink.WaitForState(kRunning)) handler.Control(ControlRequest{kControlStop, 0, nullptr, sink.Last()});
    });
    const ExecuteResult result = handler.Execute({}, sink);
    manager.join();
    sink.SetStatus(FinalStatus(result));
    statuses = sink.Statuses();
    return dispatchResult;
  }
};

TEST(RunIfService, ConsoleStartsReturnAtOnce) {
  for (auto answer :
       {Result<bool>(false), Result<bool>(std::unexpected(Error("OpenProcess: access denied")))}) {
    FakeDispatcher d;
    d.isService = answer;
    bool ran = false;
    ServiceRun r = RunIfService(
        "zarn-client",
        [&](std::stop_token) -> Status {
          ran = true;
          return {};
        },
        d);
    EXPECT_FALSE(r.isService);
    EXPECT_TRUE(r.status);
    EXPECT_EQ(d.dispatched, 0);
    EXPECT_FALSE(ran);
  }
#ifndef _WIN32
  // Without a dispatcher named, the system's own is used; there is none here
  // (systemd runs the program as a console program), so this is a console start.
  bool ran = false;
  ServiceRun r = RunIfService("zarn-client", [&](std::stop_token) -> Status {
    ran = true;
    return {};
  });
  EXPECT_FALSE(r.isService);
  EXPECT_TRUE(r.status);
  EXPECT_FALSE(ran);
#endif
}

TEST(RunIfService, ServiceRunsTheWholeLifeAndPassesTheDispatcherError) {
  for (bool dispatchFails : {false, true}) {
    SCOPED_TRACE(dispatchFails ? "dispatcher fails" : "dispatcher succeeds");
    FakeDispatcher d;
    d.isService = true;
    if (dispatchFails)
      d.dispatchResult = Fail("StartServiceCtrlDispatcher: the service process could not connect");
    std::atomic<bool> stopped{false};
    ServiceRun r = RunIfService(
        "zarn-client",
        [&](std::stop_token token) -> Status {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lk(mu);
          cv.wait(lk, token, [] { return false; });
          stopped = true;
          return {};
        },
        d, 5s);
    EXPECT_TRUE(r.isService);
    EXPECT_EQ(d.dispatched, 1);
    EXPECT_EQ(d.name, "zarn-client");
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(d.statuses.back(), st(kStopped));
    if (dispatchFails) {
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().Message(),
                "StartServiceCtrlDispatcher: the service process could not connect");
    } else {
      EXPECT_TRUE(r.status);
    }
  }
}

// A run that outlasts the stop wait still uses what the caller lent it: the
// result keeps its handler, and letting the result go waits for the run.
TEST(RunIfService, ARunThatOutlastsTheStopWaitIsKeptUntilItEnds) {
  FakeDispatcher d;
  d.isService = true;
  RunProbe probe;
  std::atomic<bool> ended{false};
  RunFunction ignoresStop = probe.Make(RunKind::IgnoresStop);
  ServiceRun r = RunIfService(
      "zarn-client",
      [&](std::stop_token token) -> Status {
        Status s = ignoresStop(token);
        ended = true;
        return s;
      },
      d, 50ms);
  EXPECT_TRUE(r.isService);
  EXPECT_EQ(d.statuses.back(), st(kStopped));
  EXPECT_FALSE(r.RunDone());
  ASSERT_NE(r.handler, nullptr);

  probe.Release();
  r.handler.reset();
  EXPECT_TRUE(ended.load()) << "the handler went while its run was still going";
  EXPECT_TRUE(probe.sawStop.load());
  EXPECT_TRUE(r.RunDone());

  // A dispatcher that fails before the service life starts leaves no run behind.
  FakeDispatcher unconnected;
  unconnected.isService = true;
  unconnected.connects = false;
  unconnected.dispatchResult = Fail("StartServiceCtrlDispatcher: the service process could not connect");
  ServiceRun failed = RunIfService("zarn-client", probe.Make(RunKind::EndsOk), unconnected, 50ms);
  EXPECT_TRUE(failed.isService);
  EXPECT_FALSE(failed.status);
  EXPECT_TRUE(failed.RunDone());
}

TEST(FinalStatus, OneStoppedRecordCarriesTheExitCode) {
  for (std::uint32_t code : {0u, 1u}) {
    ServiceStatus want = st(kStopped);
    want.win32ExitCode = code;
    EXPECT_EQ(FinalStatus({code}), want);
  }
}

TEST(ParentIsServiceManager, DecidedFromTheProcessList) {
  const std::uint32_t self = 500;
  struct Case {
    const char* name;
    std::vector<ProcessEntry> processes;
    bool want;
  } cases[] = {
      {"parent services.exe",
       {{4, 0, "System"}, {600, 4, "services.exe"}, {self, 600, "zarn-client.exe"}},
       true},
      {"letter case ignored", {{600, 4, "SERVICES.EXE"}, {self, 600, "zarn-client.exe"}}, true},
      {"console parent",
       {{600, 4, "services.exe"}, {700, 1, "cmd.exe"}, {self, 700, "zarn-client.exe"}},
       false},
      {"a name that only ends like it", {{600, 4, "myservices.exe"}, {self, 600, "zarn-client.exe"}}, false},
      {"the process itself is named so", {{600, 4, "explorer.exe"}, {self, 600, "services.exe"}}, false},
      {"parent gone", {{self, 600, "zarn-client.exe"}}, false},
      {"parent pid 0", {{0, 0, "services.exe"}, {self, 0, "zarn-client.exe"}}, false},
      {"self missing", {{600, 4, "services.exe"}, {501, 600, "zarn-client.exe"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParentIsServiceManager(c.processes, self), c.want);
  }
}

}  // namespace
}  // namespace zarn::service

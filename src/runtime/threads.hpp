#pragma once
// Threads of our own. Starting one gives an error value when the system has no
// thread to give (instead of std::terminate), and an exception that escapes a
// thread's body is logged as ERROR and ends the run that is being watched
// (instead of ending the process without a word, frpc still running).

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

namespace zarn::threads {

namespace detail {
// Logs the failure (ERROR "线程异常结束", thread and err) and hands it to the run watch.
void reportFailure(const std::string& name, std::exception_ptr e) noexcept;
bool consumeInjectedStartFailure(const std::string& name);
bool consumeInjectedThrow(const std::string& name);
}  // namespace detail

// Runs body; an exception that escapes it is logged and reported to the run
// watch, never rethrown.
template <class F>
void Guarded(const std::string& name, F&& body) noexcept {
  try {
    if (detail::consumeInjectedThrow(name)) throw std::runtime_error("injected failure");
    std::forward<F>(body)();
  } catch (...) {
    detail::reportFailure(name, std::current_exception());
  }
}

// Starts a thread that runs body (given the thread's stop token when it takes
// one) under Guarded. When the thread cannot be created, body never runs and
// the error is "创建线程失败: <reason>".
template <class F>
Result<std::jthread> Start(std::string name, F&& body) {
  if (detail::consumeInjectedStartFailure(name))
    return Fail("创建线程失败: Resource temporarily unavailable");
  try {
    if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
      return std::jthread([name, body = std::forward<F>(body)](std::stop_token stop) mutable {
        Guarded(name, [&] { body(stop); });
      });
    } else {
      return std::jthread([name, body = std::forward<F>(body)]() mutable { Guarded(name, [&] { body(); }); });
    }
  } catch (const std::exception& e) {
    return Fail(std::string("创建线程失败: ") + e.what());
  }
}

// The run's watch: while it exists, the first thread whose body fails requests
// stop on the given source, and Failure() tells what failed. One at a time.
class RunWatch {
 public:
  explicit RunWatch(std::stop_source run);
  ~RunWatch();
  RunWatch(const RunWatch&) = delete;
  RunWatch& operator=(const RunWatch&) = delete;

  // "线程 <name> 异常结束: <text>" of the first failure, if any.
  std::optional<Error> Failure() const;

  struct State;  // shared with the failure reports

 private:
  std::shared_ptr<State> state_;
};

// Fault injection for tests: the next thread started under this name fails to
// start, or its body throws before it runs.
namespace testing {
void FailNextStart(const std::string& name);
void ThrowInNextBody(const std::string& name);
}  // namespace testing

}  // namespace zarn::threads

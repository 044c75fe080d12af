#include "runtime/threads.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "runtime/log.hpp"

namespace zarn::threads {

struct RunWatch::State {
  std::stop_source run;
  std::optional<Error> failure;
};

namespace {

struct Registry {
  std::mutex mu;
  std::shared_ptr<RunWatch::State> watch;  // the run being watched, if any
  std::vector<std::string> failStarts;     // injected by tests
  std::vector<std::string> throws;
};

Registry& registry() {
  static Registry r;
  return r;
}

bool consume(std::vector<std::string>& names, const std::string& name) {
  auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return false;
  names.erase(it);
  return true;
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

namespace detail {

void reportFailure(const std::string& name, std::exception_ptr e) noexcept {
  try {
    const std::string text = describe(e);
    log::Error("线程异常结束", {{"thread", name}, {"err", text}});
    std::shared_ptr<RunWatch::State> watch;
    {
      auto& r = registry();
      std::lock_guard lock(r.mu);
      watch = r.watch;
      if (watch && !watch->failure) watch->failure = Error("线程 " + name + " 异常结束: " + text);
    }
    if (watch) watch->run.request_stop();
  } catch (...) {
    // Out of memory while reporting: nothing more can be said; the thread still ends.
  }
}

bool consumeInjectedStartFailure(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return !r.failStarts.empty() && consume(r.failStarts, name);
}

bool consumeInjectedThrow(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return !r.throws.empty() && consume(r.throws, name);
}

}  // namespace detail

RunWatch::RunWatch(std::stop_source run) : state_(std::make_shared<State>()) {
  state_->run = std::move(run);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.watch = state_;
}

RunWatch::~RunWatch() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.watch == state_) r.watch.reset();
}

std::optional<Error> RunWatch::Failure() const {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return state_->failure;
}

namespace testing {

void FailNextStart(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.failStarts.push_back(name);
}

void ThrowInNextBody(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.throws.push_back(name);
}

}  // namespace testing

}  // namespace zarn::threads

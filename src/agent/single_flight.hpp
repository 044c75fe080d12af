#pragma once
// One slow call shared by everyone who asks while it is under way, its answer
// reused for a while, and no asker held past a bound.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "runtime/threads.hpp"

namespace zarn::agent {

// The call runs on a thread of its own (named threadName) and returns its
// answer, or null for a failure. Get() shares the call under way, or starts
// one; its answer serves later Get()s for `reuse`. A failed call is shared by
// those who waited for it only. An asker waits at most `wait` after the call
// began; past that (or after a failure) it gets the last answer, marked with
// the time it came, or null when there is none.
//
// Threads: any number of askers, and the call's thread, which takes the lock
// only to record its answer. The lock is held for short reads and updates
// only, and while an asker waits on the condition variable; never across the
// call itself.
template <class T>
class SingleFlight {
 public:
  using Clock = std::chrono::system_clock;
  using Call = std::function<std::shared_ptr<const T>(std::stop_token)>;

  struct Got {
    std::shared_ptr<const T> value;  // null: none to give
    Clock::time_point asOf{};        // set when value is the last known answer, not a current one
  };

  SingleFlight(Call call, std::chrono::milliseconds reuse, std::chrono::milliseconds wait,
               std::string threadName)
      : call_(std::move(call)), reuse_(reuse), wait_(wait), threadName_(std::move(threadName)) {}
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  Got Get() {
    std::unique_lock lock(mu_);
    Got out;
    if (freshLocked()) {
      out.value = value_;
      return out;
    }
    if (!asking_) startLocked();
    const auto done = done_;
    const bool answered = !asking_ || cv_.wait_until(lock, askedAt_ + wait_, [&] { return done_ != done; });
    out.value = value_;
    if (value_ && (!answered || lastFailed_)) out.asOf = valueWall_;
    return out;
  }

  // The answer while its reuse holds, without asking; null otherwise.
  std::shared_ptr<const T> Fresh() {
    std::lock_guard lock(mu_);
    return freshLocked() ? value_ : nullptr;
  }

  // Forgets the answer, and the one under way: what it brings is not kept.
  void Drop() {
    std::lock_guard lock(mu_);
    ++gen_;
    value_.reset();
    lastFailed_ = false;
  }

  // How many calls have finished (for tests).
  std::uint64_t Calls() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  bool freshLocked() const {
    return value_ && !lastFailed_ && std::chrono::steady_clock::now() - valueAt_ < reuse_;
  }

  void startLocked() {
    // The previous call has finished (it cleared asking_ under this lock, its
    // last use of it): joining it waits for nothing but its return.
    if (thread_.joinable()) thread_.join();
    asking_ = true;
    askedAt_ = std::chrono::steady_clock::now();
    const auto gen = gen_;
    auto started = threads::Start(threadName_, [this, gen](std::stop_token stop) {
      // Also when the call throws: no asker waits for a call that never ends.
      struct Finish {
        SingleFlight& flight;
        std::uint64_t gen;
        std::shared_ptr<const T> value;
        ~Finish() { flight.finish(gen, std::move(value)); }
      } end{*this, gen, nullptr};
      end.value = call_(stop);
    });
    if (started) {
      thread_ = std::move(*started);
    } else {
      // A call that cannot start counts as a failed call.
      asking_ = false;
      ++done_;
      lastFailed_ = true;
    }
  }

  void finish(std::uint64_t gen, std::shared_ptr<const T> value) {
    std::lock_guard lock(mu_);
    asking_ = false;
    ++done_;
    if (gen == gen_) {
      lastFailed_ = !value;
      if (value) {
        value_ = std::move(value);
        valueAt_ = std::chrono::steady_clock::now();
        valueWall_ = Clock::now();
      }
    }
    cv_.notify_all();
  }

  const Call call_;
  const std::chrono::milliseconds reuse_, wait_;
  const std::string threadName_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool asking_ = false;
  std::chrono::steady_clock::time_point askedAt_{};  // when the outstanding call began
  std::uint64_t gen_ = 0;                            // bumped by Drop
  std::uint64_t done_ = 0;                           // calls finished
  std::shared_ptr<const T> value_;                   // the last answer since the last Drop
  std::chrono::steady_clock::time_point valueAt_{};
  Clock::time_point valueWall_{};
  bool lastFailed_ = false;  // the last call finished since the last Drop failed

  // The call under way, if any (the last one's, finished, otherwise); started
  // and joined under mu_ only once the call has finished. Last: it stops and
  // joins before the members it uses go.
  std::jthread thread_;
};

}  // namespace zarn::agent

#pragma once
// The panel's threads for calls into the agent: a fixed number per kind of
// call, started as work arrives, running jobs in order. A pile of waiting
// requests makes no threads.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "panel/app.hpp"

namespace zarn::panel {

// Marks the calling thread as the panel's thread of that place, for
// CurrentPlace (the I/O threads mark themselves; CallPool marks its own).
void MarkCurrentPlace(Place place);

class CallPool {
 public:
  // Its threads are named "<name>" for threads::Start and marked as place.
  CallPool(std::string name, Place place, int size);
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Queues job. An error when no thread is there to run it (not even the
  // first could be started); the job is then dropped. An exception out of a
  // job is logged and costs only that job.
  Status Post(std::function<void()> job);

  // Runs what is queued, then ends the threads. Jobs posted later are
  // refused.
  void Close();

 private:
  void work();

  const std::string name_;
  const Place place_;
  const int size_;
  // Guards jobs_, idle_, closing_ and threads_; never held while a job runs.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int idle_ = 0;
  bool closing_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace zarn::panel

#include "panel/call_pool.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "panel/exception_text.hpp"
#include "runtime/log.hpp"
#include "runtime/threads.hpp"

namespace zarn::panel {

namespace {

thread_local std::optional<Place> tCurrentPlace;

}  // namespace

std::optional<Place> CurrentPlace() {
  return tCurrentPlace;
}

void MarkCurrentPlace(Place place) {
  tCurrentPlace = place;
}

CallPool::CallPool(std::string name, Place place, int size)
    : name_(std::move(name)), place_(place), size_(size) {}

CallPool::~CallPool() {
  Close();
}

Status CallPool::Post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (closing_) return Fail("面板正在关闭");
  if (idle_ == 0 && static_cast<int>(threads_.size()) < size_) {
    auto t = threads::Start(name_, [this] { work(); });
    // Without a new thread the job waits for one that runs already.
    if (t) {
      threads_.push_back(std::move(*t));
    } else if (threads_.empty()) {
      return Fail(t.error());
    }
  }
  jobs_.push_back(std::move(job));
  cv_.notify_one();
  return {};
}

void CallPool::Close() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  threads.clear();  // joins: each thread ends once the queue is empty
}

void CallPool::work() {
  MarkCurrentPlace(place_);
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      log::Error("面板请求处理失败", {{"err", ExceptionText(std::current_exception())}});
    }
    job = nullptr;  // what the job holds goes before the next one is taken
    lock.lock();
  }
}

}  // namespace zarn::panel

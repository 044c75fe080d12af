#pragma once
// A text read anew for callers that need it fresh, shared among callers that
// ask at the same time: each Get returns the result of a read that began after
// the call, so it shows everything that existed when the caller asked. Used
// for the kernel's TCP tables, which take milliseconds to produce with many
// sockets: a burst of new connections costs a few reads, not one each.
//
// Threads: any; one mutex, held only for the bookkeeping (the read runs
// without it). Callers wait while another caller reads.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zarn::platform {

class FreshRead {
 public:
  using Text = std::optional<std::string>;
  explicit FreshRead(std::function<Text()> read) : read_(std::move(read)) {}

  std::shared_ptr<const Text> Get() {
    std::unique_lock lock(mu_);
    // A read under way began before this call and does not count.
    const std::uint64_t need = started_ + 1;
    while (finished_ < need) {
      if (reading_) {
        cv_.wait(lock);
        continue;
      }
      reading_ = true;
      const std::uint64_t round = ++started_;
      lock.unlock();
      std::shared_ptr<const Text> text;
      try {
        text = std::make_shared<const Text>(read_());
      } catch (...) {
        text = std::make_shared<const Text>();
      }
      lock.lock();
      last_ = std::move(text);
      finished_ = round;
      reading_ = false;
      cv_.notify_all();
    }
    return last_;
  }

 private:
  const std::function<Text()> read_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t started_ = 0, finished_ = 0;
  bool reading_ = false;
  std::shared_ptr<const Text> last_;
};

}  // namespace zarn::platform

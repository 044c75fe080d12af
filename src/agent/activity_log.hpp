#pragma once
// The activity log the panel shows: the latest entries, each "HH:MM:SS text",
// passwords in URLs hidden and every text cut to the text limit.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace zarn::agent {

class ActivityLog {
 public:
  static constexpr std::size_t kMaxEntries = 200;

  void Add(const std::string& message);
  // Oldest first.
  std::vector<std::string> Entries() const;

 private:
  // Its own lock, a leaf: the time is read under it, so that entries added at
  // the same moment by different threads stay in time order.
  mutable std::mutex mu_;
  std::deque<std::string> entries_;
};

}  // namespace zarn::agent

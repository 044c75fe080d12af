/*
 * Writers append stamped lines to a bounded queue and readers get a copy, both under one mutex.
 */
#include "agent/activity_log.hpp"

#include <chrono>

#include "core/url.hpp"
#include "core/utf8.hpp"
#include "platform/local_time.hpp"

namespace zarn::agent {

void ActivityLog::Add(const std::string& message) {
  // Masked before the cut, so the masking sees whole URLs; done before locking to keep the lock
  // short.
  const std::string text = utf8::Truncate(url::MaskPasswords(message), utf8::kMaxTextBytes);
  std::lock_guard lock(mu_);
  entries_.push_back(
      platform::FormatLocalTime(std::chrono::system_clock::now(), platform::TimeForm::TimeOfDay) + " " +
      text);
  while (entries_.size() > kMaxEntries) entries_.pop_front();
}

std::vector<std::string> ActivityLog::Entries() const {
  std::lock_guard lock(mu_);
  // The copy is complete before the lock is released.
  return {entries_.begin(), entries_.end()};
}

}  // namespace zarn::agent

#pragma once
// What the operator reads beside frpc's own words: the plain reason for frpc's
// known error texts, and when each proxy's status last changed.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/snapshot.hpp"

namespace zarn::agent {

// The plain Chinese reason for one of frpc's (or frps's) error texts that we
// know, or "" for any other text, which is then shown as it is.
std::string PlainReason(std::string_view frpcText);

// The reason a proxy's row leads with: frps's refusal first, then a local
// service that does not accept connections; "" when neither applies or the
// refusal's text is not one we know.
std::string ProxyReason(const ProxyView& v);

// When each proxy's status last changed, as the snapshots saw it. The first
// sight of a proxy counts as a change. Thread-safe: its own lock, held for the
// one pass over the views and never with another lock.
class StatusChanges {
 public:
  // Sets StatusChangedAt of every view from what it saw before, recording the
  // statuses as seen at `seen`. A sight older than one already recorded (a
  // snapshot that was slower than a later one) changes nothing but still fills
  // the views. Proxies not among the views are forgotten.
  void Observe(std::vector<ProxyView>& views, std::chrono::system_clock::time_point seen);

 private:
  struct Entry {
    std::string status;
    std::string since;  // RFC 3339, local time
    std::uint64_t pass = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::chrono::system_clock::time_point latest_{};
  std::uint64_t pass_ = 0;
};

}  // namespace zarn::agent

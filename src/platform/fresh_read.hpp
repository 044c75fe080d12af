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

#include "platform/peer.hpp"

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

// The kernel's two TCP tables (IPv4, IPv6) for one batch of lookups: each
// read at most once, when first needed, by a read that began after the batch
// was formed.
class ProcTables {
 public:
  ProcTables(FreshRead& v4, FreshRead& v6) : v4_(v4), v6_(v6) {}

  // The peer's socket of the connection (local, remote); nullopt when no
  // table has it (or none could be read).
  std::optional<ProcNetTcpEntry> Find(const TcpEndpoint& local, const TcpEndpoint& remote) {
    // A peer of an IPv4 socket reached through a dual-stack listener is in
    // the IPv4 table under its plain address.
    const auto local4 = UnmappedV4(local), remote4 = UnmappedV4(remote);
    if (local4 && remote4) {
      if (const auto& t = text(false); t)
        if (auto e = FindInProcNetTcp(*t, false, *local4, *remote4)) return e;
    }
    const auto& t = text(remote.v6);
    if (!t) return std::nullopt;
    return FindInProcNetTcp(*t, remote.v6, local, remote);
  }

 private:
  const FreshRead::Text& text(bool v6) {
    auto& held = v6 ? held6_ : held4_;
    if (!held) held = (v6 ? v6_ : v4_).Get();
    return *held;
  }
  FreshRead &v4_, &v6_;
  std::shared_ptr<const FreshRead::Text> held4_, held6_;
};

}  // namespace zarn::platform

#include "platform/tcp_probe.hpp"

#include <algorithm>
#include <vector>

#include "platform/tcp_probe_socket.hpp"

namespace zarn::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kStopCheck{50};

struct Attempt {
  std::size_t index = 0;
  probe::Socket socket;
  Clock::time_point deadline;
};

}  // namespace

void ProbeTcp(std::span<const TcpTarget> targets, std::size_t parallel, std::chrono::milliseconds limit,
              std::stop_token stop, const std::function<void(std::size_t, bool)>& done) {
  parallel = std::clamp<std::size_t>(parallel, 1, probe::MaxWatched());
  std::vector<Attempt> open;
  std::vector<probe::Socket::Native> watched;
  std::vector<probe::Ready> ready;
  std::size_t next = 0;
  while (!stop.stop_requested() && (next < targets.size() || !open.empty())) {
    while (open.size() < parallel && next < targets.size() && !stop.stop_requested()) {
      probe::Socket s;
      switch (probe::StartConnect(targets[next], s)) {
        case probe::Attempt::Pending:
          open.push_back({next, std::move(s), Clock::now() + limit});
          break;
        case probe::Attempt::Accepted:
          done(next, true);
          break;
        case probe::Attempt::Failed:
          done(next, false);
          break;
      }
      ++next;
    }
    if (open.empty()) continue;

    // Woken at the nearest deadline, and often enough to see a stop.
    auto wait = kStopCheck;
    const auto now = Clock::now();
    for (const Attempt& a : open) {
      wait = std::min(
          wait, std::chrono::ceil<std::chrono::milliseconds>(std::max(a.deadline - now, Clock::duration{})));
    }
    watched.clear();
    for (const Attempt& a : open) watched.push_back(a.socket.Get());
    if (!probe::WaitForConnects(watched, wait, ready)) {
      // Nothing more can be learnt of these: they count as not accepting.
      for (const Attempt& a : open) done(a.index, false);
      open.clear();
      continue;
    }
    const auto after = Clock::now();
    std::vector<Attempt> still;
    still.reserve(open.size());
    for (std::size_t i = 0; i < open.size(); ++i) {
      Attempt& a = open[i];
      if (ready[i] != probe::Ready::Waiting) {
        a.socket.Reset();
        done(a.index, ready[i] == probe::Ready::Accepted);
      } else if (after >= a.deadline) {
        a.socket.Reset();
        done(a.index, false);
      } else {
        still.push_back(std::move(a));
      }
    }
    open = std::move(still);
  }
}

}  // namespace zarn::platform

// Prints what a round of local service checks costs at a given number of
// proxies: wall time, CPU time of this process, the most descriptors open at
// once beyond those before the round, and resident memory; then what filling
// the snapshot's rows with the results costs. Half of the proxies point at
// loopback listeners served (accept, close) by a child process, so that their
// cost is not counted here; the other half at bound ports that refuse.
//   local_check_bench [proxies...]   (default 1000 10000)

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/local_check.hpp"
#include "agent/proxy_facts.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kListeners = 16;

int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n - 3;  // ".", ".." and the folder's own descriptor
}

long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  }
  return -1;
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int boundSocket(bool listen, std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("bind"), std::exit(1);
  if (listen && ::listen(fd, 4096) != 0) std::perror("listen"), std::exit(1);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// The child: accepts and closes on every listener until its parent ends.
[[noreturn]] void serve(const std::vector<int>& listeners) {
  std::vector<pollfd> fds;
  for (int fd : listeners) fds.push_back({fd, POLLIN, 0});
  for (;;) {
    if (::getppid() == 1) ::_exit(0);
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (auto& p : fds) {
      if (p.revents & POLLIN) {
        int c = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000};
  std::printf("RSS at start %ld kB\n", statusKb("VmRSS:"));

  std::vector<std::uint16_t> up(kListeners), refused(kListeners);
  std::vector<int> listeners, refusers;
  for (int i = 0; i < kListeners; ++i) {
    listeners.push_back(boundSocket(true, up[i]));
    refusers.push_back(boundSocket(false, refused[i]));
  }
  const pid_t child = ::fork();
  if (child == 0) serve(listeners);
  for (int fd : listeners) ::close(fd);

  for (int n : sizes) {
    std::vector<zarn::agent::LocalTarget> targets;
    for (int i = 0; i < n; ++i) {
      const std::uint16_t port = i % 2 ? refused[i % kListeners] : up[i % kListeners];
      targets.push_back({"p" + std::to_string(i), "127.0.0.1:" + std::to_string(port), "127.0.0.1", port});
    }
    zarn::agent::LocalChecker checker(zarn::agent::LocalCheckTimings{.period = std::chrono::hours(1)});
    if (!checker.Start()) return 1;
    checker.SetTargets(targets);
    (void)checker.CheckNow(std::chrono::minutes(5));  // the round of the new targets, and one more

    std::printf("== %d proxies (%d served, %d refused), 16 at once, 1 s limit\n", n, (n + 1) / 2, n / 2);
    for (int round = 1; round <= 3; ++round) {
      const double cpu0 = cpuSeconds();
      const auto t0 = Clock::now();
      const bool done = checker.CheckNow(std::chrono::minutes(5));
      const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      const double cpu = (cpuSeconds() - cpu0) * 1000;
      std::printf("round %d: %s, wall %.1f ms, CPU %.1f ms (%.2f us per proxy)\n", round,
                  done ? "done" : "NOT DONE", wall, cpu, cpu * 1000 / n);
    }
    // One more round with a sampler listing the open descriptors (its own
    // listing is not counted); its CPU is not part of the figures above.
    const int baseFds = openDescriptors();
    std::atomic<bool> sampling{true};
    std::atomic<int> peak{0};
    std::jthread sampler([&] {
      while (sampling) {
        peak = std::max(peak.load(), openDescriptors());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    (void)checker.CheckNow(std::chrono::minutes(5));
    sampling = false;
    sampler.join();
    std::printf("descriptors: %d before a round, at most %d during (+%d)\n", baseFds, peak.load(),
                peak.load() - baseFds);

    std::vector<zarn::agent::ProxyView> views;
    for (const auto& t : targets) {
      zarn::agent::ProxyView v;
      v.Name = t.name, v.Local = t.local, v.Status = "running";
      views.push_back(v);
    }
    zarn::agent::StatusChanges changes;
    const auto f0 = Clock::now();
    constexpr int kFills = 20;
    for (int i = 0; i < kFills; ++i) {
      checker.Fill(views);
      changes.Observe(views, std::chrono::system_clock::now());
      for (auto& v : views) v.Reason = zarn::agent::ProxyReason(v);
    }
    const double fill = std::chrono::duration<double, std::milli>(Clock::now() - f0).count() / kFills;
    int ok = 0, down = 0;
    for (const auto& v : views) (v.LocalOk == true ? ok : down) += 1;
    std::printf("snapshot rows: results, change times and reasons for %d rows in %.2f ms (ok %d, down %d)\n",
                n, fill, ok, down);
    std::printf("RSS %ld kB, peak RSS %ld kB\n", statusKb("VmRSS:"), statusKb("VmHWM:"));
  }
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return 0;
}

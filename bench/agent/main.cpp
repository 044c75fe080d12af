// The agent against the mock management server and the stand-in frpc.
//
//   agent_bench <mock url> <fake_frpc> [changes]
//
// 1. Propagation: while the agent long-polls, the mock publishes version N+1;
//    measured until the stand-in has reloaded it (its record's unix_us), with the
//    client's share up to the moment its new file lands (an inotify watch on the
//    folder; the reload call follows at once).
// 2. Reload cost: frpc's admin reload asked leniently (GET /api/reload) and
//    strictly (?strictConfig=true, what the agent asks), alternately on one
//    stand-in and one file, and their ratio.
// 3. Restart after an exit: the running stand-in is killed while the agent
//    long-polls (30 s hold); measured until a new stand-in has loaded its file,
//    with the real failure pause (4 to 6 s).
// 4. Scale: one answer of 100, 1,000 and 10,000 rules: parse, render, write, and
//    Snapshot while frpc reports every rule.
// Prints figures only. The whole run is bounded: it aborts after 280 s.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "agent/render.hpp"
#include "config/config.hpp"
#include "frpc/admin_client.hpp"
#include "frpc/manager.hpp"
#include "net/http_client.hpp"
#include "platform/fs.hpp"
#include "protocol/records.hpp"

using namespace zarn;

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

long long nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "agent_bench: %s\n", why.c_str());
  std::exit(1);
}

template <class Pred>
void waitFor(const char* what, Pred pred, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) die(std::string("timed out waiting for ") + what);
    std::this_thread::sleep_for(100us);
  }
}

class Mock {
 public:
  explicit Mock(std::string url) : url_(std::move(url)), http_(options()) {}
  json call(const std::string& method, const std::string& path, const std::string& body = "") {
    net::Request r;
    r.method = method;
    r.url = url_ + path;
    r.body = body;
    auto resp = http_.Do(r);
    if (!resp || resp->status != 200) die("mock " + path + " failed");
    return json::parse(resp->body, nullptr, false);
  }
  void publish(const std::string& body) { call("POST", "/_control/publish", body); }
  int held() { return call("GET", "/_control/state").value("held", -1); }
  const std::string& url() const { return url_; }

 private:
  static net::ClientOptions options() {
    net::ClientOptions o;
    o.useEnvProxy = false;
    o.timeout = 30s;
    return o;
  }
  std::string url_;
  net::HttpClient http_;
};

// n rules: every fourth an http rule with two domains, the rest tcp.
std::string answer(std::int64_t version, int n, int variant = 0) {
  json proxies = json::array();
  for (int i = 0; i < n; ++i) {
    const std::string id = std::to_string(i);
    json p = {{"name", "tenant-workload-" + id + "-service-endpoint"},
              {"local_ip", "127.0.0.1"},
              {"local_port", 1024 + (i + variant) % 60000}};
    if (i % 4 == 3) {
      p["type"] = "http";
      p["custom_domains"] = {"app" + std::to_string(i) + ".example.com",
                             "www" + std::to_string(i) + ".example.com"};
      p["subdomain"] = "s" + std::to_string(i);
    } else {
      p["type"] = "tcp";
      p["remote_port"] = 10000 + i % 50000;
      p["use_encryption"] = true;
      p["use_compression"] = true;
    }
    proxies.push_back(std::move(p));
  }
  json a = {
      {"version", version},
      {"frp",
       {{"server_addr", "127.0.0.1"}, {"server_port", 7000}, {"token", "frp-token"}, {"tls_enable", true}}},
      {"client", {{"client_id", "demo-client"}, {"name", "bench"}}},
      {"proxies", proxies}};
  return a.dump();
}

struct Load {
  std::string event;
  long long unixUs = 0;
  int proxies = -1;
};

std::vector<Load> readRecord(const std::string& path) {
  std::vector<Load> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    Load l;
    words >> l.event;
    for (std::string w; words >> w;) {
      if (w.starts_with("unix_us=")) l.unixUs = std::stoll(w.substr(8));
      if (w.starts_with("proxies=")) l.proxies = std::stoi(w.substr(8));
    }
    out.push_back(l);
  }
  return out;
}

// Times of the renames onto the frpc configuration file.
class RenameWatch {
 public:
  RenameWatch(const std::string& dir, std::string name) : name_(std::move(name)) {
    fd_ = inotify_init1(IN_CLOEXEC);
    if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO) < 0) die("inotify");
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  ~RenameWatch() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::vector<long long> times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  void loop(std::stop_token st) {
    alignas(inotify_event) char buf[4096];
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;  // wakes now and then to see the stop
      ssize_t n = ::read(fd_, buf, sizeof buf);
      const long long t = nowUs();
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len && name_ == ev->name) {
          std::lock_guard lock(mu_);
          times_.push_back(t);
        }
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }
  std::string name_;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<long long> times_;
  std::jthread thread_;
};

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

template <class F>
double medianMs(int reps, F f) {
  std::vector<double> ms;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return percentile(ms, 0.5);
}

config::Config makeConfig(const fs::path& dir, const std::string& mockUrl, const std::string& fakeFrpc,
                          int adminPort) {
  config::Config cfg;
  cfg.ServerURL = mockUrl;
  cfg.ClientID = "demo-client";
  cfg.ClientKey = "demo-key";
  cfg.FrpcBin = fakeFrpc;
  cfg.FrpcConfigPath = (dir / "frpc.toml").string();
  cfg.FrpcAdminAddr = "127.0.0.1:" + std::to_string(adminPort);
  cfg.FrpcAdminUser = "admin";
  cfg.FrpcAdminPassword = "bench-pw";
  cfg.LogFile = (dir / "zarn-client.log").string();
  cfg.ConfigPath = (dir / "zarn-client.toml").string();
  return cfg;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The agent, with its frpc control kept for a look at the process it runs.
struct MadeAgent {
  agent::ManagedFrpc* frpc = nullptr;
  std::unique_ptr<agent::Agent> agent;
};
MadeAgent makeAgent(const config::Config& cfg, const agent::Timings& t) {
  agent::AgentParts parts = agent::ProductionParts(cfg, t.frpc);
  MadeAgent m;
  m.frpc = static_cast<agent::ManagedFrpc*>(parts.frpc.get());
  m.agent = std::make_unique<agent::Agent>(cfg, std::move(parts), t);
  return m;
}

void propagation(Mock& mock, const std::string& fakeFrpc, int changes, const fs::path& dir) {
  fs::create_directories(dir);
  const std::string record = (dir / "record.txt").string();
  auto cfg = makeConfig(dir, mock.url(), fakeFrpc, freePort());
  platform::WriteFile(cfg.FrpcConfigPath + ".fake",
                      "FAKE_FRPC_RECORD=" + record + "\nFAKE_FRPC_LOGIN_DELAY_MS=0\n", 0600);
  RenameWatch watch(dir.string(), "frpc.toml");

  agent::Timings t;
  t.frpc.restartPause = 50ms;
  // Measured is how fast a change reaches frpc, not the pacing of requests.
  t.requestSpacing = 0ms;
  auto made = makeAgent(cfg, t);
  agent::Agent& a = *made.agent;
  agent::ManagedFrpc& frpc = *made.frpc;
  mock.publish(answer(1, 10));
  std::jthread loop([&](std::stop_token st) { a.Run(st); });
  waitFor("the first application", [&] {
    return a.Snapshot().ConfigVersion == 1 && frpc.Running() && frpc.ProxyStatus({}).has_value();
  });

  std::vector<double> total, client, frpcShare;
  for (int i = 0; i < changes; ++i) {
    const std::int64_t v = 2 + i;
    waitFor("the held request", [&] { return mock.held() == 1; });
    const std::size_t loadsBefore = readRecord(record).size();
    const std::size_t renamesBefore = watch.times().size();
    const std::string body = answer(v, 10, i + 1);  // one more port moved each time
    const long long t0 = nowUs();
    mock.publish(body);
    waitFor("the reload", [&] { return readRecord(record).size() > loadsBefore; });
    const auto loads = readRecord(record);
    const auto& l = loads.back();
    if (l.event != "reload") die("expected a reload, got " + l.event);
    waitFor("the rename", [&] { return watch.times().size() > renamesBefore; });
    const long long renamed = watch.times().back();
    total.push_back((l.unixUs - t0) / 1000.0);
    client.push_back((renamed - t0) / 1000.0);
    frpcShare.push_back((l.unixUs - renamed) / 1000.0);
  }
  loop.request_stop();
  loop.join();
  std::printf("propagation over %d changes (10 rules each; publish -> stand-in reloaded):\n", changes);
  std::printf("  total            median %7.3f ms   p99 %7.3f ms\n", percentile(total, 0.5),
              percentile(total, 0.99));
  std::printf(
      "  client share     median %7.3f ms   p99 %7.3f ms   (publish -> answer parsed, file rendered, "
      "written, fsynced, renamed)\n",
      percentile(client, 0.5), percentile(client, 0.99));
  std::printf(
      "  reload share     median %7.3f ms   p99 %7.3f ms   (rename -> admin reload call -> stand-in "
      "loaded)\n",
      percentile(frpcShare, 0.5), percentile(frpcShare, 0.99));
}

void reloadCost(Mock& mock, const std::string& fakeFrpc, int reps, const fs::path& dir) {
  fs::create_directories(dir);
  auto cfg = makeConfig(dir, mock.url(), fakeFrpc, freePort());
  protocol::ClientConfigResponse parsed;
  {
    auto r = protocol::ParseConfigAnswer(answer(1, 10));
    if (!r || !*r) die("parse failed");
    parsed = std::move(**r);
  }
  agent::RenderInputs in{"demo-key", "", cfg.FrpcAdminAddr, cfg.FrpcAdminUser, cfg.FrpcAdminPassword};
  auto text = agent::RenderFrpcConfig(in, parsed);
  if (!text || !platform::WriteFileAtomic(cfg.FrpcConfigPath, *text, 0600)) die("render failed");
  platform::WriteFile(cfg.FrpcConfigPath + ".fake", "FAKE_FRPC_LOGIN_DELAY_MS=0\n", 0600);
  frpc::Manager m(agent::FrpcSettings(cfg));
  if (!m.Start()) die("the stand-in did not start");
  net::ClientOptions o;
  o.useEnvProxy = false;
  net::HttpClient http(o);
  auto ask = [&](const std::string& target) {
    net::Request r;
    r.url = "http://" + cfg.FrpcAdminAddr + target;
    r.basicAuth = std::make_pair(cfg.FrpcAdminUser, cfg.FrpcAdminPassword);
    const auto t0 = std::chrono::steady_clock::now();
    auto resp = http.Do(r);
    if (!resp || resp->status != 200) die("reload " + target + " failed");
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> lenient, strict;
  for (int i = 0; i < reps; ++i) {
    lenient.push_back(ask("/api/reload"));
    strict.push_back(ask("/api/reload?strictConfig=true"));
  }
  (void)m.Stop();
  const double l = percentile(lenient, 0.5), st = percentile(strict, 0.5);
  std::printf("reload over %d calls each, alternating (10 rules, same stand-in and file):\n", reps);
  std::printf("  lenient          median %7.3f ms   p99 %7.3f ms\n", l, percentile(lenient, 0.99));
  std::printf("  strict           median %7.3f ms   p99 %7.3f ms   strict/lenient %.3f\n", st,
              percentile(strict, 0.99), st / l);
}

void restartAfterExit(Mock& mock, const std::string& fakeFrpc, int kills, const fs::path& dir) {
  fs::create_directories(dir);
  const std::string record = (dir / "record.txt").string();
  auto cfg = makeConfig(dir, mock.url(), fakeFrpc, freePort());
  platform::WriteFile(cfg.FrpcConfigPath + ".fake",
                      "FAKE_FRPC_RECORD=" + record + "\nFAKE_FRPC_LOGIN_DELAY_MS=0\n", 0600);
  auto made = makeAgent(cfg, {});  // the real pauses
  agent::Agent& a = *made.agent;
  agent::ManagedFrpc& frpc = *made.frpc;
  mock.publish(answer(5000, 10));
  std::jthread loop([&](std::stop_token st) { a.Run(st); });
  waitFor("the first application", [&] { return a.Snapshot().ConfigVersion == 5000 && frpc.Running(); });
  std::vector<double> loaded, up;
  for (int i = 0; i < kills; ++i) {
    waitFor("the held request", [&] { return mock.held() == 1; });
    const auto pid = frpc.ProcessId();
    const std::size_t loadsBefore = readRecord(record).size();
    const long long t0 = nowUs();
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) die("kill");
    waitFor("the new start", [&] { return readRecord(record).size() > loadsBefore; });
    loaded.push_back((readRecord(record).back().unixUs - t0) / 1000.0);
    waitFor("the new frpc to count as running",
            [&] { return frpc.Running() && frpc.ProcessId() != pid && a.Snapshot().State == "running"; });
    up.push_back((nowUs() - t0) / 1000.0);
  }
  loop.request_stop();
  loop.join();
  std::printf(
      "restart after frpc's exit over %d kills (failure pause 4-6 s; the server holding its answer 30 s):\n",
      kills);
  std::printf("  exit -> new frpc loaded its file   median %8.1f ms   max %8.1f ms\n",
              percentile(loaded, 0.5), *std::max_element(loaded.begin(), loaded.end()));
  std::printf("  exit -> state running again        median %8.1f ms   max %8.1f ms\n", percentile(up, 0.5),
              *std::max_element(up.begin(), up.end()));
}

void scale(Mock& mock, const std::string& fakeFrpc, int n, const fs::path& dir, std::int64_t version) {
  fs::create_directories(dir);
  const std::string body = answer(version, n);
  const int reps = n >= 10000 ? 5 : 20;

  std::optional<protocol::ClientConfigResponse> parsed;
  const double parseMs = medianMs(reps, [&] {
    auto r = protocol::ParseConfigAnswer(body);
    if (!r || !*r) die("parse failed");
    parsed = std::move(**r);
  });
  agent::RenderInputs in{"demo-key", "", "127.0.0.1:7401", "admin", "pw"};
  std::string text;
  const double renderMs = medianMs(reps, [&] {
    auto r = agent::RenderFrpcConfig(in, *parsed);
    if (!r) die("render failed");
    text = std::move(*r);
  });
  const std::string probe = (dir / "probe.toml").string();
  const double writeMs = medianMs(reps, [&] {
    if (!platform::WriteFileAtomic(probe, text, 0600)) die("write failed");
  });

  // The whole application through the agent, then snapshots with frpc reporting every rule.
  const std::string record = (dir / "record.txt").string();
  auto cfg = makeConfig(dir, mock.url(), fakeFrpc, freePort());
  platform::WriteFile(cfg.FrpcConfigPath + ".fake",
                      "FAKE_FRPC_RECORD=" + record + "\nFAKE_FRPC_LOGIN_DELAY_MS=0\n", 0600);
  agent::Timings timings;
  timings.statusReuse = std::chrono::milliseconds(0);  // every snapshot asks frpc
  auto made = makeAgent(cfg, timings);
  agent::Agent& a = *made.agent;
  agent::ManagedFrpc& frpc = *made.frpc;
  const long long t0 = nowUs();
  mock.publish(body);
  std::jthread loop([&](std::stop_token st) { a.Run(st); });
  waitFor(
      "the stand-in's start", [&] { return !readRecord(record).empty(); }, 60s);
  const long long applied = readRecord(record).front().unixUs;
  waitFor(
      "every rule reported",
      [&] {
        auto st = frpc.ProxyStatus({});
        return st && static_cast<int>(st->size()) == n;
      },
      60s);
  // The agent records the application once frpc has come up.
  waitFor(
      "the application recorded", [&] { return a.Snapshot().ConfigVersion == version; }, 60s);
  agent::Snapshot snap;
  const double snapMs = medianMs(reps, [&] { snap = a.Snapshot(); });
  const double askMs = medianMs(reps, [&] {
    if (!frpc.ProxyStatus({})) die("status failed");
  });
  // The asking split in two: the stand-in's answer over HTTP, and reading it.
  net::ClientOptions rawOptions;
  rawOptions.useEnvProxy = false;
  net::HttpClient raw(rawOptions);
  net::Request statusReq;
  statusReq.url = "http://" + cfg.FrpcAdminAddr + "/api/status";
  statusReq.basicAuth = std::make_pair(cfg.FrpcAdminUser, cfg.FrpcAdminPassword);
  std::string statusBody;
  const double fetchMs = medianMs(reps, [&] {
    auto r = raw.Do(statusReq);
    if (!r || r->status != 200) die("raw status failed");
    statusBody = std::move(r->body);
  });
  const double readMs = medianMs(reps, [&] {
    auto r = frpc::ParseStatusAnswer(statusBody);
    if (!r || static_cast<int>(r->size()) != n) die("reading the status answer failed");
  });
  int running = 0;
  for (const auto& p : snap.Proxies) running += p.Status == "running";
  loop.request_stop();
  loop.join();

  std::printf(
      "%6d rules, %8zu bytes JSON, %8zu bytes TOML: parse %8.3f ms  render %8.3f ms  write %8.3f ms  "
      "Snapshot %8.3f ms (%d rows running; of it asking frpc %8.3f ms: the stand-in's %zu-byte answer over "
      "HTTP "
      "%8.3f ms, reading it %8.3f ms)  publish->frpc loaded %8.1f ms\n",
      n, body.size(), text.size(), parseMs, renderMs, writeMs, snapMs, running, askMs, statusBody.size(),
      fetchMs, readMs, (applied - t0) / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: agent_bench <mock url> <fake_frpc> [changes]\n");
    return 2;
  }
  const std::string url = argv[1];
  const std::string fakeFrpc = argv[2];
  const int changes = argc > 3 ? std::atoi(argv[3]) : 200;
  std::jthread watchdog([](std::stop_token st) {
    const auto deadline = std::chrono::steady_clock::now() + 280s;
    while (!st.stop_requested()) {
      if (std::chrono::steady_clock::now() > deadline) die("run took longer than 280 s");
      std::this_thread::sleep_for(100ms);
    }
  });

  const fs::path root = fs::temp_directory_path() / ("zarn-agent-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  Mock mock(url);
  if (changes > 0) propagation(mock, fakeFrpc, changes, root / "propagation");  // 0: only the scale rows
  if (changes > 0) reloadCost(mock, fakeFrpc, changes, root / "reload");
  if (changes > 0) restartAfterExit(mock, fakeFrpc, 3, root / "restart");
  std::int64_t version = 1000;
  for (int n : {100, 1000, 10000}) scale(mock, fakeFrpc, n, root / ("scale-" + std::to_string(n)), ++version);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

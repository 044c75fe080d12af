// How long a held configuration request takes to give up once the agent stops.
// Usage: mgmt_cancel <mock server URL> [rounds]
// The mock must accept client "demo-client" / "demo-key" and hold requests for
// the current version longer than a round takes.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/mgmt_client.hpp"

using namespace zarn;
using namespace std::chrono_literals;

namespace {

// Number of requests the mock is holding open, from its control route.
int heldCount(net::HttpClient& control, const std::string& url) {
  net::Request r;
  r.url = url + "/_control/state";
  auto resp = control.Do(r);
  if (!resp) return -1;
  auto pos = resp->body.find("\"held\":");
  return pos == std::string::npos ? -1 : std::atoi(resp->body.c_str() + pos + 7);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mgmt_cancel <mock server URL> [rounds]\n");
    return 2;
  }
  const std::string url = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 30;
  net::ClientOptions direct;
  direct.useEnvProxy = false;
  net::HttpClient control(direct);
  net::HttpClient http(direct);
  auto auth = agent::Authenticate(http, url, "demo-client", "demo-key", {});
  if (!auth) {
    std::fprintf(stderr, "auth: %s\n", auth.error().Message().c_str());
    return 1;
  }
  std::vector<double> micros;
  for (int i = 0; i < rounds; ++i) {
    const int before = heldCount(control, url);
    std::stop_source stop;
    auto pending = std::async(std::launch::async, [&] {
      auto r = agent::FetchConfig(http, url, auth->Token, 0, stop.get_token());
      return std::make_pair(r.has_value(), std::chrono::steady_clock::now());
    });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (heldCount(control, url) <= before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    const auto t0 = std::chrono::steady_clock::now();
    stop.request_stop();
    auto [ok, t1] = pending.get();
    if (ok) {
      std::fprintf(stderr, "round %d: the request was answered, not abandoned\n", i);
      return 1;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf("held request abandoned after stop: median %.0f us, p90 %.0f us, max %.0f us (%d rounds)\n",
              micros[micros.size() / 2], micros[micros.size() * 9 / 10], micros.back(), rounds);
  return 0;
}

// Time from Manager::Start to frpc's admin API answering /healthz, with the
// stand-in frpc. Prints each run and the median.
//   frpc_start_bench <fake_frpc> [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "frpc/manager.hpp"
#include "net/http_client.hpp"

namespace {

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono;
  if (argc < 2) {
    std::fprintf(stderr, "usage: frpc_start_bench <fake_frpc> [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
  const auto dir =
      std::filesystem::temp_directory_path() / ("zarn-frpc-start-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string config = (dir / "frpc.toml").string();

  zarn::net::ClientOptions options;
  options.timeout = seconds(1);
  options.useEnvProxy = false;
  zarn::net::HttpClient probe(options);

  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const int port = freePort();
    std::ofstream(config, std::ios::trunc)
        << "serverAddr = \"127.0.0.1\"\nloginFailExit = false\n[log]\nto = \"console\"\ndisablePrintColor = "
           "true\n"
        << "[webServer]\naddr = \"127.0.0.1\"\nport = " << port << "\nuser = \"admin\"\npassword = \"pw\"\n";
    zarn::frpc::ManagerSettings settings;
    settings.bin = argv[1];
    settings.configPath = config;
    settings.outputPath = (dir / "frpc.log").string();
    settings.admin = {"127.0.0.1:" + std::to_string(port), "admin", "pw"};
    zarn::frpc::Manager m(settings);
    zarn::net::Request health;
    health.url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
    const auto t0 = steady_clock::now();
    if (!m.Start()) {
      std::fprintf(stderr, "start failed: %s\n", m.LastError().c_str());
      return 1;
    }
    const auto deadline = t0 + seconds(10);
    bool up = false;
    while (!up && steady_clock::now() < deadline) {
      auto r = probe.Do(health);
      up = r && r->status == 200;
      if (!up) std::this_thread::sleep_for(microseconds(500));
    }
    if (!up) {
      std::fprintf(stderr, "admin API did not answer within 10 s\n");
      return 1;
    }
    ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    std::printf("run %2d: %.1f ms\n", i + 1, ms.back());
  }
  std::filesystem::remove_all(dir);
  std::sort(ms.begin(), ms.end());
  std::printf("start to admin API answering /healthz: median %.1f ms, min %.1f ms, max %.1f ms (%d runs)\n",
              ms[ms.size() / 2], ms.front(), ms.back(), runs);
}

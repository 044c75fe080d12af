// A host for the frpc Manager, used to check that frpc does not outlive it:
//   frpc_host <bin> <config> <log>
// starts frpc from a short-lived thread (which then ends), prints "pid <frpc pid>"
// and waits to be killed.

#include <chrono>
#include <cstdio>
#include <thread>

#include "frpc/manager.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: frpc_host <bin> <config> <log>\n");
    return 2;
  }
  zarn::frpc::ManagerSettings settings;
  settings.bin = argv[1];
  settings.configPath = argv[2];
  settings.outputPath = argv[3];
  settings.admin = {"127.0.0.1:1", "u", "p"};
  zarn::frpc::Manager m(settings);
  zarn::Status started;
  std::thread([&] { started = m.Start(); }).join();
  if (!started) {
    std::printf("error %s\n", started.error().Message().c_str());
    return 1;
  }
  std::printf("pid %lld\n", static_cast<long long>(m.ProcessId()));
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Time from exec of the client to its panel answering /healthz. Each run
// starts the client in the given folder, polls the panel every 0.5 ms, then
// stops the client with SIGTERM. Prints the median and the spread.
//   startup_bench <zarn-client> <folder with zarn-client.toml> <panel port> [runs]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool healthzAnswers(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req =
        "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[64] = {};
    ok = ::recv(s, buf, sizeof buf - 1, 0) > 12 && std::string(buf).rfind("HTTP/1.1 200", 0) == 0;
  }
  ::close(s);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono;
  if (argc < 4) {
    std::fprintf(stderr, "usage: startup_bench <zarn-client> <folder> <panel port> [runs]\n");
    return 2;
  }
  const char* client = argv[1];
  const char* folder = argv[2];
  const int port = std::atoi(argv[3]);
  const int runs = argc > 4 ? std::atoi(argv[4]) : 20;

  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // The client's output goes to a file in its folder, shown when a run fails.
      if (::chdir(folder) != 0) ::_exit(127);
      int out = ::open("client.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
      ::execl(client, client, "-c", "zarn-client.toml", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = start + seconds(10);
    bool up = false;
    while (!(up = healthzAnswers(port)) && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(microseconds(500));
    }
    const auto took = steady_clock::now() - start;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!up) {
      std::fprintf(stderr, "run %d: the panel did not answer within 10 s (exit status %d); its output:\n",
                   i + 1, status);
      std::ifstream in(std::string(folder) + "/client.out");
      std::cerr << in.rdbuf();
      return 1;
    }
    ms.push_back(duration<double, std::milli>(took).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("exec to /healthz: median %.1f ms, min %.1f ms, max %.1f ms (%d runs)\n", ms[ms.size() / 2],
              ms.front(), ms.back(), runs);
  return 0;
}

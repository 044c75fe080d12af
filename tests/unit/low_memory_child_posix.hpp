#pragma once
// Runs a function in a child process whose address space can grow only a
// little, too little for a new thread's stack, so that starting a thread fails
// there as it does on a machine out of memory or threads.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>

namespace zarn::testing {

// The exit code of body() in the child (103 when an exception escaped it), or
// minus the signal that ended it.
// The parent has threads: the child runs only body and then _exit.
inline int InLowMemoryChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1000;
  if (pid == 0) {
    long sizeKiB = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmSize:", 7) == 0) sizeKiB = std::atol(line + 7);
      }
      std::fclose(f);
    }
    if (sizeKiB == 0) ::_exit(100);
    // 2 MiB to spare: enough for small allocations, not for an 8 MiB stack.
    rlimit as{};
    as.rlim_cur = as.rlim_max = static_cast<rlim_t>(sizeKiB + 2048) * 1024;
    if (::setrlimit(RLIMIT_AS, &as) != 0) ::_exit(101);
    // Stacks of threads that ended in the parent stay cached for reuse and
    // need no new memory: threads that wait forever take them up first.
    for (int i = 0; i < 1000; ++i) {
      try {
        std::thread([] {
          for (;;) ::pause();
        }).detach();
      } catch (const std::system_error&) {
        break;
      }
    }
    int code = 103;  // an exception escaped: in the program, std::terminate
    try {
      code = body();
    } catch (...) {
    }
    std::fflush(stdout);
    ::_exit(code);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1001;
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace zarn::testing

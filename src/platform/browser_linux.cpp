#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/browser.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace zarn::platform {

bool OpenBrowser(const std::string& url) {
  auto opener = LookPath("xdg-open");
  if (!opener) return false;

  // Everything the child needs is prepared before fork: between fork and exec
  // a child of a threaded process may only make async-signal-safe calls.
  const std::string& path = *opener;
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigset_t none;
  sigemptyset(&none);

  // A double fork: the intermediate child starts the opener and exits at once,
  // so the opener is adopted by init and no zombie of ours is left behind,
  // however long the browser runs.
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      // The program blocks its stop signals; the browser should not inherit that.
      for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
      }
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      // Nothing of ours goes on: sockets (the panel's listener among them) are
      // not opened close-on-exec, and a browser started here may outlive us
      // and would keep the panel's port taken.
      if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
        for (int fd = 3; fd < 65536; ++fd) ::close(fd);
      }
      ::execve(path.c_str(), argv, environ);
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace zarn::platform

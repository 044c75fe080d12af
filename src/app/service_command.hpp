#pragma once
// `zarn-client service install [-c file]` and `zarn-client service uninstall`.

#include <string>

#include "app/cli.hpp"

namespace zarn::app {

struct CommandOutput {
  int code = 0;
  std::string stdoutText;
  std::string stderrText;
};

// Registers or removes the Windows service. Exit codes: 0 done, 1 the service
// manager (or the configuration) refused, 2 on a system without a Windows
// service manager, where the command does not apply.
CommandOutput RunServiceCommand(const CommandLine& cl);

}  // namespace zarn::app

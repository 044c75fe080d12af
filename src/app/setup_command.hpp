#pragma once
// `zarn-client setup`: enrols this machine without the panel. The connection
// settings come from the command line and the key from a file, standard input
// or the environment; they are checked as the panel's setup checks them, then
// handed to the client running with that file through its panel, or written
// to the file for its next start.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/cli.hpp"
#include "app/service_command.hpp"
#include "core/error.hpp"

namespace zarn::app {

inline constexpr const char* kClientKeyEnv = "ZARN_CLIENT_KEY";

// Where the key may come from, and how long a running client's panel is given
// to answer; tests supply their own.
struct SetupInputs {
  std::function<Result<std::string>()> readStdin;
  std::optional<std::string> envKey;  // the value of ZARN_CLIENT_KEY when it is set
  std::chrono::milliseconds panelLimit{3000};
};

// The process's own standard input and environment.
SetupInputs ProcessSetupInputs();

// Exit codes: 0 written (or handed to the running client), 1 refused or failed
// (the text says why), 2 no key given.
CommandOutput RunSetup(const CommandLine& cl, const SetupInputs& in);

}  // namespace zarn::app

#pragma once
// `zarn-client status [--json]`: the state of the client running with a
// configuration file, read through its panel, for operators and monitors.

#include <chrono>
#include <string>

#include "app/cli.hpp"
#include "app/service_command.hpp"

namespace zarn::app {

// Exit codes: 0 the client runs and every proxy is up, 1 anything else (also
// a client of other connection settings on that panel), 3 no client answers.
CommandOutput RunStatus(const CommandLine& cl,
                        std::chrono::milliseconds panelLimit = std::chrono::seconds(3));

}  // namespace zarn::app

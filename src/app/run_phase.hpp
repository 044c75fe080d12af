#pragma once
// What the program does after start-up, given the loaded configuration and
// the subcommand.

#include <string>

#include "config/config.hpp"

namespace zarn::app {

// "http://%s:%d" of PanelAddr and PanelPort.
std::string PanelURL(const config::Config& cfg);

// Runs until the run ends and returns the exit code. For now: logs the start
// record, waits for Ctrl+C or SIGTERM, and returns 0.
int RunPhase(config::Config& cfg, const std::string& subcommand);

}  // namespace zarn::app

#pragma once
// The program's entry: command line, version, configuration, admin password,
// data folder and process log, then the run phase.

#include <cstddef>
#include <string>

#include "config/config.hpp"
#include "core/error.hpp"

namespace zarn::app {

// n bytes from the system's secure random source as 2n lowercase hex digits,
// high half of each byte first.
Result<std::string> RandomHex(std::size_t n);

// The start-up sequence after the command line, for the -c path: load the
// configuration, generate and save the frpc admin password when it is empty,
// create the data folder (failure ignored) and set up the process log, then
// warn when the configuration file may be read by other users. On
// failure the error's text is the line to print on standard output (exit 1),
// and no log, data folder or password has been created.
Result<config::Config> StartUp(const std::string& configPath);

// The whole entry (main calls it after blocking the termination signals).
// Returns the process's exit code.
int RunMain(int argc, char** argv);

}  // namespace zarn::app

#pragma once
// The command line: an optional subcommand first, then the option -c.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarn::app {

inline constexpr const char* kDefaultConfigPath = "./zarn-client.toml";

struct CommandLine {
  std::string subcommand = "run";  // "version", "extract", "service", "run" or any other word
  std::string configPath = kDefaultConfigPath;
  bool configGiven = false;   // -c was on the command line
  std::string serviceAction;  // after "service": "install" or "uninstall"
};

// The command line ends the process itself: help (code 0) or an option error
// (code 2), with the text for standard error.
struct CliExit {
  int code = 0;
  std::string stderrText;
};

// args are the arguments after the program name. Options are parsed before the
// subcommand is looked at, so an option error ends even "version".
std::variant<CommandLine, CliExit> ParseCommandLine(const std::vector<std::string>& args);

// "Usage of zarn-client:" and the one option with its default.
std::string UsageText();

// The two forms of the "service" subcommand.
std::string ServiceUsageText();

}  // namespace zarn::app

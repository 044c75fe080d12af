#pragma once
// The command line: an optional subcommand first, then its options.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarn::app {

inline constexpr const char* kDefaultConfigPath = "./zarn-client.toml";

struct CommandLine {
  // "version", "extract", "diagnose", "setup", "status", "help", "service",
  // "run" or any other word (which runs the client too)
  std::string subcommand = "run";
  std::string configPath = kDefaultConfigPath;
  std::string serviceAction;  // after "service": "install" or "uninstall"
  // "setup": the connection settings; the key only ever comes from a file,
  // standard input ("-") or the environment, never from the command line.
  std::string serverUrl, clientId;
  std::optional<std::string> clientKeyFile;
  bool json = false;  // "status --json"
};

// The command line ends the process itself: help or the version (code 0) or a
// usage error (code 2), with the texts for standard output and standard error.
struct CliExit {
  int code = 0;
  std::string stderrText;
  std::string stdoutText;
};

// args are the arguments after the program name. Options are parsed before the
// subcommand is looked at, so an option error ends even "version".
std::variant<CommandLine, CliExit> ParseCommandLine(const std::vector<std::string>& args);

// "Usage of zarn-client:" and the one option with its default.
std::string UsageText();

// The two forms of the "service" subcommand.
std::string ServiceUsageText();

// The options of "setup" and "status".
std::string SetupUsageText();
std::string StatusUsageText();

// "zarn-client help": every subcommand with one line each.
std::string HelpText();

}  // namespace zarn::app

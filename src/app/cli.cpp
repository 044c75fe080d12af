#include "app/cli.hpp"

namespace zarn::app {

namespace {

CliExit optionError(const std::string& line) {
  return CliExit{2, line + "\n" + UsageText()};
}

// Whether an argument is non-empty and begins with "-".
bool hasPrefixDash(std::string_view arg) {
  return !arg.empty() && arg.front() == '-';
}

}  // namespace

std::string UsageText() {
  return std::string("Usage of zarn-client:\n") + "  -c string\n" + "    \t配置文件路径 (default \"" +
         kDefaultConfigPath + "\")\n";
}

std::variant<CommandLine, CliExit> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  std::size_t i = 0;
  if (!args.empty() && !hasPrefixDash(args[0])) {
    cl.Subcommand = args[0];  // even when empty
    i = 1;
  }
  // Options: -c path, -c=path, --c path, --c=path. Parsing stops at the first
  // argument that is not an option, or after "--"; what is left is ignored.
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--"
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return optionError("bad flag syntax: " + arg);
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name != "c") {
      if (name == "h" || name == "help") return CliExit{0, UsageText()};
      return optionError("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i == args.size()) return optionError("flag needs an argument: -" + name);
      value = args[i++];
    }
    cl.ConfigPath = value;
  }
  return cl;
}

}  // namespace zarn::app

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

std::string ServiceUsageText() {
  return "Usage: zarn-client service install [-c file]   register the Windows service \"zarn-client\"\n"
         "                                               (default file: %ProgramData%\\zarn-client\\zarn-client.toml)\n"
         "       zarn-client service uninstall            stop and remove it\n";
}

std::string UsageText() {
  return std::string("Usage of zarn-client:\n") + "  -c string\n" + "    \t配置文件路径 (default \"" +
         kDefaultConfigPath + "\")\n";
}

std::variant<CommandLine, CliExit> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  std::size_t i = 0;
  if (!args.empty() && !hasPrefixDash(args[0])) {
    cl.subcommand = args[0];  // even when empty
    i = 1;
  }
  // "service" takes its action as the next word; the options follow it.
  if (cl.subcommand == "service" && i < args.size() && !hasPrefixDash(args[i])) cl.serviceAction = args[i++];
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
    cl.configPath = value;
    cl.configGiven = true;
  }
  if (cl.subcommand == "service" && cl.serviceAction != "install" && cl.serviceAction != "uninstall") {
    return CliExit{2, (cl.serviceAction.empty() ? std::string("service: missing action")
                                                : "service: unknown action \"" + cl.serviceAction + "\"") +
                          "\n" + ServiceUsageText()};
  }
  return cl;
}

}  // namespace zarn::app

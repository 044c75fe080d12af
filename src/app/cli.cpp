#include "app/cli.hpp"

#include "version.hpp"

namespace zarn::app {

namespace {

// What follows the line of a usage error: the options of that subcommand.
std::string usageFor(const std::string& subcommand) {
  if (subcommand == "setup") return SetupUsageText();
  if (subcommand == "status") return StatusUsageText();
  return UsageText();
}

CliExit optionError(const std::string& subcommand, const std::string& line) {
  return CliExit{2, line + "\n" + usageFor(subcommand), ""};
}

// Whether an argument is non-empty and begins with "-".
bool hasPrefixDash(std::string_view arg) {
  return !arg.empty() && arg.front() == '-';
}

enum class Takes { Value, Flag };

// The options a subcommand takes besides -c, with how each takes its value.
std::optional<Takes> optionOf(const std::string& subcommand, const std::string& name) {
  if (name == "c") return Takes::Value;
  if (subcommand == "setup" && (name == "server-url" || name == "client-id" || name == "client-key-file")) {
    return Takes::Value;
  }
  if (subcommand == "status" && name == "json") return Takes::Flag;
  return std::nullopt;
}

// Go's boolean flag values.
std::optional<bool> flagValue(const std::string& v) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string ServiceUsageText() {
  return "Usage: zarn-client service install [-c file]   register the Windows service \"zarn-client\"\n"
         "       zarn-client service uninstall            stop and remove it\n";
}

std::string UsageText() {
  return std::string("Usage of zarn-client:\n") + "  -c string\n" + "    \t配置文件路径 (default \"" +
         kDefaultConfigPath + "\")\n";
}

std::string SetupUsageText() {
  return std::string(
             "Usage: zarn-client setup [-c file] --server-url URL --client-id ID --client-key-file FILE\n"
             "  -c string\n"
             "    \t配置文件路径 (default \"") +
         kDefaultConfigPath +
         "\")\n"
         "  --server-url string\n"
         "    \t管理服务端地址\n"
         "  --client-id string\n"
         "    \t客户端 ID\n"
         "  --client-key-file string\n"
         "    \t存放客户端密钥的文件；\"-\" 为标准输入。未给出时取环境变量 ZARN_CLIENT_KEY\n";
}

std::string StatusUsageText() {
  return std::string(
             "Usage: zarn-client status [-c file] [--json]\n"
             "  -c string\n"
             "    \t配置文件路径 (default \"") +
         kDefaultConfigPath +
         "\")\n"
         "  --json\n"
         "    \t以 JSON 输出\n"
         "退出码: 0 运行中且每个代理都在运行，1 其他情况，3 没有客户端应答\n";
}

std::string HelpText() {
  return "用法: zarn-client [子命令] [-c 配置文件] [选项]\n"
         "\n"
         "子命令:\n"
         "  run                 运行客户端（默认；其他未知的词也如此）：连接服务端、运行 frpc、提供本地面板\n"
         "  setup               写入连接设置（服务端地址、客户端 ID、客户端密钥），并通知运行中的客户端\n"
         "  status [--json]     读取运行中客户端的状态；退出码 0 正常，1 异常，3 没有客户端应答\n"
         "  diagnose            打印诊断报告（配置、运行状态、frpc 输出与在线检查）\n"
         "  extract             释放内嵌的 frpc 并打印其路径\n"
         "  service install     注册 Windows 服务 \"zarn-client\"（仅 Windows）\n"
         "  service uninstall   停止并删除该 Windows 服务（仅 Windows）\n"
         "  version             打印版本（也可用 --version）\n"
         "  help                列出子命令\n"
         "\n"
         "各子命令都接受 -c 配置文件（默认 \"" +
         std::string(kDefaultConfigPath) +
         "\"）；\"zarn-client setup -h\" 与 \"zarn-client status -h\" 列出各自的选项。\n";
}

std::variant<CommandLine, CliExit> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  std::size_t i = 0;
  if (!args.empty() && !hasPrefixDash(args[0])) {
    cl.subcommand = args[0];  // even when empty
    i = 1;
  }
  const std::string& sub = cl.subcommand;
  // "service" takes its action as the next word; the options follow it.
  if (sub == "service" && i < args.size() && !hasPrefixDash(args[i])) cl.serviceAction = args[i++];
  bool hasServerUrl = false, hasClientId = false;
  // Options: -name value, -name=value, --name value, --name=value (flags take
  // no value, or =true/=false). Parsing stops at the first argument that is
  // not an option, or after "--".
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--"
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return optionError(sub, "bad flag syntax: " + arg);
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const auto takes = optionOf(sub, name);
    if (!takes) {
      if (name == "h" || name == "help") return CliExit{0, usageFor(sub), ""};
      if (name == "version") return CliExit{0, "", version::Full() + "\n"};
      if (sub == "setup" && name == "client-key") {
        return optionError(
            sub,
            "setup: 客户端密钥不能写在命令行上（本机其他用户可以看到命令行），请用 "
            "--client-key-file FILE、--client-key-file -（标准输入）或环境变量 ZARN_CLIENT_KEY");
      }
      return optionError(sub, "flag provided but not defined: -" + name);
    }
    if (*takes == Takes::Flag) {
      const auto on = hasValue ? flagValue(value) : std::optional<bool>(true);
      if (!on)
        return optionError(sub, "invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      cl.json = *on;
      continue;
    }
    if (!hasValue) {
      if (i == args.size()) return optionError(sub, "flag needs an argument: -" + name);
      value = args[i++];
    }
    if (name == "c") {
      cl.configPath = value;
    } else if (name == "server-url") {
      cl.serverUrl = value, hasServerUrl = true;
    } else if (name == "client-id") {
      cl.clientId = value, hasClientId = true;
    } else {
      cl.clientKeyFile = value;
    }
  }
  if (sub == "service" && cl.serviceAction != "install" && cl.serviceAction != "uninstall") {
    return CliExit{2,
                   (cl.serviceAction.empty() ? std::string("service: missing action")
                                             : "service: unknown action \"" + cl.serviceAction + "\"") +
                       "\n" + ServiceUsageText(),
                   ""};
  }
  if (sub == "setup" || sub == "status") {
    // A word left over is most likely a value put where it does not belong
    // (perhaps the key): refused, and not repeated back.
    if (i < args.size()) return optionError(sub, sub + ": 多余的参数（第 " + std::to_string(i + 1) + " 个）");
    if (sub == "setup" && !hasServerUrl) return optionError(sub, "setup: 缺少 --server-url");
    if (sub == "setup" && !hasClientId) return optionError(sub, "setup: 缺少 --client-id");
  }
  return cl;
}

}  // namespace zarn::app

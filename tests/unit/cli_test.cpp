#include "app/cli.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>

#include "app/startup.hpp"

namespace zarn::app {
namespace {

// Written out by hand instead of taken from UsageText(), so a change of wording in the program
// fails here. Errors put their own line in front of it.
const std::string kUsage =
    "Usage of zarn-client:\n"
    "  -c string\n"
    "    \t配置文件路径 (default \"./zarn-client.toml\")\n";

// The default the usage names is the path a run without -c uses.
TEST(CommandLine, UsageTextNamesTheDefaultPathInUse) {
  auto plain = ParseCommandLine({});
  ASSERT_TRUE(std::holds_alternative<CommandLine>(plain));
  const std::string named = "(default \"" + std::get<CommandLine>(plain).configPath + "\")\n";
  const std::string usage = UsageText();
  // Without this check a shorter usage text would make the subtraction below wrap around and
  // substr throw.
  ASSERT_GE(usage.size(), named.size());
  EXPECT_EQ(usage.substr(usage.size() - named.size()), named) << usage;
}

TEST(CommandLine, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string subcommand;  // when parsing succeeds
    std::string path;
    int exitCode = -1;  // -1: parsing succeeds
    std::string stderrLine;
  };
  const std::string def = "./zarn-client.toml";
  // The first word is the subcommand unless it starts with a dash; options follow until "--" or
  // the first word that is no option. So "-c other.toml version" runs "run", with "version" left
  // over. A repeated -c takes the last value, and "--c=a=b.toml" splits at the first equals sign,
  // giving "a=b.toml".
  const Case cases[] = {
      {{}, "run", def, -1, ""},
      {{"version"}, "version", def, -1, ""},
      {{"run"}, "run", def, -1, ""},
      {{"start"}, "start", def, -1, ""},
      {{"extract", "-c", "y.toml"}, "extract", "y.toml", -1, ""},
      {{"-c", "other.toml", "version"}, "run", "other.toml", -1, ""},
      {{"", "-c", "a.toml"}, "", "a.toml", -1, ""},  // an empty first word is a subcommand
      {{"-"}, "run", def, -1, ""},                   // a lone "-" is not: it ends the options
      {{"-c=a.toml"}, "run", "a.toml", -1, ""},
      {{"--c", "a.toml"}, "run", "a.toml", -1, ""},
      {{"--c=a=b.toml"}, "run", "a=b.toml", -1, ""},
      {{"-c="}, "run", "", -1, ""},
      {{"-c", ""}, "run", "", -1, ""},
      {{"-c", "-x"}, "run", "-x", -1, ""},
      {{"-c", "a", "-c", "b"}, "run", "b", -1, ""},
      {{"--", "-x"}, "run", def, -1, ""},
      {{"run", "--", "-c", "x"}, "run", def, -1, ""},
      {{"run", "extra", "-c", "x"}, "run", def, -1, ""},
      {{"run", "-c", "p", "left", "-x"}, "run", "p", -1, ""},
      {{"-h"}, "", "", 0, ""},
      {{"-help"}, "", "", 0, ""},
      {{"--help"}, "", "", 0, ""},
      {{"--h=1"}, "", "", 0, ""},
      {{"version", "-h"}, "", "", 0, ""},
      {{"-h", "-x"}, "", "", 0, ""},
      {{"version", "-x"}, "", "", 2, "flag provided but not defined: -x\n"},
      {{"-x", "-h"}, "", "", 2, "flag provided but not defined: -x\n"},
      {{"--config=a"}, "", "", 2, "flag provided but not defined: -config\n"},
      {{"-C", "a"}, "", "", 2, "flag provided but not defined: -C\n"},
      {{"-c"}, "", "", 2, "flag needs an argument: -c\n"},
      {{"version", "--c"}, "", "", 2, "flag needs an argument: -c\n"},
      {{"---c"}, "", "", 2, "bad flag syntax: ---c\n"},
      {{"-=x"}, "", "", 2, "bad flag syntax: -=x\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Brackets keep empty arguments visible in a failure: {"-c", ""} shows as "[-c][]".
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    auto r = ParseCommandLine(c.args);
    if (c.exitCode < 0) {
      ASSERT_TRUE(std::holds_alternative<CommandLine>(r));
      EXPECT_EQ(std::get<CommandLine>(r).subcommand, c.subcommand);
      EXPECT_EQ(std::get<CommandLine>(r).configPath, c.path);
    } else {
      // Arguments are judged from left to right and the first help flag or error decides: "-h -x"
      // exits with 0, "-x -h" with 2. An undefined flag is reported with one dash and without its
      // value, so "--config=a" gives "-config".
      ASSERT_TRUE(std::holds_alternative<CliExit>(r));
      EXPECT_EQ(std::get<CliExit>(r).code, c.exitCode);
      EXPECT_EQ(std::get<CliExit>(r).stderrText, c.stderrLine + kUsage);
    }
  }
}

// "service" takes its action first and its options after it; a missing or
// unknown action is a usage error, before anything is registered.
TEST(CommandLine, ServiceActionAndOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string action;  // when parsing succeeds
    std::string path;
    int exitCode = -1;  // -1: parsing succeeds
    // Holds the whole text, since action errors end with the service usage and flag errors with
    // the general one.
    std::string stderrText;
  };
  const std::string def = "./zarn-client.toml";
  // The word right after "service" must be the action. An option or an empty string there counts
  // as a missing action, even when "install" comes later; only -h is still taken as a request for
  // help.
  const Case cases[] = {
      {{"service", "install"}, "install", def, -1, ""},
      {{"service", "install", "-c", "C:\\Program Files\\zarn\\z.toml"},
       "install",
       "C:\\Program Files\\zarn\\z.toml",
       -1,
       ""},
      {{"service", "install", "--c=a.toml", "left"}, "install", "a.toml", -1, ""},
      {{"service", "uninstall"}, "uninstall", def, -1, ""},
      {{"service"}, "", "", 2, "service: missing action\n" + ServiceUsageText()},
      {{"service", "-c", "a.toml", "install"}, "", "", 2, "service: missing action\n" + ServiceUsageText()},
      {{"service", "start"}, "", "", 2, "service: unknown action \"start\"\n" + ServiceUsageText()},
      {{"service", ""}, "", "", 2, "service: missing action\n" + ServiceUsageText()},
      {{"service", "install", "-c"}, "", "", 2, "flag needs an argument: -c\n" + kUsage},
      {{"service", "install", "-x"}, "", "", 2, "flag provided but not defined: -x\n" + kUsage},
      {{"service", "-h"}, "", "", 0, kUsage},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    auto r = ParseCommandLine(c.args);
    if (c.exitCode < 0) {
      ASSERT_TRUE(std::holds_alternative<CommandLine>(r));
      EXPECT_EQ(std::get<CommandLine>(r).subcommand, "service");
      EXPECT_EQ(std::get<CommandLine>(r).serviceAction, c.action);
      EXPECT_EQ(std::get<CommandLine>(r).configPath, c.path);
    } else {
      ASSERT_TRUE(std::holds_alternative<CliExit>(r));
      EXPECT_EQ(std::get<CliExit>(r).code, c.exitCode);
      EXPECT_EQ(std::get<CliExit>(r).stderrText, c.stderrText);
    }
  }
  // Other subcommands keep ignoring a word after them.
  auto other = ParseCommandLine({"run", "install", "-c", "x"});
  ASSERT_TRUE(std::holds_alternative<CommandLine>(other));
  // "install" ends the options of "run", so the -c after it is not read either and the default
  // path stays.
  EXPECT_EQ(std::get<CommandLine>(other).serviceAction, "");
  EXPECT_EQ(std::get<CommandLine>(other).configPath, def);
}

// "setup" and "status" take options of their own; the key has no option on
// the command line at all, and a word left over (perhaps the key) is refused
// without being repeated.
TEST(CommandLine, SetupAndStatusOptions) {
  struct Case {
    std::vector<std::string> args;
    int exitCode = -1;  // -1: parsing succeeds
    std::string stderrText;
    std::string url, id;
    std::optional<std::string> keyFile;
    bool json = false;
  };
  const std::string setupUsage = SetupUsageText(), statusUsage = StatusUsageText();
  const Case cases[] = {
      {{"setup", "--server-url", "https://m", "--client-id", "c1", "--client-key-file", "k.txt"},
       -1,
       "",
       "https://m",
       "c1",
       "k.txt",
       false},
      {{"setup", "-server-url=https://m", "-client-id=", "-c", "x.toml", "--client-key-file=-"},
       -1,
       "",
       "https://m",
       "",
       "-",
       false},
      {{"setup", "--server-url", "u", "--client-id", "i"}, -1, "", "u", "i", std::nullopt, false},
      {{"setup", "--client-id", "i"},
       2,
       "setup: 缺少 --server-url\n" + setupUsage,
       "",
       "",
       std::nullopt,
       false},
      {{"setup", "--server-url", "u"},
       2,
       "setup: 缺少 --client-id\n" + setupUsage,
       "",
       "",
       std::nullopt,
       false},
      {{"setup", "--server-url", "u", "--client-id", "i", "--client-key", "s3cret"},
       2,
       "setup: 客户端密钥不能写在命令行上（本机其他用户可以看到命令行），请用 --client-key-file FILE、"
       "--client-key-file -（标准输入）或环境变量 ZARN_CLIENT_KEY\n" +
           setupUsage,
       "",
       "",
       std::nullopt,
       false},
      {{"setup", "--server-url", "u", "--client-id", "i", "s3cret"},
       2,
       "setup: 多余的参数（第 6 个）\n" + setupUsage,
       "",
       "",
       std::nullopt,
       false},
      {{"setup", "--server-url"},
       2,
       "flag needs an argument: -server-url\n" + setupUsage,
       "",
       "",
       std::nullopt,
       false},
      {{"setup", "--json"},
       2,
       "flag provided but not defined: -json\n" + setupUsage,
       "",
       "",
       std::nullopt,
       false},
      {{"setup", "-h"}, 0, setupUsage, "", "", std::nullopt, false},
      {{"status"}, -1, "", "", "", std::nullopt, false},
      {{"status", "--json", "-c", "x.toml"}, -1, "", "", "", std::nullopt, true},
      {{"status", "-json=false"}, -1, "", "", "", std::nullopt, false},
      {{"status", "--json=yes"},
       2,
       "invalid boolean value \"yes\" for -json: parse error\n" + statusUsage,
       "",
       "",
       std::nullopt,
       false},
      {{"status", "--server-url", "u"},
       2,
       "flag provided but not defined: -server-url\n" + statusUsage,
       "",
       "",
       std::nullopt,
       false},
      {{"status", "extra"}, 2, "status: 多余的参数（第 2 个）\n" + statusUsage, "", "", std::nullopt, false},
      {{"status", "--help"}, 0, statusUsage, "", "", std::nullopt, false},
      // Other subcommands know none of these options.
      {{"run", "--json"}, 2, "flag provided but not defined: -json\n" + kUsage, "", "", std::nullopt, false},
      {{"diagnose", "--server-url", "u"},
       2,
       "flag provided but not defined: -server-url\n" + kUsage,
       "",
       "",
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    auto r = ParseCommandLine(c.args);
    if (c.exitCode < 0) {
      ASSERT_TRUE(std::holds_alternative<CommandLine>(r)) << std::get<CliExit>(r).stderrText;
      const auto& cl = std::get<CommandLine>(r);
      EXPECT_EQ(cl.subcommand, c.args[0]);
      EXPECT_EQ(cl.serverUrl, c.url);
      EXPECT_EQ(cl.clientId, c.id);
      EXPECT_EQ(cl.clientKeyFile, c.keyFile);
      EXPECT_EQ(cl.json, c.json);
    } else {
      ASSERT_TRUE(std::holds_alternative<CliExit>(r));
      EXPECT_EQ(std::get<CliExit>(r).code, c.exitCode);
      EXPECT_EQ(std::get<CliExit>(r).stderrText, c.stderrText);
    }
  }
  auto withPath = ParseCommandLine({"setup", "-c", "x.toml", "--server-url", "u", "--client-id", "i"});
  ASSERT_TRUE(std::holds_alternative<CommandLine>(withPath));
  EXPECT_EQ(std::get<CommandLine>(withPath).configPath, "x.toml");
}

// --version prints the version line on standard output, before anything else
// is looked at; help names every subcommand the entry knows.
TEST(CommandLine, VersionOptionAndHelp) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"-version"}, {"status", "--version"}}) {
    auto r = ParseCommandLine(args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(r));
    EXPECT_EQ(std::get<CliExit>(r).code, 0);
    EXPECT_EQ(std::get<CliExit>(r).stdoutText, "0.1.0 (unknown, 2026-12-02T13:11:31Z)\n");
    EXPECT_EQ(std::get<CliExit>(r).stderrText, "");
  }
  const std::string help = HelpText();
  for (const char* sub : {"  run ", "  setup ", "  status ", "  diagnose ", "  extract ",
                          "  service install ", "  service uninstall ", "  version ", "  help "}) {
    EXPECT_NE(help.find(sub), std::string::npos) << sub << "\n" << help;
  }
}

TEST(RandomHex, LowercaseDigitsFromFreshBytes) {
  std::set<std::string> seen;
  const std::regex shape("^[0-9a-f]{24}$");
  for (int i = 0; i < 16; ++i) {
    auto r = RandomHex(12);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_TRUE(std::regex_match(*r, shape)) << *r;
    seen.insert(*r);
  }
  EXPECT_EQ(seen.size(), 16u);
  auto empty = RandomHex(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

}  // namespace
}  // namespace zarn::app

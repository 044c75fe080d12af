#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "kit.hpp"

namespace zarn::config {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The test framework builds a new fixture object for each test, so no test sees files written by
// another.
class ConfigTest : public ::testing::Test {
 protected:
  static void WriteRaw(const fs::path& p, const std::string& text) {
    // Binary mode keeps line ends and odd bytes as given. The stream closes when the function
    // returns, so the text is on file before the caller goes on to Load.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // Returns an empty string when the file can't be opened, so a caller can poll with it without
  // handling errors.
  static std::string ReadRaw(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string D() const { return dir_.string(); }

  zarn::testing::Sandbox sandbox_{"config"};
  // Initialised from sandbox_, so it must stay declared after it: members are built in the order
  // of their declaration.
  const fs::path dir_ = sandbox_.Path();
};

// Begins the message of a file that is there but can't be read or parsed. Failures of stat and of
// Save don't carry it.
constexpr const char* kPrefix = "解析配置文件失败: ";

// A path as this platform writes it: Windows joins and cleans paths with backslashes.
std::string N(std::string s) {
#ifdef _WIN32
  std::replace(s.begin(), s.end(), '/', '\\');
#endif
  return s;
}
// The same path inside a quoted TOML string, where a backslash is escaped.
std::string Q(const std::string& s) {
  // Needed when searching saved text: the Windows path C:\d is written as C:\\d inside the quotes.
  std::string out;
  for (char ch : N(s)) {
    if (ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}
// A rooted path with no drive: on Windows it lands on the drive of the folder it is resolved against.
std::string Rooted(const std::string& d, const std::string& s) {
#ifdef _WIN32
  return fs::path(d).root_name().string() + N(s);
#else
  (void)d;
  return s;
#endif
}

TEST_F(ConfigTest, LoadCases) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file at the path
    std::function<void(const Config&, const std::string& dir)> check;
  };
  const Case cases[] = {
      {"only client_id: defaults, the three paths resolved against the file's folder",
       "client_id = \"cli_1\"\n",
       [](const Config& c, const std::string& d) {
         EXPECT_EQ(c.ClientID, "cli_1");
         EXPECT_EQ(c.ConfigPath, N(d + "/zarn-client.toml"));
         EXPECT_EQ(c.DataDir, N(d + "/data"));
         EXPECT_EQ(c.FrpcConfigPath, N(d + "/data/frpc.toml"));
         EXPECT_EQ(c.LogFile, N(d + "/data/zarn-client.log"));
         EXPECT_EQ(c.FrpcBin, "frpc");
         EXPECT_EQ(c.PanelAddr, "127.0.0.1");
         EXPECT_EQ(c.PanelPort, 7400);
         EXPECT_EQ(c.FrpcAdminAddr, "127.0.0.1:7401");
         EXPECT_EQ(c.FrpcAdminUser, "admin");
         EXPECT_EQ(c.FrpcAdminPassword, "");
         EXPECT_TRUE(c.OpenBrowser);
         EXPECT_FALSE(c.InsecureSkipTLS);
         EXPECT_EQ(c.PanelGroup, "");
       }},
      {"every key set",
       "data_dir = \"/srv/d\"\npanel_addr = \"0.0.0.0\"\npanel_port = 8000\nserver_url = \"http://s\"\n"
       "client_id = \"i\"\nclient_key = \"k\"\nfrpc_bin = \"/opt/frpc\"\nproxy_url = \"http://p:3128\"\n"
       "frpc_config_path = \"/srv/f.toml\"\nfrpc_admin_addr = \"127.0.0.1:9\"\nfrpc_admin_user = \"u\"\n"
       "frpc_admin_password = \"pw\"\nlog_file = \"/var/log/z.log\"\nopen_browser = false\n"
       "insecure_skip_tls = true\npanel_group = \"zarn-client\"\n",
       [](const Config& c, const std::string& d) {
         EXPECT_EQ(c.DataDir, Rooted(d, "/srv/d"));
         EXPECT_EQ(c.PanelAddr, "0.0.0.0");
         EXPECT_EQ(c.PanelPort, 8000);
         EXPECT_EQ(c.ServerURL, "http://s");
         EXPECT_EQ(c.ClientKey, "k");
         EXPECT_EQ(c.FrpcBin, "/opt/frpc");  // absolute: kept though nothing is there
         EXPECT_EQ(c.ProxyURL, "http://p:3128");
         EXPECT_EQ(c.FrpcConfigPath, Rooted(d, "/srv/f.toml"));
         EXPECT_EQ(c.FrpcAdminAddr, "127.0.0.1:9");
         EXPECT_EQ(c.FrpcAdminUser, "u");
         EXPECT_EQ(c.FrpcAdminPassword, "pw");
         EXPECT_EQ(c.LogFile, Rooted(d, "/var/log/z.log"));
         EXPECT_FALSE(c.OpenBrowser);
         EXPECT_TRUE(c.InsecureSkipTLS);
         EXPECT_EQ(c.PanelGroup, "zarn-client");
       }},
      {"case variants of a key", "Client_ID = \"a\"\nPANEL_PORT = 1\nOpen_Browser = false\n",
       [](const Config& c, const std::string&) {
         EXPECT_EQ(c.ClientID, "a");
         EXPECT_EQ(c.PanelPort, 1);
         EXPECT_FALSE(c.OpenBrowser);
       }},
      {"case variants by Unicode folding: Kelvin sign and long s",
       "\"client_\u212Aey\" = \"kelvin\"\n\"in\u017Fecure_skip_tls\" = true\n\"client_\u00CFd\" = \"no\"\n",
       [](const Config& c, const std::string&) {
         EXPECT_EQ(c.ClientKey, "kelvin");
         EXPECT_TRUE(c.InsecureSkipTLS);
         EXPECT_EQ(c.ClientID, "");  // other letters that only look alike do not match
       }},
      {"the exact key wins over a case variant", "CLIENT_ID = \"fold\"\nclient_id = \"exact\"\nzz = 1\n",
       [](const Config& c, const std::string&) { EXPECT_EQ(c.ClientID, "exact"); }},
      {"unknown keys and tables ignored",
       "extra = 5\nclient_id = \"x\"\n[server]\nclient_id = \"nested\"\n[[list]]\na = 1\n",
       [](const Config& c, const std::string&) { EXPECT_EQ(c.ClientID, "x"); }},
      {"empty strings replace defaults and stay unresolved",
       "data_dir = \"\"\nfrpc_bin = \"\"\nlog_file = \"\"\npanel_addr = \"\"\n",
       [](const Config& c, const std::string&) {
         EXPECT_EQ(c.DataDir, "");
         EXPECT_EQ(c.FrpcBin, "");
         EXPECT_EQ(c.LogFile, "");
         EXPECT_EQ(c.PanelAddr, "");
       }},
      {"relative paths are joined and cleaned",
       "data_dir = \"../up/./d/\"\nlog_file = \"logs//z.log\"\nfrpc_config_path = \"a/../f.toml\"\n",
       [](const Config& c, const std::string& d) {
         EXPECT_EQ(c.DataDir, N(fs::path(d).parent_path().string() + "/up/d"));
         EXPECT_EQ(c.LogFile, N(d + "/logs/z.log"));
         EXPECT_EQ(c.FrpcConfigPath, N(d + "/f.toml"));
       }},
      {"utf-8 byte order mark skipped",
       "\xEF\xBB\xBF"
       "client_id = \"bom\"\n",
       [](const Config& c, const std::string&) { EXPECT_EQ(c.ClientID, "bom"); }},
      {"toml escapes and chinese", "client_key = \"a\\\"b\\\\c\\td\\u00e9中文\"\n",
       [](const Config& c, const std::string&) { EXPECT_EQ(c.ClientKey, "a\"b\\c\td\xC3\xA9中文"); }},
      {"negative and large integers", "panel_port = -9223372036854775808\n",
       [](const Config& c, const std::string&) { EXPECT_EQ(c.PanelPort, INT64_MIN); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "zarn-client.toml";
    fs::remove(path);
    if (c.file) WriteRaw(path, *c.file);
    auto r = Load(path.string());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    c.check(*r, D());
  }
}

TEST_F(ConfigTest, LoadFailures) {
  struct Case {
    const char* name;
    std::string file;
  };
  // Types are not converted: 7400.0 is refused although it is a whole number, and so is 1 for a
  // boolean. A key matched by case folding gets the same type check. The UTF-16 row needs the s
  // suffix, since a plain literal would be cut at its first zero byte.
  const Case cases[] = {
      {"syntax error", "client_id = \n"},
      {"port as a string", "panel_port = \"7400\"\n"},
      {"port as a float", "panel_port = 7400.0\n"},
      {"port as a boolean", "panel_port = true\n"},
      {"boolean as a string", "open_browser = \"true\"\n"},
      {"boolean as an integer", "insecure_skip_tls = 1\n"},
      {"text as an integer", "client_id = 5\n"},
      {"text as an array", "data_dir = [\"a\"]\n"},
      {"known key as a table", "[client_id]\nx = 1\n"},
      {"case variant with a wrong type", "PANEL_PORT = \"1\"\n"},
      {"utf-16 with byte order mark",
       "\xFF\xFE"
       "c\0=\0 \0\"\0x\0\"\0\n\0"s},
      {"invalid utf-8 in a string", "client_id = \"\xFF\"\n"},
      {"duplicate key", "client_id = \"a\"\nclient_id = \"b\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "bad.toml";
    WriteRaw(path, c.file);
    auto r = Load(path.string());
    ASSERT_FALSE(r.has_value());
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.error().Message().rfind(kPrefix, 0), 0u) << r.error().Message();
    // A reason must follow the prefix.
    EXPECT_GT(r.error().Message().size(), std::string(kPrefix).size());
  }
  // The type error names the key and the types.
  WriteRaw(dir_ / "bad.toml", "panel_port = \"7400\"\n");
  auto r = Load((dir_ / "bad.toml").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("\"panel_port\" must be an integer, not a string"), std::string::npos);
}

// Deeply nested keys would overflow the stack inside the TOML library: they are
// refused before it sees them, while dots that nest nothing still load.
TEST_F(ConfigTest, DeepNestingIsRefusedBeforeParsing) {
  // Builds a key of the given number of parts: dotted(3) is "a.a.a". The length is twice the parts
  // less one, so 35000 parts take 69999 bytes.
  auto dotted = [](int parts) {
    std::string k = "a";
    for (int i = 1; i < parts; ++i) k += ".a";
    return k;
  };
  const std::string deep = dotted(35000);  // about 70 KB
  struct Case {
    const char* name;
    std::string file;
    bool refused;
    std::string wantClientId;  // when loaded
  };
  // The 300 open braces are never closed, so a nesting message instead of a syntax error shows
  // that the check ran before the parser. The quoted, string and comment rows hold the same dots
  // where they open no level. In the multi-line row TOML drops the newline right after the opening
  // quotes but keeps the last one, hence the newline after deep in the wanted value.
  const Case cases[] = {
      {"dotted key", "client_id = \"x\"\n" + deep + " = 1\n", true, ""},
      {"table header", "[" + deep + "]\n", true, ""},
      {"array of tables header", "[[" + deep + "]]\n", true, ""},
      {"key inside an inline table", "t = { " + deep + " = 1 }\n", true, ""},
      {"nested inline tables", "t = " + std::string(300, '{') + "\n", true, ""},
      {"dotted key spread over spaces", "a . a . a" + std::string(1, ' ') + deep.substr(1) + " = 1\n", true,
       ""},
      {"dots in a quoted key", "\"" + deep + "\" = 1\nclient_id = \"q\"\n", false, "q"},
      {"dots in a string value", "client_id = \"" + deep + "\"\n", false, deep},
      {"dots in a literal string", "client_id = '" + deep + "'\n", false, deep},
      {"dots in a multi-line string", "client_id = \"\"\"\n" + deep + "\n\"\"\"\n", false, deep + "\n"},
      {"dots in a comment", "# " + deep + "\nclient_id = \"c\"\n", false, "c"},
      {"a modest dotted key", dotted(200) + " = 1\nclient_id = \"m\"\n", false, "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRaw(dir_ / "deep.toml", c.file);
    auto r = Load((dir_ / "deep.toml").string());
    if (c.refused) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message().rfind(kPrefix, 0), 0u) << r.error().Message();
      // Parser errors share the prefix, so this text is what tells a refusal from a failed parse.
      EXPECT_NE(r.error().Message().find("nested deeper than"), std::string::npos) << r.error().Message();
    } else {
      // Cut short so that a message quoting the 70 KB input can't flood the test log.
      ASSERT_TRUE(r.has_value()) << r.error().Message().substr(0, 300);
      EXPECT_EQ(r->ClientID, c.wantClientId);
    }
  }
}

TEST_F(ConfigTest, ConfigurationPathIsADirectory) {
  // Something exists at the path, so this must not fall back to defaults as a missing file does.
  fs::create_directories(dir_ / "conf.toml");
  auto r = Load((dir_ / "conf.toml").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), std::string(kPrefix) + "read " + N(D() + "/conf.toml") + ": is a directory");
}

#ifndef _WIN32
// POSIX only: Windows reports a file used as a folder as a missing path, not as "not a directory".
TEST_F(ConfigTest, StatFailureOtherThanMissingIsReturnedUnchanged) {
  // The path runs through a regular file, so looking it up fails with "not a directory" instead of
  // "no such file". Only the latter means defaults; taking the two as one would hide a wrong path.
  WriteRaw(dir_ / "file", "x");
  auto r = Load((dir_ / "file" / "zarn-client.toml").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "stat " + D() + "/file/zarn-client.toml: not a directory");
}
#endif

// A first start names a file that does not exist yet: its defaults land beside
// it, as a later start that loads the saved file places them, not in the
// working folder.
TEST_F(ConfigTest, MissingFileResolvesDefaultsAgainstItsFolder) {
  fs::create_directories(dir_ / "work");
  struct Case {
    const char* name;
    std::string path;  // from dir_/work
    std::string folder;
  } cases[] = {
      {"relative, folder missing too", "../conf/zarn-client.toml", D() + "/conf"},
      {"absolute with ..", D() + "/none/../x.toml", D()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = [&] {
      const zarn::testing::ScopedCwd cwd(dir_ / "work");
      return Load(c.path);
    }();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->DataDir, N(c.folder + "/data"));
    EXPECT_EQ(r->FrpcConfigPath, N(c.folder + "/data/frpc.toml"));
    EXPECT_EQ(r->LogFile, N(c.folder + "/data/zarn-client.log"));
    EXPECT_EQ(r->FrpcBin, "frpc");
    // Saved and loaded again, the paths stay where the first start put them.
    ASSERT_TRUE(r->Save().has_value());
    auto again = Load(r->ConfigPath);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(again->ConfigPath, r->ConfigPath);
    EXPECT_EQ(again->DataDir, r->DataDir);
    EXPECT_EQ(again->LogFile, r->LogFile);
  }
}

TEST_F(ConfigTest, EmptyPathGivesDefaultsAndCannotBeSaved) {
  auto r = Load("");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ConfigPath, "");
  EXPECT_EQ(r->DataDir, "./data");
  // Loading without a path is allowed, but a save has nowhere to write and must say so.
  auto s = r->Save();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "未指定配置文件路径");
}

TEST_F(ConfigTest, RelativeConfigPathIsMadeAbsolute) {
  WriteRaw(dir_ / "rel.toml", "client_id = \"r\"\n");
  // The guard for the working directory lives only as long as the lambda. The checks run after it
  // is gone, so the loaded paths must not depend on the current folder any more.
  auto r = [&] {
    const zarn::testing::ScopedCwd cwd(dir_);
    return Load("./sub/../rel.toml");
  }();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The folder "sub" does not exist, so the path has to be cleaned as text before the file is
  // looked up; otherwise the file would count as missing.
  EXPECT_EQ(r->ConfigPath, N(D() + "/rel.toml"));
  EXPECT_EQ(r->DataDir, N(D() + "/data"));
}

TEST_F(ConfigTest, FrpcBinBesideTheFile) {
  const auto path = (dir_ / "zarn-client.toml").string();
  struct Case {
    const char* name;
    std::string frpcBin;
    std::function<void()> prepare;
    std::string want;
  } cases[] = {
      {"a file beside", "frpc", [&] { WriteRaw(dir_ / "frpc", "#!/bin/sh\n"); }, N(D() + "/frpc")},
      {"a file in a subfolder", "bin/../bin/frpc",
       [&] {
         fs::create_directories(dir_ / "bin");
         WriteRaw(dir_ / "bin" / "frpc", "");
       },
       N(D() + "/bin/frpc")},
      {"a directory of that name", "frpc", [&] { fs::create_directories(dir_ / "frpc"); }, "frpc"},
      {"no entry", "frpc", [] {}, "frpc"},
      {"absolute, missing", "/nonexistent/frpc", [] {}, "/nonexistent/frpc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "frpc");
    fs::remove_all(dir_ / "bin");
    c.prepare();
    WriteRaw(path, "frpc_bin = \"" + c.frpcBin + "\"\n");
    auto r = Load(path);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->FrpcBin, c.want);
  }
  // With no file to load yet, frpc beside is found all the same.
  fs::remove(path);
  WriteRaw(dir_ / "frpc", "");
  auto r = Load(path);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->FrpcBin, N(D() + "/frpc"));
}

TEST(ConfigAbsFrom, Table) {
  struct Case {
    const char* dir;
    const char* path;
    const char* want;
  } cases[] = {
      {"/a/b", "", ""},
      {"/a/b", "/abs/./x", "/abs/./x"},  // absolute: unchanged
      {"/a/b", "c", "/a/b/c"},
      {"/a/b", "./data", "/a/b/data"},
      {"/a/b", "../c", "/a/c"},
      {"/a/b", "../../../c", "/c"},
      {"/a/b", "c//d/", "/a/b/c/d"},
      {"/a/b", "c/..", "/a/b"},
      {"rel", "../../x", "../x"},
      {"rel", "..", "."},
  };
  // On Windows an absolute path needs a drive: the rooted ones of the table get one.
  const auto A = [](std::string s) {
#ifdef _WIN32
    if (!s.empty() && s[0] == '/') s = "C:" + s;
#endif
    return s;
  };
  for (const auto& c : cases) {
    const std::string path = A(c.path);
    // A path returned unchanged keeps its separators; a joined one is written natively.
    const std::string want = std::string(c.want) == c.path ? path : N(A(c.want));
    EXPECT_EQ(AbsFrom(A(c.dir), path), want) << c.dir << " + " << c.path;
  }
}

TEST(ConfigEncode, DefaultsWithPasswordAreSixteenExactLines) {
  Config c;
  c.FrpcAdminPassword = "0123456789abcdef01234567";
  EXPECT_EQ(Encode(c),
            "data_dir = \"./data\"\n"
            "panel_addr = \"127.0.0.1\"\n"
            "panel_port = 7400\n"
            "server_url = \"\"\n"
            "client_id = \"\"\n"
            "client_key = \"\"\n"
            "frpc_bin = \"frpc\"\n"
            "proxy_url = \"\"\n"
            "frpc_config_path = \"./data/frpc.toml\"\n"
            "frpc_admin_addr = \"127.0.0.1:7401\"\n"
            "frpc_admin_user = \"admin\"\n"
            "frpc_admin_password = \"0123456789abcdef01234567\"\n"
            "log_file = \"./data/zarn-client.log\"\n"
            "open_browser = true\n"
            "insecure_skip_tls = false\n"
            "panel_group = \"\"\n");
}

TEST(ConfigEncode, StringEscapes) {
  Config c;
  c.ClientKey = "q\"b\\t\tn\nr\rf\fb\b\x01\x1b\x1f\x7f\0é中"s;
  c.PanelPort = -1;
  c.OpenBrowser = false;
  c.InsecureSkipTLS = true;
  const std::string text = Encode(c);
  EXPECT_NE(
      text.find("client_key = \"q\\\"b\\\\t\\tn\\nr\\rf\\fb\\b\\u0001\\u001b\\u001f\\u007f\\u0000é中\"\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("panel_port = -1\n"), std::string::npos);
  EXPECT_NE(text.find("open_browser = false\ninsecure_skip_tls = true\n"), std::string::npos);
}

TEST_F(ConfigTest, SaveThenLoadRoundTrip) {
  Config c;
  c.ConfigPath = (dir_ / "new" / "deeper" / "zarn-client.toml").string();
  c.DataDir = D() + "/d\"q";
  c.PanelAddr = "::1";
  c.PanelPort = 65535;
  c.ServerURL = "https://例子.测试/api?a=b&c=\"d\"";
  c.ClientID = "cli_\\x";
  c.ClientKey = "k\t\n\r\b\f\x01\x7f\x1b\0\\\"end 中文 \xF0\x9F\x98\x80"s;
  c.FrpcBin = "/opt/frpc bin/frpc";
  c.ProxyURL = "socks5://u:p@h:1";
  c.FrpcConfigPath = D() + "/frpc.toml";
  c.FrpcAdminAddr = "127.0.0.1:7401";
  c.FrpcAdminUser = "";
  c.FrpcAdminPassword = "0123456789abcdef01234567";
  c.LogFile = D() + "/日志/z.log";
  c.OpenBrowser = false;
  c.InsecureSkipTLS = true;
  c.PanelGroup = "面板 \"ops\"";
  ASSERT_TRUE(c.Save().has_value());

#ifndef _WIN32  // Windows has no mode bits: the file's access list is its own test
  struct stat st {};
  ASSERT_EQ(::stat(c.ConfigPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "new" / "deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif
  EXPECT_EQ(ReadRaw(c.ConfigPath), Encode(c));
  EXPECT_FALSE(fs::exists(c.ConfigPath + ".tmp"));

  auto r = Load(c.ConfigPath);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(Encode(*r), Encode(c));
  EXPECT_EQ(r->ClientKey, c.ClientKey);
  EXPECT_EQ(r->ConfigPath, c.ConfigPath);
}

TEST_F(ConfigTest, LoadThenSaveWritesResolvedPaths) {
  const auto path = (dir_ / "zarn-client.toml").string();
  WriteRaw(path, "# a comment\nclient_id = \"c\"\nunknown = 1\nLOG_FILE = \"l.log\"\n");
#ifndef _WIN32
  ::chmod(path.c_str(), 0644);
#endif
  auto r = Load(path);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->Save().has_value());
  const std::string text = ReadRaw(path);
  EXPECT_NE(text.find("data_dir = \"" + Q(D() + "/data") + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("frpc_config_path = \"" + Q(D() + "/data/frpc.toml") + "\"\n"), std::string::npos);
  EXPECT_NE(text.find("log_file = \"" + Q(D() + "/l.log") + "\"\n"), std::string::npos);
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the settings hold a key: never readable by others
#endif
}

TEST_F(ConfigTest, SaveFailuresLeaveTheOldFile) {
  // Folder creation fails: a regular file stands where the folder should be.
  WriteRaw(dir_ / "blocker", "x");
  Config c;
  // Two folders would be needed, and the error names "blocker", the part of the path that stands
  // in the way.
  c.ConfigPath = (dir_ / "blocker" / "sub" / "z.toml").string();
  auto s = c.Save();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "mkdir " + N(D() + "/blocker") + ": not a directory");

  // The target is a folder: the rename fails and nothing is left behind.
  fs::create_directories(dir_ / "target.toml" / "inner");
  // The same Config is used again with only its path changed; a failed save doesn't spoil the
  // object for the next one.
  c.ConfigPath = (dir_ / "target.toml").string();
  s = c.Save();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(fs::is_directory(dir_ / "target.toml" / "inner"));
  // The temporary file is complete by the time the rename fails, and it holds the settings, so
  // Save must delete it.
  EXPECT_FALSE(fs::exists(dir_ / "target.toml.tmp"));
}

#ifndef _WIN32
// A configuration reached through a symbolic link is saved to the file the
// link names, atomically; the link stays a link.
TEST_F(ConfigTest, SaveThroughASymbolicLinkWritesItsTarget) {
  struct Case {
    const char* name;
    fs::path link;                                     // what -c names
    // A chain lists one pair for each link, so the loops below can create and check them all.
    std::vector<std::pair<fs::path, fs::path>> links;  // link -> target as written in it
    fs::path real;                                     // the file that gets the settings
    bool realExists;
  };
  const Case cases[] = {
      {"absolute target",
       dir_ / "a.toml",
       {{dir_ / "a.toml", dir_ / "etc" / "real.toml"}},
       dir_ / "etc" / "real.toml",
       true},
      {"relative target",
       dir_ / "b.toml",
       {{dir_ / "b.toml", "etc/real.toml"}},
       dir_ / "etc" / "real.toml",
       true},
      {"chain of two",
       dir_ / "c.toml",
       {{dir_ / "c.toml", "d.toml"}, {dir_ / "d.toml", dir_ / "etc" / "real.toml"}},
       dir_ / "etc" / "real.toml",
       true},
      {"target not there yet",
       dir_ / "e.toml",
       {{dir_ / "e.toml", "etc/new.toml"}},
       dir_ / "etc" / "new.toml",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also removes new.toml and real.toml of earlier rows, so each row starts with just the files
    // it asks for.
    fs::remove_all(dir_ / "etc");
    fs::create_directories(dir_ / "etc");
    if (c.realExists) WriteRaw(c.real, "client_id = \"old\"\n");
    for (const auto& [link, target] : c.links) {
      // Removes the link itself and not the file it names; creating a link over an existing entry
      // would fail.
      fs::remove(link);
      // A relative target counts from the link's own folder, so "etc/real.toml" means the one
      // under dir_ whatever the working directory is.
      fs::create_symlink(target, link);
    }
    // In the last row the link leads nowhere, so Load treats the file as missing and returns
    // defaults. Save then has to follow the dangling link to find where to create the file.
    auto r = Load(c.link.string());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    r->ClientID = "new-id";
    ASSERT_TRUE(r->Save().has_value());

    for (const auto& [link, target] : c.links) {
      // Renaming the temporary file onto the link's own path would replace the link by a regular
      // file. symlink_status looks at the link without following it.
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << link;
      EXPECT_EQ(fs::read_symlink(link), target) << link;
    }
    EXPECT_EQ(ReadRaw(c.real), Encode(*r));
    EXPECT_FALSE(fs::exists(c.real.string() + ".tmp"));
    // The temporary file could be left beside either name, so both places are checked.
    EXPECT_FALSE(fs::exists(c.link.string() + ".tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(c.real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto back = Load(c.link.string());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->ClientID, "new-id");
  }
}

// Kills a process that keeps saving, at a random moment, several times: the
// file always holds one complete record, never a torn or empty one.
TEST_F(ConfigTest, KilledDuringSavesLeavesOldOrNewFile) {
  // The two records differ in length and in fill letter, so a cut or mixed file equals neither
  // encoding. Their size makes a save last long enough for a kill to land inside it.
  Config a, b;
  a.ConfigPath = b.ConfigPath = (dir_ / "z.toml").string();
  a.ClientKey = std::string(256 * 1024, 'a');
  b.ClientKey = std::string(200 * 1024, 'b');
  b.ClientID = "second";
  const std::string encA = Encode(a), encB = Encode(b);
  // Puts a complete record in place before the first kill, so the file must be whole in every
  // round.
  ASSERT_TRUE(a.Save().has_value());

  // The fixed seed repeats the same delays on each run; where a kill lands still depends on
  // scheduling.
  std::mt19937 rng(12345);
  for (int round = 0; round < 12; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop, so it can't return into the test framework and run the
      // other tests a second time. It saves b first, the record the parent waits for.
      for (int i = 0;; ++i) (void)(i % 2 ? a : b).Save();
    }
    // Let the child get going, then kill it at an arbitrary point of a save.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // At the start the file holds a's record, so seeing b's proves that the child has finished a
    // save. The time limit keeps a stuck child from hanging the test.
    while (ReadRaw(a.ConfigPath) != encB && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    // Waits 0 to 2999 microseconds, to spread the kills over different stages of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Collects the dead child and makes sure that nothing writes any more when the file is read
    // below.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Confirms that the child was still saving when the signal came and had not ended by itself.
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string now = ReadRaw(a.ConfigPath);
    ASSERT_TRUE(now == encA || now == encB) << "round " << round << ": " << now.size() << " bytes";
  }
  // A left-over temporary file does not disturb the next save.
  ASSERT_TRUE(a.Save().has_value());
  EXPECT_EQ(ReadRaw(a.ConfigPath), encA);
}
#endif

// Saves through one store run one at a time: the file is whole, and it is
// the last edit's record.
TEST_F(ConfigTest, ConcurrencyStoreSavesAreSerialised) {
  constexpr int kThreads = 4, kSaves = 10;
  Config base;
  base.ConfigPath = (dir_ / "z.toml").string();
  Store store(base);
  std::vector<std::string> keys;
  for (int t = 0; t < kThreads; ++t)
    keys.push_back(std::string(64 * 1024 + t * 997, static_cast<char>('a' + t)));
  std::atomic<int> failures{0};
  std::mutex lastMu;
  std::string last;  // the key of the edit made last
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kSaves; ++i) {
          auto saved = store.Save([&](Config& c) {
            c.ClientKey = keys[t];
            std::lock_guard lock(lastMu);
            last = keys[t];
          });
          if (!saved) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  auto loaded = Load(base.ConfigPath);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->ClientKey, last);
  Config want = base;
  want.ClientKey = last;
  EXPECT_EQ(ReadRaw(dir_ / "z.toml"), Encode(want));
}

}  // namespace
}  // namespace zarn::config

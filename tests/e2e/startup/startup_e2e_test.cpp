#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit.hpp"
#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using zarn::testing::ReadFile;
using zarn::testing::WaitUntil;
using zarn::testing::WriteFile;

const std::string kUsage =
    "Usage of zarn-client:\n"
    "  -c string\n"
    "    \t配置文件路径 (default \"./zarn-client.toml\")\n";
const std::string kStartRecord =
    " level=INFO msg=\"zarn-client 启动\" version=\"0.1.0 (unknown, 2026-12-02T13:11:31Z)\" "
    "panel=http://127.0.0.1:7400\n";
const std::string kPortTakenRecord =
    " level=ERROR msg=运行失败 err=\"listen tcp 127.0.0.1:7400: bind: address already in use\"\n";

// A listening loopback socket on port (0: a free one).
class Listener {
 public:
  explicit Listener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  bool Ok() const { return ok_; }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// A start with the default configuration runs a panel on 127.0.0.1:7400. The
// tests keep that port taken, so such a run ends at once with "运行失败" and
// exit code 1 after start-up has done its work: either this listener holds the
// port, or something else does and the outcome is the same.
class DefaultPanelPortTaken {
 public:
  DefaultPanelPortTaken() : l_(7400) {}

 private:
  Listener l_;
};

// The records of an output, each without its leading "time=…" (checked to be there).
std::vector<std::string> Records(const std::string& out) {
  std::vector<std::string> recs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, std::regex(R"(time=\S+( .*))"))) return {"malformed: " + line};
    recs.push_back(m[1].str() + "\n");
  }
  return recs;
}

// One run of the program in `cwd`, its output captured in files outside cwd.
// A default configuration opens a browser; with no xdg-open on the path a
// test run never starts one.
class Client : public zarn::testing::Proc {
 public:
  Client(const fs::path& cwd, const fs::path& outDir, const std::vector<std::string>& args)
      : Proc(ZARN_CLIENT_BINARY, args, {cwd, outDir, {{"PATH", "/nonexistent"}}, false}) {}
};

class Startup : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(work_); }

  // The entries of the working folder, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(work_))
      out.push_back(fs::relative(e.path(), work_));
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path Out(int n = 0) const { return root_ / ("out" + std::to_string(n)); }

  zarn::testing::Sandbox sandbox_{"startup"};
  const fs::path root_ = sandbox_.Path();
  const fs::path work_ = root_ / "work";
};

TEST_F(Startup, FirstStartCreatesConfigDataAndLog) {
  DefaultPanelPortTaken taken;
  std::string password;
  for (int run : {1, 2}) {
    SCOPED_TRACE(run);
    Client c(work_, Out(run), {});
    ASSERT_EQ(c.Wait(), 1);
    EXPECT_EQ(c.Stderr(), "");
    // The panel's start is told only once it listens.
    EXPECT_EQ(Records(c.Stdout()), (std::vector<std::string>{kStartRecord, kPortTakenRecord}));

    const std::string text = ReadFile(work_ / "zarn-client.toml");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("frpc_admin_password = \"([0-9a-f]{24})\"\n")));
    // The defaults' paths are placed beside the file, as a loaded file's are.
    const std::string data = (work_ / "data").string();
    std::string want =
        "data_dir = \"" + data + "\"\npanel_addr = \"127.0.0.1\"\npanel_port = 7400\nserver_url = \"\"\n" +
        "client_id = \"\"\nclient_key = \"\"\nfrpc_bin = \"frpc\"\nproxy_url = \"\"\n" +
        "frpc_config_path = \"" + data + "/frpc.toml\"\nfrpc_admin_addr = \"127.0.0.1:7401\"\n" +
        "frpc_admin_user = \"admin\"\nfrpc_admin_password = \"" + m[1].str() + "\"\nlog_file = \"" + data +
        "/zarn-client.log\"\nopen_browser = true\ninsecure_skip_tls = false\n" + "panel_group = \"\"\n";
    if (password.empty()) {
      password = m[1];
      EXPECT_EQ(text, want);  // sixteen lines
      struct stat st {};
      ASSERT_EQ(::stat((work_ / "zarn-client.toml").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ASSERT_EQ(::stat((work_ / "data").c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0755u);
    } else {
      // The second start found the file: its password is kept and the file is
      // not written again.
      EXPECT_EQ(m[1], password);
    }
  }
  // Both runs appended their records to the same log file.
  const std::string log = ReadFile(work_ / "data" / "zarn-client.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
  EXPECT_EQ(Entries(), (std::vector<std::string>{"data", "data/zarn-client.log", "zarn-client.toml"}));
}

TEST_F(Startup, CommandLineEndsTheProcess) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string version = "0.1.0 (unknown, 2026-12-02T13:11:31Z)\n";
  const Case cases[] = {
      {{"version"}, 0, version, ""},
      {{"version", "left", "-x"}, 0, version, ""},
      {{"version", "-c", "elsewhere/x.toml"}, 0, version, ""},
      {{"version", "-x"}, 2, "", "flag provided but not defined: -x\n" + kUsage},
      {{"-x", "version"}, 2, "", "flag provided but not defined: -x\n" + kUsage},
      {{"version", "-c"}, 2, "", "flag needs an argument: -c\n" + kUsage},
      {{"---c"}, 2, "", "bad flag syntax: ---c\n" + kUsage},
      {{"-h"}, 0, "", kUsage},
      {{"-help"}, 0, "", kUsage},
      {{"--help"}, 0, "", kUsage},
      {{"version", "-h"}, 0, "", kUsage},
      {{"-c="}, 1, "保存配置失败: 未指定配置文件路径\n", ""},
      // Registering a Windows service means nothing here, and reads or writes no file.
      {{"service", "install", "-c", "x.toml"},
       2,
       "",
       "service: install and uninstall work on Windows only; on Linux systemd runs the program "
       "(packaging/zarn-client.service)\n"},
      {{"service", "uninstall"},
       2,
       "",
       "service: install and uninstall work on Windows only; on Linux systemd runs the program "
       "(packaging/zarn-client.service)\n"},
      {{"service"},
       2,
       "",
       "service: missing action\n"
       "Usage: zarn-client service install [-c file]   register the Windows service \"zarn-client\"\n"
       "       zarn-client service uninstall            stop and remove it\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    Client client(work_, Out(n++), c.args);
    ASSERT_EQ(client.Wait(), c.code);
    EXPECT_EQ(client.Stdout(), c.out);
    EXPECT_EQ(client.Stderr(), c.err);
    EXPECT_TRUE(Entries().empty()) << Entries()[0];  // nothing read, nothing created
  }
}

// The system call the main thread of process pid is blocked in; -1 while it runs.
long BlockedSyscall(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string first;
  if (!(in >> first) || first == "running") return -1;
  try {
    return std::stol(first);
  } catch (...) {
    return -1;
  }
}

// Until the run phase watches for them, an interrupt or termination ends the
// program at once, as it does any program. A configuration "file" that is a
// pipe with a writer that writes nothing holds start-up in its read.
TEST_F(Startup, StopSignalDuringStartUpEndsTheProcess) {
  int n = 0;
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const fs::path fifo = work_ / "zarn-client.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Client client(work_, Out(n++), {});
    // Opening the writing end without waiting succeeds once the client opens the pipe to read it.
    int writer = -1;
    ASSERT_TRUE(WaitUntil(
        [&] {
          writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return writer >= 0;
        },
        10s))
        << client.Stderr();
    EXPECT_TRUE(WaitUntil([&] { return BlockedSyscall(client.Pid()) == SYS_read; }, 10s))
        << "blocked in " << BlockedSyscall(client.Pid());
    client.Signal(sig);
    EXPECT_EQ(client.Wait(5s), 128 + sig);
    ::close(writer);
    EXPECT_EQ(Entries(), std::vector<std::string>{"zarn-client.toml"});
    fs::remove(fifo);
  }
}

TEST_F(Startup, BadConfigurationCreatesNothing) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> args;
    std::string outPrefix;
  };
  const std::string abs = work_.string();
  const Case cases[] = {
      {"syntax error",
       [&] { WriteFile(work_ / "zarn-client.toml", "client_id = \n"); },
       {},
       "解析配置文件失败: "},
      {"wrong type",
       [&] { WriteFile(work_ / "zarn-client.toml", "panel_port = \"7400\"\n"); },
       {"run"},
       "解析配置文件失败: \"panel_port\" must be an integer, not a string"},
      {"utf-16",
       [&] {
         WriteFile(work_ / "zarn-client.toml",
                   "\xFF\xFE"
                   "c\0=\0 \0\"\0x\0\"\0\n\0"s);
       },
       {},
       "解析配置文件失败: "},
      {"a directory",
       [&] { fs::create_directories(work_ / "conf.toml"); },
       {"-c", "conf.toml"},
       "解析配置文件失败: read " + abs + "/conf.toml: is a directory"},
      {"a file on the path",
       [&] { WriteFile(work_ / "plain", "x"); },
       {"-c", "plain/z.toml"},
       "stat " + abs + "/plain/z.toml: not a directory"},
      // Running as root, permissions cannot stop us: procfs refuses new folders.
      {"unwritable folder on first start",
       [] {},
       {"-c", "/proc/zarn-e2e/z.toml"},
       "保存配置失败: mkdir /proc/zarn-e2e: no such file or directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_);
    fs::create_directories(work_);
    c.prepare();
    const auto before = Entries();
    std::vector<std::string> contents;
    for (const auto& e : before) contents.push_back(ReadFile(work_ / e));

    Client client(work_, Out(n++), c.args);
    ASSERT_EQ(client.Wait(), 1);
    const std::string out = client.Stdout();
    EXPECT_EQ(out.rfind(c.outPrefix, 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(client.Stderr(), "");
    EXPECT_EQ(Entries(), before);  // no password saved, no data folder, no log
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(ReadFile(work_ / before[i]), contents[i]);
  }
}

TEST_F(Startup, SubcommandAndOptionsSelectTheConfiguration) {
  struct Case {
    std::vector<std::string> args;
    const char* created;
  };
  const Case cases[] = {
      {{"-c", "other.toml", "version"}, "other.toml"},
      {{"start"}, "zarn-client.toml"},
      {{"", "-c", "x.toml"}, "x.toml"},
      {{"--c=sub/y.toml"}, "sub/y.toml"},
      {{"run", "--", "-c", "z.toml"}, "zarn-client.toml"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    fs::remove_all(work_);
    fs::create_directories(work_);
    DefaultPanelPortTaken taken;
    Client client(work_, Out(n++), c.args);
    ASSERT_EQ(client.Wait(), 1) << client.Stdout() << client.Stderr();
    EXPECT_NE(client.Stdout().find("zarn-client 启动"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(work_ / c.created));
    EXPECT_EQ(std::count_if(fs::recursive_directory_iterator(work_), fs::recursive_directory_iterator(),
                            [](const auto& e) { return e.path().extension() == ".toml"; }),
              1);
  }
}

// The configuration file holds the client key: a file others may read is
// pointed out once at start, and left as the operator set it.
TEST_F(Startup, ConfigurationReadableByOthersIsWarnedAbout) {
  struct Case {
    const char* name;
    int mode;          // -1: no file before the start
    bool hasPassword;  // false: start-up generates one and saves the file
    bool warns;
    unsigned modeAfter;
  };
  const Case cases[] = {
      {"group and others may read", 0644, true, true, 0644},
      {"group may read", 0640, true, true, 0640},
      {"others may read", 0604, true, true, 0604},
      {"owner only", 0600, true, false, 0600},
      {"others may only write", 0622, true, false, 0622},
      {"saved at start: written anew for the owner only", 0644, false, false, 0600},
      {"created at start", -1, false, false, 0600},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_);
    fs::create_directories(work_);
    const fs::path file = work_ / "zarn-client.toml";
    if (c.mode >= 0) {
      WriteFile(file,
                std::string(c.hasPassword ? "frpc_admin_password = \"keep\"\n" : "") + "log_file = \"\"\n");
      fs::permissions(file, static_cast<fs::perms>(c.mode));
    }
    // extract in a build without a carried frpc: start-up, one line, exit 0.
    Client client(work_, Out(n++), {"extract"});
    ASSERT_EQ(client.Wait(), 0) << client.Stdout() << client.Stderr();
    std::vector<std::string> want;
    if (c.warns) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
      want.push_back(" level=WARN msg=配置文件可被其他用户读取 path=" + file.string() + " mode=" + mode +
                     "\n");
    }
    std::string out = client.Stdout();
    const std::string last = "当前构建未内嵌 frpc\n";
    ASSERT_TRUE(out.ends_with(last)) << out;
    out.resize(out.size() - last.size());
    EXPECT_EQ(Records(out), want);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.modeAfter);
  }
}

TEST_F(Startup, ExistingPasswordAndEmptyLogFile) {
  const int port = Listener(0).Port();  // free a moment ago
  const std::string text =
      "frpc_admin_password = \"keep\"\nlog_file = \"\"\ndata_dir = \"d/e\"\n"
      "open_browser = false\npanel_port = " +
      std::to_string(port) + "\n";
  WriteFile(work_ / "zarn-client.toml", text);
  Client client(work_, Out(), {});
  ASSERT_TRUE(client.WaitForStdout("zarn-client 启动")) << client.Stdout() << client.Stderr();
  client.Signal(SIGINT);
  ASSERT_EQ(client.Wait(), 0);
  EXPECT_EQ(ReadFile(work_ / "zarn-client.toml"), text);  // nothing to save
  EXPECT_EQ(Entries(), (std::vector<std::string>{"d", "d/e", "zarn-client.toml"}));
}

}  // namespace

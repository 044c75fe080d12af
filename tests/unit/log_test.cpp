/*
 * Checks how a log record is quoted, laid out and timed, and how it reaches standard output and
 * the log file. The formatting tests call the functions directly and compare text, fixing the time
 * zone wherever the time is compared. The output tests go through Setup, whose path and limit hold
 * for the whole process and apply to every later record. They therefore call Setup with an empty
 * path before reading the file back, and capture standard output so that both copies can be
 * checked.
 */
#include "runtime/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit.hpp"
#include "platform/local_time.hpp"

namespace zarn::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using zarn::testing::ScopedTimeZone;

// The input is a std::string so that it can hold a NUL byte, given an explicit length.
struct QuoteCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(LogQuote, Table) {
  // Some literals are split in two because a hex escape takes every hex digit after it: "\xA0"
  // followed directly by b would be read as one longer escape.
  const std::vector<QuoteCase> cases = {
      {"plain", "hello", "hello"},
      {"empty", "", R"("")"},
      {"space", "a b", R"("a b")"},
      {"equals", "a=b", R"("a=b")"},
      {"lone equals", "=", R"("=")"},
      {"quote", R"(say "hi")", R"("say \"hi\"")"},
      {"lone backslash stays bare", R"(C:\data\frpc.exe)", R"(C:\data\frpc.exe)"},
      {"backslash inside quotes doubled", R"(a b\c)", R"("a b\\c")"},
      {"url", "http://127.0.0.1:7400", "http://127.0.0.1:7400"},
      {"negative number text", "-12", "-12"},
      {"chinese bare", "启动", "启动"},
      {"chinese with space", "zarn-client 启动", R"("zarn-client 启动")"},
      {"emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"valid replacement char", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"nul", std::string("a\0b", 3), R"("a\x00b")"},
      {"escape char", "\x1b[0m", R"("\x1b[0m")"},
      {"del", "a\x7f", R"("a\x7f")"},
      {"invalid byte", "\xff", R"("\xff")"},
      {"truncated chinese", "ok\xE4\xB8", R"("ok\xe4\xb8")"},
      {"truncated then ascii",
       "\xE4\xB8"
       "A",
       R"("\xe4\xb8A")"},
      {"overlong slash", "\xC0\xAF", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"c1 next line", "a\xC2\x85", R"("a\u0085")"},
      {"c1 csi", "\xC2\x9B", R"("\u009b")"},
      {"no-break space",
       "a\xC2\xA0"
       "b",
       R"("a\u00a0b")"},
      {"line separator", "a\xE2\x80\xA8", R"("a\u2028")"},
      {"ideographic space", "你\xE3\x80\x80好", R"("你\u3000好")"},
      {"zero width space", "\xE2\x80\x8B", R"("\u200b")"},
      {"byte order mark", "\xEF\xBB\xBFx", R"("\ufeffx")"},
      {"unassigned", "\xCD\xB8", R"("\u0378")"},
      {"private use plane", "\xF3\xB0\x80\x80", R"("\U000f0000")"},
      {"language tag", "\xF3\xA0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteIfNeeded(c.in), c.out) << c.name;
  }
}

TEST(LogFormat, RecordLayoutAndAttributeOrder) {
  auto t = sys_days{2026y / 12 / 2} + 13h + 11min + 31s + 45ms;
  // The lambda limits the UTC zone to this one call; the expected "Z" depends on it.
  const std::string line = [&] {
    const ScopedTimeZone utc("UTC0");
    return FormatRecord(t, Level::Info, "zarn-client 启动",
                        {{"version", "0.1.0 (unknown, 2026-12-02T13:11:31Z)"},
                         {"panel", "http://127.0.0.1:7400"},
                         {"port", 7400},
                         {"ok", true},
                         Err(zarn::Error("启动 frpc 失败: exit status 1"))});
  }();
  EXPECT_EQ(line,
            "time=2026-12-02T13:11:31.045Z level=INFO msg=\"zarn-client 启动\" "
            "version=\"0.1.0 (unknown, 2026-12-02T13:11:31Z)\" panel=http://127.0.0.1:7400 port=7400 ok=true "
            "err=\"启动 frpc 失败: exit status 1\"\n");
  // These checks start at " level=" because the time before it depends on the machine's zone. The
  // leading space and the final newline pin the ends of the match.
  EXPECT_NE(FormatRecord(t, Level::Warn, "x", {}).find(" level=WARN msg=x\n"), std::string::npos);
  // A URL's password in an attribute is hidden.
  EXPECT_NE(
      FormatRecord(t, Level::Warn, "x", {Err(zarn::Error(R"(Post "http://alice:S3cretPw@h/x": refused)"))})
          .find(R"(err="Post \"http://alice:***@h/x\": refused")"),
      std::string::npos);
  EXPECT_NE(FormatRecord(t, Level::Error, "x", {}).find(" level=ERROR msg=x\n"), std::string::npos);
}

class LogTimeZone : public ::testing::Test {
 protected:
  // The optional destroys the previous zone before it makes the next, so two never overlap, and
  // the last one ends with the fixture.
  void Use(const char* tz) { zone_.emplace(tz); }

 private:
  std::optional<ScopedTimeZone> zone_;
};

TEST_F(LogTimeZone, OffsetsAndTruncatedMilliseconds) {
  // 13:11:31.045999 UTC: the fraction is truncated, never rounded up.
  const auto t = sys_days{2026y / 12 / 2} + 13h + 11min + 31s + 45999us;
  // Rounding up here would carry through every field into 2027-01-01; truncation keeps .999.
  const auto late = sys_days{2026y / 12 / 31} + 23h + 59min + 59s + 999999us;
  struct Case {
    // POSIX zone strings count hours west of UTC, so their sign is the reverse of the printed
    // offset: "CST-8" prints +08:00 and "NST3:30" prints -03:30.
    const char* tz;
    system_clock::time_point t;
    const char* want;
  } cases[] = {
      {"CST-8", t, "2026-12-02T21:11:31.045+08:00"},
      {"UTC0", t, "2026-12-02T13:11:31.045Z"},
      {"IST-5:30", t, "2026-12-02T18:41:31.045+05:30"},
      {"NST3:30", t, "2026-12-02T09:41:31.045-03:30"},
      {"UTC0", late, "2026-12-31T23:59:59.999Z"},
      {"UTC0", sys_days{2026y / 1 / 1} + 0h, "2026-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    Use(c.tz);
    EXPECT_EQ(platform::FormatLocalTime(c.t, platform::TimeForm::Milliseconds), c.want) << c.tz;
  }
  Use("CST-8");
  // The current time cannot be known beforehand, so only its shape is checked, with three digits
  // of milliseconds and the offset of the zone just set.
  const std::regex shape(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+08:00 level=INFO msg=x\n$)");
  EXPECT_TRUE(std::regex_match(FormatRecord(system_clock::now(), Level::Info, "x", {}), shape));
}

class LogOutput : public ::testing::Test {
 protected:
  // Runs before sandbox_ is destroyed, so logging has left the file by the time its folder goes,
  // and the next test starts without one.
  void TearDown() override { log::Setup(""); }
  static std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A final newline adds no empty entry, so the size equals the number of records.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Must be declared before dir_, which is initialised from it.
  zarn::testing::Sandbox sandbox_{"log"};
  const fs::path dir_ = sandbox_.Path();
};

TEST_F(LogOutput, FileCreatedWithFolderAndDebugDropped) {
  const auto path = dir_ / "a" / "b" / "zarn-client.log";
  // Fixes the mask while Setup creates the file, so the mode check below does not depend on the
  // environment: a mask of 077 would turn 0644 into 0600.
  const mode_t oldMask = ::umask(022);
  log::Setup(path.string());
  ::umask(oldMask);
  ::testing::internal::CaptureStdout();
  Write(Level::Debug, "hidden");
  Info("shown", {{"k", "v"}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  log::Setup("");
  const std::string file = ReadAll(path);
  // Both outputs must get the same bytes, so the checks on the file below hold for standard output
  // too.
  EXPECT_EQ(file, out);
  ASSERT_EQ(Lines(file).size(), 1u);
  EXPECT_NE(file.find(" level=INFO msg=shown k=v\n"), std::string::npos);
  EXPECT_EQ(file.find("hidden"), std::string::npos);
#ifndef _WIN32  // no mode bits on Windows
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif

  // Setting up again appends to the same file.
  log::Setup(path.string());
  ::testing::internal::CaptureStdout();
  Warn("again");
  (void)::testing::internal::GetCapturedStdout();
  log::Setup("");
  // Two lines show that the second Setup kept the first record.
  EXPECT_EQ(Lines(ReadAll(path)).size(), 2u);
}

TEST_F(LogOutput, UnopenableFileStillLogsToStdout) {
  // A regular file where a folder should be: neither the folder nor the file can be made.
  std::ofstream(dir_ / "blocker") << "x";
  // Setup reports nothing back here; the test needs it to return normally and leave standard
  // output working.
  log::Setup((dir_ / "blocker" / "sub" / "x.log").string());
  ::testing::internal::CaptureStdout();
  log::Error("写入失败", {{"path", "/tmp/a b"}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" level=ERROR msg=写入失败 path=\"/tmp/a b\"\n"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir_ / "blocker" / "sub"));
}

TEST_F(LogOutput, ConcurrencyLinesNeverMix) {
  const auto path = dir_ / "c.log";
  log::Setup(path.string());
  constexpr int kThreads = 4, kLines = 200;
  // Long records make a write that is split between threads show up. The 800 records come to about
  // 1.26 MB, and Setup's default limit must stay above that, or the file would be moved aside and
  // its line count fall short.
  const std::string pad(1500, 'x');
  ::testing::internal::CaptureStdout();
  {
    // The threads are joined when this block ends, so all records are written before the capture
    // is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &pad] {
        for (int i = 0; i < kLines; ++i) Info("worker", {{"thread", t}, {"seq", i}, {"pad", pad}});
      });
    }
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  log::Setup("");
  // The thread number is matched as a single digit and the padding by its exact length, so
  // kThreads and pad cannot change freely without this pattern.
  const std::regex line(R"(^time=\S+ level=INFO msg=worker thread=(\d) seq=(\d+) pad=x{1500}$)");
  for (const auto& text : {ReadAll(path), out}) {
    const auto lines = Lines(text);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    // Threads may interleave in any way; what is checked is that each one counts up from 0 without
    // a gap.
    std::vector<int> next(kThreads, 0);
    for (const auto& l : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 120);
      const int t = std::stoi(m[1]);
      EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's records keep their order
    }
  }
}

// An error attribute keeps a long error text to a bounded excerpt.
TEST(LogErr, LongErrorTextsAreCut) {
  const std::string big(100000, 'x');
  const Attr a = Err(zarn::Error("前缀: " + big));
  // The three extra bytes are the UTF-8 form of the "…" that marks a cut, so the limit applies to
  // the text without its mark.
  EXPECT_LE(a.value.size(), utf8::kMaxTextBytes + 3);
  EXPECT_TRUE(a.value.starts_with("前缀: xxx"));
  EXPECT_TRUE(a.value.ends_with("…"));
  EXPECT_EQ(Err(zarn::Error("short")).value, "short");
}

// The log on disk is kept to its limit: the full file is moved to ".1" (replacing
// an older one) and a new one begun, so the two never hold more than twice it.
TEST_F(LogOutput, FileIsMovedAsideAtItsLimit) {
  const auto path = dir_ / "z.log";
  const auto older = dir_ / "z.log.1";
  // A record here takes roughly 60 bytes, so 500 of them fill the file several times and the ".1"
  // file is replaced more than once.
  constexpr std::uint64_t kLimit = 4096;
  log::Setup(path.string(), kLimit);
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 500; ++i) Info("record", {{"seq", i}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  log::Setup("");
  EXPECT_EQ(Lines(out).size(), 500u) << "standard output has every record";
  ASSERT_TRUE(fs::exists(older));
  // Neither file may pass the limit even by one record, so the move has to come before the write
  // that would cross it.
  EXPECT_LE(fs::file_size(path), kLimit);
  EXPECT_LE(fs::file_size(older), kLimit);
  // Whole records, in order across the two files, the newest last.
  auto lines = Lines(ReadAll(older));
  for (const auto& l : Lines(ReadAll(path))) lines.push_back(l);
  ASSERT_FALSE(lines.empty());
  const std::regex record(R"(^time=\S+ level=INFO msg=record seq=(\d+)$)");
  // The first surviving number is unknown, since earlier records went with the replaced files. -1
  // lets the first line through, and from there each number must be one higher than the last.
  int expect = -1;
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, record)) << l;
    const int seq = std::stoi(m[1]);
    if (expect >= 0) {
      EXPECT_EQ(seq, expect);
    }
    expect = seq + 1;
  }
  // The last record read was 499, so the newest one was not lost in a move.
  EXPECT_EQ(expect, 500);
}

}  // namespace
}  // namespace zarn::log

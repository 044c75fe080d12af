#include "frpc/output_filter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "frpc/manager.hpp"
#include "frpc_fixture.hpp"
#include "kit.hpp"

namespace zarn::frpc {
namespace {

using namespace std::chrono_literals;
using zarn::testing::FrpcFiles;
using zarn::testing::ReadFile;
using zarn::testing::WaitUntil;

TEST(OutputFilter, TellsAdminRequestLines) {
  // A line counts only as a whole: "code [400]" matches like "code [200]", and a trailing line
  // feed or CR LF makes no difference, but "code [2x0]", a missing bracket or text after the
  // bracket means the line is kept.
  const struct {
    const char* line;
    bool admin;
  } cases[] = {
      {"2027-01-02 08:38:32.859 [I] [http/middleware.go:35] http request: [/api/status]", true},
      {"2027-01-02 08:38:32.859 [I] [http/middleware.go:38] http response [/api/status]: code [200]\n", true},
      {"2027-01-02 08:38:32.859 [I] [http/middleware.go:38] http response [/api/reload]: code [400]\r\n",
       true},
      // A refused reload's reason stays.
      {"2027-01-02 08:38:32.859 [W] [http/middleware.go:40] http response [/api/reload]: error: invalid "
       "argument: "
       "proxy name [a] is duplicated",
       false},
      {"2027-01-02 08:38:32.859 [I] [client/control.go:165] [d33603b09f4fd7c2] [tcp1] start proxy success",
       false},
      // The same words inside another message, or not in frpc's line format.
      {"2027-01-02 08:38:32.859 [W] [client/control.go:163] [d336] [web] start error: http request: [/x]",
       false},
      {"http request: [/api/status]", false},
      {"2027-01-02 08:38:32.859 [I] [http/middleware.go:38] http response [/api/status]: code [2x0]", false},
      {"2027-01-02 08:38:32.859 [I] [http/middleware.go:35] http request: [/api/status", false},
      {"2027-01-02 08:38:32.859 [I] [http/middleware.go:35] http request: [/api/status] extra", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAdminRequestLine(c.line), c.admin) << c.line;
}

constexpr const char* kPoll =
    "2027-01-02 08:38:32.859 [I] [http/middleware.go:35] http request: [/api/status]\n"
    "2027-01-02 08:38:32.859 [I] [http/middleware.go:38] http response [/api/status]: code [200]\n";
constexpr const char* kLogin =
    "2027-01-02 08:38:32.859 [I] [client/service.go:331] login to server success\n";

// Lines are judged whole, however the stream is cut into reads.
TEST(OutputFilter, JudgesWholeLinesAcrossReads) {
  // Kept and dropped lines alternate, and the tail has no line feed, so the expected output also
  // depends on Finish handing over what is still held.
  const std::string stream = std::string(kLogin) + kPoll + "fatal line without a line feed";
  for (std::size_t cut = 1; cut <= 7; ++cut) {
    OutputFilter f;
    std::string out;
    for (std::size_t at = 0; at < stream.size(); at += cut)
      out += f.Feed(std::string_view(stream).substr(at, cut));
    out += f.Finish();
    EXPECT_EQ(out, std::string(kLogin) + "fatal line without a line feed") << "reads of " << cut << " bytes";
  }
}

// A line longer than the limit goes on as it comes: nothing holds more than the limit.
TEST(OutputFilter, LongLinePassesOnWithoutBeingHeld) {
  // With a limit of 16, the first 10 bytes are held; 10 more make 20, so all 20 come out at once
  // and the rest of that line follows unjudged. The lines of kPoll exceed 16 bytes too, yet are
  // dropped because they arrive complete in one call.
  OutputFilter f(16);
  EXPECT_EQ(f.Feed("0123456789"), "");
  EXPECT_EQ(f.Feed("abcdefghij"), "0123456789abcdefghij");
  EXPECT_EQ(f.Feed("klm\n"), "klm\n");
  EXPECT_EQ(f.Feed(kPoll), "") << "the next line is looked at again";
  EXPECT_EQ(f.Finish(), "");
}

// Against the stand-in: frpc's own log lines (it logs to its standard output)
// reach the output file and the recent lines alike, each once, and its lines
// about the admin requests (status polls, reloads) reach neither.
TEST(OutputFilter, FrpcLogReachesFileAndRingOnceWithoutAdminRequests) {
  FrpcFiles files;
  files.Write();
  Manager m(files.Settings({500ms, 500ms, 50ms}));
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(WaitUntil([&] {
    auto st = m.ProxyStatus();
    return st && st->size() == 2;
  }));
  // More polls on top of those in the wait above, so there are request lines for the filter to
  // drop.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.ProxyStatus());
  ASSERT_TRUE(m.Reload());
  // The port stays the same, so the running frpc can still be asked to reload, and it refuses the
  // unknown type.
  files.Write({}, "[[proxies]]\nname = \"x\"\ntype = \"nosuchtype\"\n");
  ASSERT_FALSE(m.Reload());

  // Puts back the line feed after each recent line, so the result can be compared byte for byte
  // with the file.
  auto joined = [&] {
    std::string all;
    for (const auto& l : m.Logs()) all += l + "\n";
    return all;
  };
  ASSERT_TRUE(
      WaitUntil([&] { return joined().find("unknown proxy type: nosuchtype") != std::string::npos; }));
  // The two are read at different moments while frpc is still running, so a single comparison
  // could catch one ahead of the other.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(files.Log()) == joined(); }))
      << "file:\n"
      << ReadFile(files.Log()) << "ring:\n"
      << joined();
  const std::string log = joined();
  for (const char* want : {"] login to server success", "[ssh] start proxy success",
                           "[web] start proxy success", "success reload conf",
                           "http response [/api/reload]: error: invalid argument: decode proxy at index 0: "
                           "unknown proxy type"}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
  EXPECT_EQ(log.find("http request:"), std::string::npos) << log;
  // Only answers with a status code have this text; the refused reload logs ": error:" instead and
  // was required above.
  EXPECT_EQ(log.find(": code ["), std::string::npos) << log;
  EXPECT_EQ(log.find("\x1b["), std::string::npos) << log;
}

}  // namespace
}  // namespace zarn::frpc

// Records for the Application log. Wine keeps no event log: it accepts the
// records (and shows their text in its debug output, channel eventlog), so
// what is checked here is that each kind is accepted for the source; the
// records themselves only the Event Viewer of a Windows machine shows.
#ifdef _WIN32

#include <gtest/gtest.h>

#include "platform/event_log.hpp"

namespace zarn::platform {
namespace {

TEST(EventLog, EachKindIsAccepted) {
  for (EventKind kind : {EventKind::Info, EventKind::Warning, EventKind::Error}) {
    EXPECT_TRUE(WriteEvent("zarn-client", kind, "zarn-client 测试记录")) << static_cast<int>(kind);
  }
}

}  // namespace
}  // namespace zarn::platform

#endif  // _WIN32

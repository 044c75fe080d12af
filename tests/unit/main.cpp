// The test program's entry: as in the client, the stop signals are blocked in
// every thread, so that a test that sends SIGTERM or SIGINT to the process
// reaches only its own signal watch, however many threads earlier tests left.
#include <gtest/gtest.h>

#include "platform/signals.hpp"

int main(int argc, char** argv) {
  zarn::platform::IgnoreBrokenPipe();
  zarn::platform::BlockTerminationSignals();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

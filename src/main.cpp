#include "app/startup.hpp"
#include "platform/signals.hpp"

int main(int argc, char** argv) {
  zarn::platform::BlockTerminationSignals();  // before any thread starts
  return zarn::app::RunMain(argc, argv);
}

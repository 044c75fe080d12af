#include "app/startup.hpp"
#include "platform/signals.hpp"

int main(int argc, char** argv) {
  zarn::platform::IgnoreBrokenPipe();
  return zarn::app::RunMain(argc, argv);
}

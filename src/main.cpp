#include "core/log.hpp"
#include "version.hpp"

int main() {
  zarn::log::Info("zarn-client 启动", {{"version", zarn::version::Full()}});
  return 0;
}

#include "platform/listen.hpp"

namespace zarn::platform {

bool ListenerReusesAddress() {
  return false;
}

}  // namespace zarn::platform

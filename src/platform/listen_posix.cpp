#include "platform/listen.hpp"

namespace zarn::platform {

bool ListenerReusesAddress() {
  return true;
}

}  // namespace zarn::platform

#include "platform/event_log.hpp"

namespace zarn::platform {

bool WriteEvent(const std::string&, EventKind, const std::string&) {
  return false;
}

}  // namespace zarn::platform

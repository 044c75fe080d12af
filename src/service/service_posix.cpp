#include "service/service.hpp"

namespace zarn::service {

namespace {

// There is no service control manager here: a systemd unit runs the program
// as a console program and is told about it through NOTIFY_SOCKET instead.
class NoServiceManager final : public Dispatcher {
 public:
  Result<bool> IsService() override { return false; }
  Status Dispatch(const std::string&, Handler&) override { return Fail("not a service"); }
};

}  // namespace

Dispatcher& SystemDispatcher() {
  static NoServiceManager d;
  return d;
}

}  // namespace zarn::service

#pragma once
#include <string>

namespace zarn::protocol {

// frpc's view of one proxy, as its admin API reports it.
struct ProxyStatus {
  std::string Name;
  std::string Status;
  std::string Error;
};

}  // namespace zarn::protocol

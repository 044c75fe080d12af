#pragma once
#include <string>

namespace zarn::protocol {

// frpc's view of one proxy, as its admin API reports it.
struct ProxyStatus {
  std::string Name;
  std::string Status;
  std::string Error;
  std::string RemoteAddr;  // "remote_addr": frps's address and port, or the domains
  std::string Plugin;      // "plugin": the plugin serving the proxy, "" for a local address
};

}  // namespace zarn::protocol

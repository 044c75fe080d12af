#pragma once
// Loopback ports for tests. A server of the test's own binds port 0 and
// reports the port it got; these are for the other cases.

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, for Asio
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zarn::testing {

// A loopback port nobody listened on a moment ago. Another process may take it
// before the program under test binds it, so this is only for a program that
// must be told its port before it starts and cannot report the one it bound.
inline int UnusedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// A loopback port held bound, not listening, for the object's life: a
// connection to it is refused, and nothing else can take the port meanwhile.
class RefusingPort {
 public:
  RefusingPort() : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.bind({boost::asio::ip::address_v4::loopback(), 0});
    port_ = socket_.local_endpoint().port();
  }
  int Port() const { return port_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  int port_ = 0;
};

}  // namespace zarn::testing

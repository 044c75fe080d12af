// The receiving end here is a Linux socket; the sender is what is tested.
#if defined(__linux__)

#include "platform/systemd_notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "kit.hpp"

namespace zarn::platform {
namespace {

namespace fs = std::filesystem;

// A bound datagram socket standing in for systemd's notification socket.
class Receiver {
 public:
  // name: a path, or "@name" for the abstract namespace.
  explicit Receiver(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    // The length is the offset of sun_path plus the name's bytes. An abstract name counts exactly
    // its bytes, while a path also counts its closing NUL: "@ab" adds 3, "/ab" adds 4.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      len += 1;
    }
    // A failure is only recorded here, so tests assert Bound() before they send.
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~Receiver() {
    if (fd_ >= 0) ::close(fd_);
    // A bound path stays in the file system after close, while an abstract name goes with its
    // socket.
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  bool Bound() const { return bound_; }
  // The next datagram, or "<none>" when nothing arrives within the deadline.
  std::string Next() {
    pollfd p{fd_, POLLIN, 0};
    // poll gives 0 after five seconds and -1 on an error; both count as no datagram.
    if (::poll(&p, 1, 5000) != 1) return "<none>";
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

// The pid and a random number keep runs side by side from binding the same name.
std::string uniqueName() {
  std::random_device rd;
  return "zarn-notify-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
}

TEST(SystemdNotify, SendsDatagramsToPathAndAbstractSockets) {
  for (std::string name : {(fs::temp_directory_path() / uniqueName()).string(), "@" + uniqueName()}) {
    SCOPED_TRACE(name);
    Receiver rx(name);
    ASSERT_TRUE(rx.Bound());
    // Both are sent before either is read: the socket queues them, and each Next() takes one whole
    // datagram, in order.
    ASSERT_TRUE(NotifyServiceManagerAt(name, "READY=1"));
    ASSERT_TRUE(NotifyServiceManagerAt(name, "STOPPING=1"));
    EXPECT_EQ(rx.Next(), "READY=1");
    EXPECT_EQ(rx.Next(), "STOPPING=1");
  }
}

TEST(SystemdNotify, FollowsNotifySocket) {
  const std::string name = "@" + uniqueName();
  Receiver rx(name);
  ASSERT_TRUE(rx.Bound());

  auto sent = [&] {
    zarn::testing::ScopedEnv set("NOTIFY_SOCKET", name);
    return NotifyServiceManager("READY=1");
  }();
  // Stays cleared until the test ends, when the destructor puts the earlier value back.
  zarn::testing::ScopedEnv unsetSocket("NOTIFY_SOCKET", nullptr);
  auto unset = NotifyServiceManager("READY=1");

  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.Next(), "READY=1");
  EXPECT_TRUE(unset) << "without systemd there is nothing to tell";
}

TEST(SystemdNotify, BadSocketNamesFail) {
  const std::string missing = (fs::temp_directory_path() / uniqueName()).string();
  // In turn: not absolute, nothing after the @, empty, longer than the 108 bytes of sun_path, and
  // a well-formed path with no socket bound.
  for (std::string name :
       {std::string("relative/path"), std::string("@"), std::string(""), std::string(200, '/'), missing}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(NotifyServiceManagerAt(name, "READY=1"));
  }
}

}  // namespace
}  // namespace zarn::platform

#endif

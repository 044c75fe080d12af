#pragma once
// Telling systemd about our state (the sd_notify datagram), for a unit of
// Type=notify: "READY=1" once the panel listens, "STOPPING=1" when stopping.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zarn::platform {

// Sends state to the socket named by NOTIFY_SOCKET. Without that variable
// (not started by systemd, or on Windows) nothing is sent and it succeeds.
Status NotifyServiceManager(std::string_view state);

// Sends state to the given notification socket: a file-system path starting
// with "/", or an abstract socket name written with a leading "@".
Status NotifyServiceManagerAt(const std::string& socketName, std::string_view state);

}  // namespace zarn::platform

#pragma once
// Listening-socket choices that differ between systems.

namespace zarn::platform {

// Whether a listening socket sets SO_REUSEADDR. On POSIX it lets a restart bind
// while connections of the previous run linger; on Windows it would let a second
// process bind the same port, so it stays off there.
bool ListenerReusesAddress();

}  // namespace zarn::platform

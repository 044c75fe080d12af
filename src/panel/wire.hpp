#pragma once
// The bytes of an answer on the wire.

#include <string>

#include "panel/app.hpp"

namespace zarn::panel {

// Appends res as an HTTP/1.x answer to out: the status line, the router's
// header fields in their order, then Content-Length (unless head), then the
// Connection field that keepAlive calls for in that version (none, "close" or
// "keep-alive"), and the body unless head.
// The bytes are those Boost.Beast's serializer writes for the same message; the
// router sets neither Connection nor Transfer-Encoding itself.
void AppendAnswer(std::string& out, const Response& res, unsigned version, bool head, bool keepAlive);

}  // namespace zarn::panel

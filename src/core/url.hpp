#pragma once
// Text rules for URLs that need no parser of a library: hiding a password that a
// URL carries, and the form of the management server's address.

#include <string>
#include <string_view>

namespace zarn::url {

// The text with the password of every "scheme://user:password@host" in it
// replaced by "***" ("http://alice:***@host/x"); the user name stays, so the
// operator can tell which account it was. The userinfo ends at the last "@"
// before the host's end ("/", "?", "#", white space, a quote or the text's end).
std::string MaskPasswords(std::string_view text);

// True when s is http://host[:port][/path] or https://… (the scheme in any
// letter case; a "user[:password]@" before the host allowed): host a name, an
// IPv4 address or a bracketed IPv6 address, port 1 to 65535, and neither a
// query, a fragment, a backslash, white space nor a control character anywhere.
bool IsHttpBase(std::string_view s);

}  // namespace zarn::url

#pragma once
// Finding a program the way the system would start it.

#include <string>

#include "core/error.hpp"

namespace zarn::platform {

// Returns the path of the executable `name` names. A bare name is looked up in
// the folders of the search path (PATH); a name with a folder separator is
// checked as it stands. A match must be a file, not a folder, and on POSIX it
// must carry an execute permission bit.
Result<std::string> FindExecutable(const std::string& name);

}  // namespace zarn::platform

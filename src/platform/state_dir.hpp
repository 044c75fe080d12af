#pragma once
// The machine-wide folder of the installed service: its configuration, data
// and logs. On Windows %ProgramData%\zarn-client, readable and writable by
// SYSTEM and the Administrators group only (the file there holds the client
// key); Linux packages use /var/lib/zarn-client, set up by the package.

#include <string>

#include "core/error.hpp"

namespace zarn::platform {

// The folder's path (it need not exist); an error where the system has none.
Result<std::string> MachineStateDir();

// Creates the folder when missing, and gives it (new or not) access rules of
// its own: SYSTEM and Administrators full control, inherited by everything
// created in it, nothing inherited from above, nobody else. On POSIX: mode 0700.
Status MakeAdminOnlyDir(const std::string& path);

}  // namespace zarn::platform

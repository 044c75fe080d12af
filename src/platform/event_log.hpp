#pragma once
// Records in the system's event log: on Windows the Application log, under a
// source that `service install` registers; elsewhere nothing (systemd's
// journal already holds the program's standard output).

#include <string>

namespace zarn::platform {

enum class EventKind { Info, Warning, Error };

// The one message of the source's message table: its text is the record's
// string as given ("%1").
inline constexpr unsigned kEventMessageId = 1;

// Writes one record; false when the log refused it (on systems without an
// event log: false, nothing written).
bool WriteEvent(const std::string& source, EventKind kind, const std::string& text);

}  // namespace zarn::platform

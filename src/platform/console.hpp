#pragma once
// The program's own text on standard output and standard error. The text is
// UTF-8. On Windows a console gets it as UTF-16 through WriteConsoleW, so it
// reads right whatever the console's code page (936, 437, ...); a file or a
// pipe gets the UTF-8 bytes unchanged, as on Linux.

#include <string_view>

namespace zarn::platform {

enum class StdStream { Out, Err };

// Writes all of text and flushes it; false when the write failed (no
// console, a closed pipe). A failed write leaves the stream usable.
bool WriteStd(StdStream stream, std::string_view text);

}  // namespace zarn::platform

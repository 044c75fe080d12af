#pragma once
// Opening a URL in the user's default browser.

#include <string>

namespace zarn::platform {

// Asks the system to open url in the default browser, without a shell and
// without waiting for it: "rundll32 url.dll,FileProtocolHandler <url>" on
// Windows, "xdg-open <url>" elsewhere when xdg-open is on the search path.
// Returns whether the opener was started; a failure is otherwise silent.
bool OpenBrowser(const std::string& url);

}  // namespace zarn::platform

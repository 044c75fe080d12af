#include "platform/windows_api.hpp"

#include "platform/event_log.hpp"
#include "platform/text_windows.hpp"

namespace zarn::platform {

bool WriteEvent(const std::string& source, EventKind kind, const std::string& text) {
  HANDLE log = RegisterEventSourceW(nullptr, win::Widen(source).c_str());
  if (log == nullptr) return false;
  WORD type = EVENTLOG_INFORMATION_TYPE;
  if (kind == EventKind::Warning) type = EVENTLOG_WARNING_TYPE;
  if (kind == EventKind::Error) type = EVENTLOG_ERROR_TYPE;
  const std::wstring wide = win::Widen(text);
  LPCWSTR strings[] = {wide.c_str()};
  const BOOL ok = ReportEventW(log, type, 0, kEventMessageId, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(log);
  return ok != 0;
}

}  // namespace zarn::platform

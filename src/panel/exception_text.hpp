#pragma once
// The text of a caught exception for the panel's log records.

#include <exception>
#include <string>

namespace zarn::panel {

inline std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "未知异常";
  }
}

}  // namespace zarn::panel

#pragma once
// Errors are values: an Error carries the text the operator sees and, when it
// wraps another error, that cause (reachable through Cause()).

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zarn {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "context: cause" — the text of the cause follows the context and ": ",
  // and the cause stays reachable.
  static Error Wrap(std::string_view context, Error cause) {
    Error e(std::string(context) + ": " + cause.message_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  // The innermost error of a chain (itself when it wraps nothing).
  const Error& Root() const { return cause_ ? cause_->Root() : *this; }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected(std::move(e));
}

}  // namespace zarn

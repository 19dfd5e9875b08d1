#pragma once
// The one error type of kelm: errors are values, returned in Result<T>.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kelm {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A sentinel error: copies of it compare equal to it through is(), whatever
  // their text, the way callers test for "no such pane" and the like.
  static Error sentinel(std::string message);
  // An error from the operating system: "<context>: <strerror>" (or just the
  // strerror text when context is empty), remembering errno.
  static Error sys(int errnum, std::string_view context = {});
  // An error that keeps the one it was made from (%w): "<message>: <cause>".
  static Error wrap(std::string_view message, const Error& cause);
  // An error with its own whole text that still is() whatever cause is.
  static Error wrapText(std::string text, const Error& cause);

  const std::string& message() const { return message_; }
  // errno of this error or of the first one it wraps that has one; 0 if none.
  int errnum() const;
  // Whether this error is, or wraps, the sentinel.
  bool is(const Error& sentinel) const;

 private:
  std::string message_;
  int errnum_ = 0;
  const void* id_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace kelm

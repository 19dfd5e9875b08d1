#pragma once
// The one error type of kelm: errors are values, returned in Result<T>.

#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace kelm {

// What kind of failure an error is. Whoever answers for it (an HTTP route,
// a command's exit) picks its status from the kind, never from the text.
enum class ErrorKind {
  Other,        // anything else: the caller's own fault
  BadInput,     // the request itself is wrong
  Refused,      // allowed to no one who asks this way
  NotFound,     // what it names is not there
  Gone,         // what it names was there and is not any more
  NotAllowed,   // the thing is there, but not for this method
  Conflict,     // it clashes with what is there now
  TooLarge,     // more than the limit takes
  Unsupported,  // a kind of content that is not taken
  Unavailable,  // not here now, or not on this machine
  NotBuilt,     // asked of a kelm (here or elsewhere) that cannot do it yet
  Upstream,     // what it was passed on to (a program, another machine) failed
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // reason: the one word some answers carry beside the text ("secret").
  Error(ErrorKind kind, std::string message, std::string reason = {})
      : message_(std::move(message)), reason_(std::move(reason)), kind_(kind) {}

  // A sentinel error: copies of it compare equal to it through is(), whatever
  // their text, the way callers test for "no such pane" and the like.
  static Error sentinel(std::string message);
  static Error sentinel(ErrorKind kind, std::string message, std::string reason = {});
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
  // The kind and reason word of this error or, when it has none, of the
  // first one it wraps that has.
  ErrorKind kind() const;
  const std::string& reason() const;
  // The whole body an answer for this error carries, where it holds more
  // than the text and reason (a refusal's own fields, in their own order).
  // Only this error's own, never a cause's: a wrap's text is its own.
  Error with_details(nlohmann::ordered_json body) &&;
  const nlohmann::ordered_json* details() const { return details_.get(); }

 private:
  std::string message_;
  std::string reason_;
  ErrorKind kind_ = ErrorKind::Other;
  int errnum_ = 0;
  const void* id_ = nullptr;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const nlohmann::ordered_json> details_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace kelm

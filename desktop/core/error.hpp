#pragma once
// The agent client's error value: a text and, where one failure wraps
// another, the chain of its causes. A refused HTTP call may also carry its
// status, so a caller can tell a 404 apart from other failures.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace varlith::core {

// What part of an exchange the HTTP client's error comes from.
enum class HttpKind { None, Connect, Build, Send, Timeout };

struct Error {
  std::string text;
  std::shared_ptr<const Error> cause;
  // Set only on the `Status` error ("HTTP {}").
  std::optional<std::uint16_t> status;
  // Set only on the HTTP client's "error sending request" errors.
  HttpKind kind = HttpKind::None;

  // The text followed by each cause after ": ".
  std::string chain() const;
  Error caused_by(Error inner) &&;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error{std::move(text), {}, {}}); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
Error error_with_cause(std::string text, Error cause);
// The error of an answer outside 200 to 299: "HTTP {}".
Error status_error(std::uint16_t status);
// "{}: not text" with the name; the I/O error is not kept.
Error error_not_text(std::string_view name);
// "{}: {}" of context and detail.
Error error_with_detail(std::string_view context, std::string detail);

}  // namespace varlith::core

#pragma once
// The one error value of the vault store: a chain of messages, the outermost
// first (a context naming the operation and its path, then the cause it
// wraps), and a kind, so that a conflict is told apart by kind, never by text.

#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace vault {

enum class ErrorKind { Other, Conflict };

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::vector<std::string> messages;  // outermost first

  bool is_conflict() const { return kind == ErrorKind::Conflict; }
  // The messages joined by ": ".
  std::string chain() const;
  // This error under an outer context message.
  Error context(std::string outer) &&;
};

template <class T>
using Result = std::expected<T, Error>;

Error message_error(std::string text);
Error io_error(std::error_code ec);
Error io_error(int errno_value);
Error conflict_error();

inline constexpr const char* kNotInVault = "not a path in the vault";

}  // namespace vault

/*
 * Makes the store's errors and joins their messages: a cause comes first, and context() then puts
 * outer messages in front of it.
 */
#include "desktop/vault/error.hpp"

namespace vault {

std::string Error::chain() const {
  std::string out;
  for (const std::string& m : messages) {
    if (!out.empty()) out.append(": ");
    out.append(m);
  }
  return out;
}

// Consumes the error it is called on, so a named one must be moved.
Error Error::context(std::string outer) && {
  messages.insert(messages.begin(), std::move(outer));
  return std::move(*this);
}

Error message_error(std::string text) { return Error{ErrorKind::Other, {std::move(text)}}; }
Error io_error(std::error_code ec) { return Error{ErrorKind::Other, {ec.message()}}; }
Error io_error(int errno_value) { return io_error(std::error_code(errno_value, std::system_category())); }
Error conflict_error() { return Error{ErrorKind::Conflict, {"the note changed on disk since it was opened"}}; }

}  // namespace vault

/*
 * Builds error values and joins a failure with its causes into one text; causes are held as shared
 * const pointers, so copying an error shares its chain.
 */
#include "desktop/core/error.hpp"

namespace varlith::core {

std::string Error::chain() const {
  std::string s = text;
  for (const Error* c = cause.get(); c; c = c->cause.get()) s += ": " + c->text;
  return s;
}

Error Error::caused_by(Error inner) && {
  // A cause already set on this error is replaced, not moved further down the chain.
  cause = std::make_shared<const Error>(std::move(inner));
  return std::move(*this);
}

Error error_with_cause(std::string text, Error cause) {
  return Error{std::move(text), std::make_shared<const Error>(std::move(cause)), {}};
}

Error status_error(std::uint16_t status) { return Error{"HTTP " + std::to_string(status), {}, status}; }

Error error_not_text(std::string_view name) { return Error{std::string(name) + ": not text", {}, {}}; }

Error error_with_detail(std::string_view context, std::string detail) {
  return Error{std::string(context) + ": " + detail, {}, {}};
}

}  // namespace varlith::core

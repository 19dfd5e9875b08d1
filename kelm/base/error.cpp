#include "kelm/base/error.hpp"

#include <cstring>
#include <nlohmann/json.hpp>

namespace kelm {

Error Error::sentinel(std::string message) {
  Error e(std::move(message));
  // The identity lives as long as the program; copies share the pointer.
  e.id_ = new char{};
  return e;
}

Error Error::sentinel(ErrorKind kind, std::string message, std::string reason) {
  Error e = sentinel(std::move(message));
  e.kind_ = kind;
  e.reason_ = std::move(reason);
  return e;
}

Error Error::sys(int errnum, std::string_view context) {
  std::string text = std::strerror(errnum);
  // Go-style lower-case first letter, since messages are lower-case sentences.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  Error e(context.empty() ? text : std::string(context) + ": " + text);
  e.errnum_ = errnum;
  return e;
}

Error Error::wrap(std::string_view message, const Error& cause) {
  Error e(std::string(message) + ": " + cause.message_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::wrapText(std::string text, const Error& cause) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

int Error::errnum() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->errnum_) return e->errnum_;
  return 0;
}

bool Error::is(const Error& sentinel) const {
  if (!sentinel.id_) return false;
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->id_ == sentinel.id_) return true;
  return false;
}

ErrorKind Error::kind() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ != ErrorKind::Other) return e->kind_;
  return ErrorKind::Other;
}

const std::string& Error::reason() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (!e->reason_.empty()) return e->reason_;
  return reason_;
}

Error Error::with_details(nlohmann::ordered_json body) && {
  details_ = std::make_shared<const nlohmann::ordered_json>(std::move(body));
  return std::move(*this);
}

}  // namespace kelm

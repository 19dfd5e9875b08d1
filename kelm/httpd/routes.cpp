/*
 * Turns results, errors and plain text into HTTP answers, and answers a service's requests from
 * its own table. A result goes through writeResult, a failed one on to writeError, which joins the
 * status from statusOf with the body from errorBody; both end in writeJSON. sameOrigin stands
 * apart and judges a request by its headers alone.
 */
#include "kelm/httpd/routes.hpp"

#include "kelm/base/format.hpp"
#include "kelm/base/jsontext.hpp"

namespace kelm::httpd {

// The replace handler puts U+FFFD where a string holds invalid UTF-8; the default one would throw
// in the middle of an answer.
std::string markupSafeJSON(const Json& v) {
  return escape_markup(v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}
std::string markupSafeJSON(const nlohmann::json& v) {
  return escape_markup(v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

void writeJSON(ResponseWriter& w, int status, const Json& v, std::vector<std::pair<std::string, std::string>> headers) {
  for (auto& [k, val] : headers) w.header().set(k, val);
  w.header().set("content-type", "application/json;charset=utf-8");
  w.write_header(status);
  w.write(markupSafeJSON(v) + "\n");
}

void writeJSON(ResponseWriter& w, int status, const nlohmann::json& v,
               std::vector<std::pair<std::string, std::string>> headers) {
  for (auto& [k, val] : headers) w.header().set(k, val);
  w.header().set("content-type", "application/json;charset=utf-8");
  w.write_header(status);
  w.write(markupSafeJSON(v) + "\n");
}

void text(ResponseWriter& w, int status, std::string_view message) {
  w.header().set("content-type", "text/plain;charset=utf-8");
  // The status goes before the body: on a BufferedWriter, a write without one settles on 200, and
  // the first status stays.
  w.write_header(status);
  w.write(message);
}

int statusOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::BadInput: return 400;
    case ErrorKind::Refused: return 403;
    case ErrorKind::NotFound: return 404;
    case ErrorKind::Gone: return 410;
    case ErrorKind::NotAllowed: return 405;
    case ErrorKind::Conflict: return 409;
    case ErrorKind::TooLarge: return 413;
    case ErrorKind::Unsupported: return 415;
    case ErrorKind::Unavailable: return 503;
    case ErrorKind::NotBuilt: return 501;
    case ErrorKind::Upstream: return 502;
    case ErrorKind::Other: break;
  }
  return 500;
}

ErrorKind kindOf(int status) {
  for (ErrorKind k : {ErrorKind::BadInput, ErrorKind::Refused, ErrorKind::NotFound, ErrorKind::Gone,
                      ErrorKind::NotAllowed, ErrorKind::Conflict, ErrorKind::TooLarge, ErrorKind::Unsupported,
                      ErrorKind::Unavailable, ErrorKind::NotBuilt, ErrorKind::Upstream})
    if (statusOf(k) == status) return k;
  return ErrorKind::Other;
}

Json errorBody(const Error& e) {
  // Details replace the whole body, so the message and reason are not added to them.
  if (const Json* d = e.details()) return *d;
  Json body{{"error", e.message()}};
  if (!e.reason().empty()) body["reason"] = e.reason();
  return body;
}

void writeError(ResponseWriter& w, const Error& e, std::vector<std::pair<std::string, std::string>> headers) {
  writeJSON(w, statusOf(e.kind()), errorBody(e), std::move(headers));
}

void writeResult(ResponseWriter& w, const Result<Json>& r, std::vector<std::pair<std::string, std::string>> headers) {
  if (!r) return writeError(w, r.error(), std::move(headers));
  writeJSON(w, 200, *r, std::move(headers));
}

bool Routes::ServeHTTP(ResponseWriter& w, Request& r) {
  // Filled at the first request, because a base constructor could not reach the derived routes().
  // Requests arriving together wait until the table is complete.
  std::call_once(own_once_, [this] { routes(own_); });
  return own_.serve(w, r);
}

bool sameOrigin(const Request& r) {
  if (!r.header.get("x-varlith-token").empty()) return true;
  if (r.header.has("sec-fetch-site")) {
    std::string site = r.header.get("sec-fetch-site");
    // "none" marks a request the user began, such as a typed address. Passing here still leaves
    // the origin check below.
    if (site != "same-origin" && site != "none") return false;
  }
  if (!r.header.has("origin")) return true;
  std::string origin = r.header.get("origin");
  auto scheme = origin.find("://");
  // An opaque origin, sent as "null", has no scheme and is refused here.
  if (scheme == std::string::npos || scheme == 0) return false;
  std::string rest = origin.substr(scheme + 3);
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (host.empty()) return false;
  return to_lower(host) == to_lower(r.host);
}

}  // namespace kelm::httpd

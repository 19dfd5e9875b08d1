#pragma once
// The vault's fetch on a plugin's behalf (POST /api/docs/vault/http) and the
// checks the plugin routes share with it.

#include <cstddef>
#include <functional>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/httpd/http.hpp"

namespace kelm::docs {

// The most a fetch request's body may be: a 5 MiB body in base64 and room
// for the rest.
constexpr std::size_t kMaxFetchRequest = 7056042;

// Whether the request comes from a page of the agent itself, by its
// sec-fetch-site and origin alone: the agent's token is no pass here, since
// a plugin's page may hold one.
bool sameOrigin(const httpd::Request& r);
// One JSON value from at most limit bytes of the body; a longer body does not decode.
Result<Json> decodeJSON(const httpd::Request& r, std::size_t limit);

// Whether the request is the machine owner's (absent: every request is).
using OwnerCheck = std::function<bool(const httpd::Request&)>;
void proxyHTTP(httpd::ResponseWriter& w, const httpd::Request& r, const OwnerCheck& isOwner);

}  // namespace kelm::docs

#pragma once
// The HTTP client with the body of a 2xx answer handed over chunk by chunk
// as it arrives, for bodies that must never be held whole (downloads) or
// must stop at a size while they are read. Any other answer's body is read
// and dropped.

#include <functional>
#include <optional>
#include <string_view>

#include "desktop/core/http.hpp"

namespace varlith::core {

// An error stops the exchange; it becomes the answer's body error.
using BodySink = std::function<std::optional<Error>(std::string_view chunk)>;
Task<Result<HttpResponse>> http_send_streamed(HttpRequest rq, BodySink sink);

}  // namespace varlith::core

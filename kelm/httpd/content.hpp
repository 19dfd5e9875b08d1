#pragma once
// Answering with the content of a file: validators, conditional requests and
// byte ranges (RFC 9110), and content-type sniffing by the WHATWG MIME
// Sniffing rules for a resource of unknown type.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/httpd/http.hpp"

namespace kelm::httpd {

std::string httpDate(int64_t unixSeconds);
// The three date forms a client may send; none when s is none of them.
std::optional<int64_t> parseHTTPDate(std::string_view s);

// The content type of bytes (the first 512 are looked at).
std::string SniffContentType(std::string_view bytes);

// One part of an answer's body: text, then length bytes of the content from start.
struct ContentPiece {
  std::string text;
  int64_t start = 0, length = 0;
};

// What to answer for content of size bytes modified at mtime (Unix
// nanoseconds). With status 200 or 206 the headers are set and pieces make
// the body; 304 is answered already; 412 and 416 carry their text in message.
struct ContentPlan {
  int status = 200;
  std::vector<ContentPiece> pieces;
  int64_t length = 0;  // bytes of the whole body
  std::string message;
};
ContentPlan planContent(ResponseWriter& w, const Request& r, int64_t size, int64_t mtime,
                        const std::string& contentType);

// Answers r with data, honouring conditional and range requests (multipart
// for several ranges). contentType, when empty, is sniffed from the data.
void serveContent(ResponseWriter& w, const Request& r, std::string_view data, int64_t mtime,
                  std::string contentType);

// The same for an open file (fd is taken over and closed): the bytes go from
// the file to the client as it takes them, never held in memory. The
// connection is closed after the answer.
void ServeFile(ResponseWriter& w, const Request& r, int fd, int64_t size, int64_t mtime,
               const std::string& contentType);

}  // namespace kelm::httpd

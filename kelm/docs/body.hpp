#pragma once
// The body of a new document or an update, read from JSON, a form, a
// multipart form with a file, or plain text, within the documents' limits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/httpd/http.hpp"

namespace kelm::docs {

// A whole request body is read through this limit (1 MiB and 64 KiB).
constexpr std::size_t kBodyLimit = 1114112;

struct FromFile {
  std::string pane, path;
};

struct Body {
  std::string title, content, name, session, paneId, agent, source;
  int64_t baseVersion = 0;
  std::string copyOf, folder;
  std::optional<FromFile> fromFile;
  std::string origin;
};

struct ReadBody {
  Body body;
  std::string title, text;
  std::optional<Error> error;  // a store error (ErrTooLarge, ErrNotUTF8, ErrEmpty)
};
ReadBody readBody(const httpd::Request& r);

// One part of a multipart form.
struct FormPart {
  std::string name, filename, type, data;
  bool file = false;  // it had a filename
};
// The parts of a multipart/form-data body; none when it does not parse.
std::optional<std::vector<FormPart>> parseMultipart(std::string_view body, std::string_view boundary);

// The media type of a content-type header, lower-cased, and its parameters.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  std::string param(std::string_view key) const;
};
MediaType parseMediaType(std::string_view header);

}  // namespace kelm::docs

/*
 * Turns the body of an HTTP request into a document's fields and text. readBody picks a reader by
 * the media type: parts for a multipart form, JSON, or the raw bytes for text. The multipart
 * reader uses parseMediaType twice, for the boundary and for the parameters of each part's
 * disposition. Whichever reader ran, the text then passes the same size and content checks, and
 * callers must look at the error first, since fields may already be filled when it is set.
 */
#include "kelm/docs/body.hpp"

#include "kelm/base/files.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/docs/rules.hpp"
#include "kelm/docs/store.hpp"

namespace kelm::docs {

namespace {

constexpr std::size_t kBodyMaxText = 1048576;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return out;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool bodyTokenChar(char c) {
  return c > 0x20 && c < 0x7F && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// A JSON key of the body: absent or null is fine, another type is not.
bool bodyTake(const Json& j, const char* key, std::string& into) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  into = it->get<std::string>();
  return true;
}

bool decodeBody(const Json& j, Body& b) {
  // A body of plain null counts as an object without keys: all the fields keep their defaults.
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  if (!(bodyTake(j, "title", b.title) && bodyTake(j, "content", b.content) && bodyTake(j, "name", b.name) &&
        bodyTake(j, "session", b.session) && bodyTake(j, "paneId", b.paneId) && bodyTake(j, "agent", b.agent) &&
        bodyTake(j, "source", b.source) && bodyTake(j, "copyOf", b.copyOf) && bodyTake(j, "folder", b.folder) &&
        bodyTake(j, "origin", b.origin)))
    return false;
  if (auto it = j.find("baseVersion"); it != j.end() && !it->is_null()) {
    // A number above INT64_MAX would turn negative in the conversion below, so it is refused here.
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)))
      return false;
    b.baseVersion = it->get<int64_t>();
  }
  if (auto it = j.find("fromFile"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return false;
    FromFile f;
    if (!bodyTake(*it, "pane", f.pane) || !bodyTake(*it, "path", f.path)) return false;
    b.fromFile = f;
  }
  return true;
}

}  // namespace

std::string MediaType::param(std::string_view key) const {
  for (const auto& [k, v] : params)
    if (k == key) return v;
  return "";
}

// A malformed header gives an empty type, the same as no header, and readBody then reads the body
// as JSON. Parameters keep their order, with keys in lower case and values as written.
MediaType parseMediaType(std::string_view h) {
  MediaType m;
  std::size_t semi = h.find(';');
  std::string type = lower(trimOWS(h.substr(0, semi)));
  std::size_t slash = type.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == type.size()) return {};
  for (char c : type)
    if (c != '/' && !bodyTokenChar(c)) return {};
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : h.substr(semi + 1);
  while (!rest.empty()) {
    rest = trimOWS(rest);
    if (rest.empty()) break;
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return {};
    std::string key = lower(trimOWS(rest.substr(0, eq)));
    rest = trimOWS(rest.substr(eq + 1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      // A semicolon inside quotes does not end the value, and a backslash takes the next character
      // as it is: "a\"b;c" gives a"b;c. Reaching the end without a closing quote makes the whole
      // header malformed.
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      if (i >= rest.size()) return {};
      rest.remove_prefix(i + 1);
      std::size_t next = rest.find(';');
      if (!trimOWS(rest.substr(0, next)).empty()) return {};
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    } else {
      std::size_t next = rest.find(';');
      value = std::string(trimOWS(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    if (key.empty()) return {};
    m.params.emplace_back(std::move(key), std::move(value));
  }
  m.type = std::move(type);
  return m;
}

std::optional<std::vector<FormPart>> parseMultipart(std::string_view body, std::string_view boundary) {
  // MIME allows a boundary of at most 70 characters.
  if (boundary.empty() || boundary.size() > 70) return std::nullopt;
  std::string delim = "--" + std::string(boundary);
  // The first delimiter, at the start or after a preamble's line break.
  std::size_t at = body.starts_with(delim) ? 0 : body.find("\r\n" + delim);
  if (at == std::string_view::npos) return std::nullopt;
  // The match began at the line break, so two bytes are skipped to reach the dashes.
  if (at != 0) at += 2;
  std::vector<FormPart> parts;
  std::string next = "\r\n" + delim;
  // At the top of each round, at points to the first dash of a delimiter. Two more dashes after it
  // close the form; otherwise a part follows.
  while (true) {
    at += delim.size();
    if (body.substr(at).starts_with("--")) return parts;
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    if (!body.substr(at).starts_with("\r\n")) return std::nullopt;
    at += 2;
    std::size_t headEnd = body.find("\r\n\r\n", at);
    std::size_t end;
    FormPart p;
    std::string_view head;
    // This must be tested before headEnd is used: with no headers, the blank line found there may
    // lie in this part's data or in a later part.
    if (body.substr(at).starts_with("\r\n")) {  // no headers at all
      head = {};
      at += 2;
    } else {
      if (headEnd == std::string_view::npos) return std::nullopt;
      head = body.substr(at, headEnd - at);
      at = headEnd + 4;
    }
    // The line break before a delimiter belongs to the delimiter, so the data ends before it:
    // "up\r\n--XyZ" holds "up".
    end = body.find(next, at);
    if (end == std::string_view::npos) return std::nullopt;
    p.data = std::string(body.substr(at, end - at));
    std::size_t ls = 0;
    while (ls <= head.size()) {
      std::size_t le = head.find("\r\n", ls);
      std::string_view line = head.substr(ls, le == std::string_view::npos ? std::string_view::npos : le - ls);
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string key = lower(trimOWS(line.substr(0, colon)));
        std::string_view value = trimOWS(line.substr(colon + 1));
        if (key == "content-disposition") {
          // The prefix supplies the slash that parseMediaType insists on: form-data; name="a" is
          // read as x/form-data with the parameter name.
          MediaType d = parseMediaType("x/" + std::string(value));  // the same parameter syntax
          p.name = d.param("name");
          // An empty filename leaves the part an ordinary field.
          for (const auto& [k, v] : d.params)
            if (k == "filename") p.filename = v, p.file = !v.empty();
        } else if (key == "content-type") {
          p.type = std::string(value);
        }
      }
      if (le == std::string_view::npos) break;
      ls = le + 2;
    }
    parts.push_back(std::move(p));
    at = end + 2;
  }
}

ReadBody readBody(const httpd::Request& r) {
  ReadBody out;
  MediaType mt = parseMediaType(r.header.get("content-type"));
  if (r.body.size() > kBodyLimit) {
    out.error = ErrTooLarge();
    return out;
  }
  if (mt.type == "multipart/form-data") {
    std::string boundary = mt.param("boundary");
    if (boundary.empty()) {
      out.error = ErrNotUTF8();
      return out;
    }
    auto parts = parseMultipart(r.body, boundary);
    if (!parts) {
      out.error = ErrTooLarge();
      return out;
    }
    // A form field wins over a query parameter of the same name, even when the field is empty.
    // File parts are not looked at.
    auto value = [&](const char* key) {
      for (const auto& p : *parts)
        if (!p.file && p.name == key) return p.data;
      return r.query.get(key);
    };
    out.body.title = out.title = value("title");
    out.body.session = value("session");
    out.body.folder = value("folder");
    const FormPart* file = nullptr;
    for (const auto& p : *parts)
      if (p.file && p.name == "file") {
        file = &p;
        break;
      }
    if (file) {
      // Either sign of text is enough: notes.md sent as application/octet-stream passes by its
      // name.
      if (!TextName(file->filename) && !lower(file->type).starts_with("text/")) {
        out.error = ErrNotUTF8();
        return out;
      }
      out.text = file->data;
      out.body.name = base_name(file->filename);
    } else {
      out.text = value("content");
    }
  } else if (mt.type.empty() || mt.type == "application/json" || mt.type == "application/x-www-form-urlencoded") {
    // The three types are all parsed as JSON, so a body of name=value pairs is refused even under
    // the form type.
    auto j = parse_json(r.body);
    if (!j || !decodeBody(*j, out.body)) {
      out.error = ErrNotUTF8();
      return out;
    }
    out.title = out.body.title;
    out.text = out.body.content;
  } else if (mt.type.starts_with("text/")) {
    out.text = r.body;
    out.title = out.body.title = r.query.get("title");
  } else {
    out.error = ErrNotUTF8();
    return out;
  }
  // This limit is 65536 bytes below kBodyLimit, which leaves room for JSON escapes or part headers
  // around a text of full size.
  if (out.text.size() > kBodyMaxText) out.error = ErrTooLarge();
  else if (auto why = Check(out.text)) out.error = CheckError(*why);
  return out;
}

}  // namespace kelm::docs

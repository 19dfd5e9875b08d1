// OSC 7501 state reports, bells and desktop notifications in a pane's output.
#include "kelm/watch/osc.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <tuple>

#include "kelm/base/format.hpp"

namespace kelm::watch {

namespace {

// The most bytes kept of one sequence, so output that opens a sequence and does not end it cannot
// grow the buffer without bound.
constexpr std::size_t kSeqLimit = 4096;

// True for an empty string too, so callers that need text test for that themselves. The bytes are
// read as unsigned because isalnum is undefined for negative values.
bool allOf(std::string_view s, std::string_view extra) {
  for (unsigned char c : s)
    if (!std::isalnum(c) && extra.find(char(c)) == std::string_view::npos) return false;
  return true;
}

// Valid UTF-8 without control characters (C0, DEL, C1).
bool cleanUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    uint32_t cp;
    int n;
    if (c < 0x80) cp = c, n = 1;
    else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, n = 2;
    else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, n = 3;
    else if ((c & 0xF8) == 0xF0) cp = c & 0x07, n = 4;
    else return false;
    if (i + n > s.size()) return false;
    for (int k = 1; k < n; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The smallest code point that needs n bytes; anything lower is an overlong form. C0 80
    // decodes to 0 with n = 2, and 0 < 0x80 refuses it.
    static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // Tab and newline are control characters here as well, so decoded text is always a single
    // line.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += n;
  }
  return true;
}

}  // namespace

// Walks the bytes through a state machine whose state, buffer and overflow flag live in the
// scanner, so a sequence begun in one chunk can complete in a later one. Found holds only what
// this chunk completed.
oscScanner::Found oscScanner::scan(std::string_view chunk) {
  Found f;
  auto complete = [&] {
    std::string_view seq(buf);
    // A notification over the limit is still told, by its first 4096 bytes; a status report that
    // was cut is dropped, as its fields may be incomplete.
    if (auto n = notification(seq)) f.notifications.push_back(std::move(*n));
    if (!over && seq.starts_with("7501;"))
      if (auto r = parseStatus(seq.substr(5))) f.reports.push_back(std::move(*r));
    state = ground;
  };
  for (char ch : chunk) {
    unsigned char c = ch;
    switch (state) {
      case ground:
        if (c == 7) f.bell = true;
        else if (c == 27) state = escape;
        break;
      case escape:
        if (c == ']') {
          state = inSeq;
          buf.clear();
          over = false;
        } else {
          state = ground;
        }
        break;
      case inSeq:
        // Inside a sequence BEL is the terminator and does not count as a bell.
        if (c == 7) complete();
        else if (c == 27) state = escInSeq;
        else if (buf.size() < kSeqLimit) buf.push_back(ch);
        else over = true;
        break;
      case escInSeq:
        // ESC and a backslash together end the sequence; ESC before another byte abandons it with
        // nothing reported.
        if (c == '\\') complete();
        else state = c == 27 ? escape : ground;
        break;
    }
  }
  return f;
}

std::optional<std::string> notification(std::string_view seq) {
  // "9;4;" is the progress form of OSC 9 and carries no message.
  if (seq.starts_with("9;") && !seq.starts_with("9;4;")) return std::string(seq.substr(2));
  // The prefix is 11 bytes long, so "777;notify;Build;ok" gives "Build;ok", title and body still
  // joined.
  if (seq.size() > 10 && seq.starts_with("777;notify;")) return std::string(seq.substr(11));
  return std::nullopt;
}

// One to eight segments of 1 to 32 characters, split by slashes. An empty id, "a//b" and a
// trailing slash all fail on the empty segment.
bool validID(std::string_view id) {
  if (id.size() > 128) return false;
  int segments = 0;
  std::size_t start = 0;
  while (true) {
    auto slash = id.find('/', start);
    std::string_view seg = id.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (++segments > 8 || seg.empty() || seg.size() > 32 || !allOf(seg, "_.+-")) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Base64 of the standard alphabet, padded or not, to clean UTF-8; nullopt when either part fails.
std::optional<std::string> decodeText(std::string_view value) {
  if (value.empty() || !allOf(value, "+/=")) return std::nullopt;
  std::string padded(value);
  bool withPad = value.ends_with("=");
  if (withPad) {
    if (padded.size() % 4 != 0) return std::nullopt;
  } else {
    if (padded.find('=') != std::string::npos || padded.size() % 4 == 1) return std::nullopt;
    while (padded.size() % 4) padded.push_back('=');
  }
  // Padding may stand only in the last two places. The size is a multiple of four and not zero
  // here, so the subtraction cannot wrap.
  if (padded.find('=') < padded.size() - 2) return std::nullopt;
  std::string out(padded.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(padded.data()), int(padded.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes. "aGk=" returns 3, and taking off its one
  // pad leaves "hi".
  std::size_t pads = padded.size() - padded.find_last_not_of('=') - 1;
  out.resize(std::size_t(n) - pads);
  if (!cleanUTF8(out)) return std::nullopt;
  return out;
}

std::optional<statusReport> parseStatus(std::string_view payload) {
  if (payload.size() > 4087 || payload == "?") return std::nullopt;
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t start = 0;
  while (start <= payload.size()) {
    auto colon = payload.find(':', start);
    std::string_view f = payload.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // The first "=" splits the field, so base64 padding stays in the value. A field without "=" is
    // skipped.
    if (auto eq = f.find('='); eq != std::string_view::npos) {
      std::string key(trim(f.substr(0, eq))), val(trim(f.substr(eq + 1)));
      if (key.size() > 16) return std::nullopt;
      fields.emplace_back(std::move(key), std::move(val));
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Checked on every field, so a bad id refuses the report even when a later id would have
  // replaced it.
  for (const auto& [k, v] : fields) {
    if (k == "id" && !validID(v)) return std::nullopt;
    if ((k == "app" && v.size() > 32) || (k == "msg" && v.size() > 2732) || (k == "title" && v.size() > 256))
      return std::nullopt;
  }
  // The last field with the key and only allowed characters wins: "state=idle:state=done" gives
  // done. A value with other characters counts as absent.
  auto value = [&](std::string_view key) -> std::optional<std::string> {
    std::optional<std::string> out;
    for (const auto& [k, v] : fields)
      if (k == key && allOf(v, "_.+-,/=")) out = v;
    return out;
  };
  statusReport r;
  auto state = value("state");
  static const std::vector<std::string> states{"working", "blocked", "done", "error", "idle", "clear"};
  if (!state || std::find(states.begin(), states.end(), *state) == states.end()) return std::nullopt;
  r.report.state = *state;
  if (auto id = value("id")) r.id = *id;
  if (auto app = value("app"); app && !app->empty() && allOf(*app, "_.+-")) r.report.app = *app;
  if (auto kind = value("kind"); kind && *state == "blocked" && (*kind == "permission" || *kind == "question" || *kind == "auth"))
    r.report.kind = *kind;
  if (auto p = value("progress"); p && (*state == "working" || *state == "blocked") && !p->empty() &&
                                   p->find_first_not_of("0123456789") == std::string::npos) {
    // Leading zeros go first and the length is checked before stoi, which would throw on a huge
    // number. "007" gives 7, "000" gives 0, and "150" leaves progress unset but keeps the report.
    std::size_t digits = p->find_first_not_of('0');
    std::string_view sig = digits == std::string::npos ? "0" : std::string_view(*p).substr(digits);
    if (sig.size() <= 3 && std::stoi(std::string(sig)) <= 100) r.report.progress = std::stoi(std::string(sig));
  }
  for (auto [key, limit, out] : {std::tuple{"title", std::size_t(192), &r.report.title},
                                 std::tuple{"msg", std::size_t(2048), &r.report.msg}}) {
    auto v = value(key);
    if (!v || v->empty()) continue;
    // Unlike a bad progress, text that does not decode refuses the whole report. The limit is on
    // decoded bytes: 2732 base64 characters can hold 2049, one more than msg may have.
    auto text = decodeText(*v);
    if (!text || text->size() > limit) return std::nullopt;
    *out = std::move(*text);
  }
  return r;
}

}  // namespace kelm::watch

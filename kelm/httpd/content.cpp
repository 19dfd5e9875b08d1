#include "kelm/httpd/content.hpp"

#include <charconv>
#include <ctime>

#include "kelm/base/format.hpp"
#include "kelm/httpd/routes.hpp"

namespace kelm::httpd {
namespace {

using namespace std::string_view_literals;

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && to_lower(a) == to_lower(b); }

// --- HTTP dates and entity tags ---

}  // namespace

std::string httpDate(int64_t unixSeconds) {
  std::time_t t = std::time_t(unixSeconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// The three forms a client may send (RFC 9110, 5.6.7).
std::optional<int64_t> parseHTTPDate(std::string_view s) {
  std::string text(trim(s));
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), format, &tm);
    if (end && *end == '\0') return int64_t(::timegm(&tm));
  }
  return std::nullopt;
}

namespace {

struct ETag {
  bool weak = false;
  std::string opaque;  // with its quotes
};

// The entity tags of If-Match and If-None-Match; star set for "*". A list that
// stops making sense ends where it does.
std::vector<ETag> parseETags(const std::vector<std::string>& lines, bool& star) {
  std::vector<ETag> out;
  star = false;
  for (const auto& line : lines) {
    std::string_view s = line;
    while (true) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == ',')) s.remove_prefix(1);
      if (s.empty()) break;
      if (s.front() == '*') {
        star = true;
        s.remove_prefix(1);
        continue;
      }
      ETag t;
      if (s.starts_with("W/")) {
        t.weak = true;
        s.remove_prefix(2);
      }
      if (s.empty() || s.front() != '"') break;
      auto close = s.find('"', 1);
      if (close == std::string_view::npos) break;
      t.opaque = std::string(s.substr(0, close + 1));
      s.remove_prefix(close + 1);
      out.push_back(std::move(t));
    }
  }
  return out;
}

bool strongMatch(const std::vector<std::string>& lines, const std::string& etag) {
  bool star = false;
  auto tags = parseETags(lines, star);
  if (star) return true;
  for (const auto& t : tags)
    if (!t.weak && t.opaque == etag) return true;
  return false;
}

bool weakMatch(const std::vector<std::string>& lines, const std::string& etag) {
  bool star = false;
  auto tags = parseETags(lines, star);
  if (star) return true;
  for (const auto& t : tags)
    if (t.opaque == etag) return true;
  return false;
}

// --- byte ranges ---

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

std::optional<int64_t> parseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// The satisfiable ranges of a "bytes=" specifier; none when it cannot be
// read. Ranges that lie wholly past the end are left out.
std::optional<std::vector<ByteRange>> parseRanges(std::string_view spec, int64_t size) {
  std::vector<ByteRange> out;
  bool any = false;
  while (true) {
    auto comma = spec.find(',');
    std::string_view part = trim(spec.substr(0, comma));
    if (!part.empty()) {
      any = true;
      auto dash = part.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      std::string_view first = trim(part.substr(0, dash)), last = trim(part.substr(dash + 1));
      if (first.empty()) {
        auto n = parseCount(last);
        if (!n) return std::nullopt;
        if (*n > 0 && size > 0) {
          int64_t len = std::min(*n, size);
          out.push_back({size - len, len});
        }
      } else {
        auto a = parseCount(first);
        if (!a) return std::nullopt;
        if (last.empty()) {
          if (*a < size) out.push_back({*a, size - *a});
        } else {
          auto b = parseCount(last);
          if (!b || *b < *a) return std::nullopt;
          if (*a < size) out.push_back({*a, std::min(*b, size - 1) - *a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return out;
}

std::string contentRange(const ByteRange& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string hexOf(uint64_t v) {
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  (void)ec;
  return std::string(buf, p);
}

// --- sniffing (WHATWG MIME Sniffing, "rules for identifying an unknown MIME type") ---

bool whitespaceByte(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

bool binaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

struct Pattern {
  std::string_view bytes;
  std::string_view mask;  // empty: every byte must equal
  std::string_view type;
};

bool matches(std::string_view data, const Pattern& p) {
  if (data.size() < p.bytes.size()) return false;
  for (std::size_t i = 0; i < p.bytes.size(); ++i) {
    unsigned char m = p.mask.empty() ? 0xFF : static_cast<unsigned char>(p.mask[i]);
    if ((static_cast<unsigned char>(data[i]) & m) != static_cast<unsigned char>(p.bytes[i])) return false;
  }
  return true;
}

constexpr std::string_view kSkip4 = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

const Pattern kBinaryPatterns[] = {
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
    // Images.
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00" "WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    // Audio and video.
    {"FORM\x00\x00\x00\x00" "AIFF"sv, kSkip4, "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, kSkip4, "video/avi"},
    {"RIFF\x00\x00\x00\x00" "WAVE"sv, kSkip4, "audio/wave"},
    {"\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    // Fonts.
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO"sv, {}, "font/otf"},
    {"ttcf"sv, {}, "font/collection"},
    {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
    // Archives.
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
};

bool mp4(std::string_view d) {
  if (d.size() < 12) return false;
  auto byte = [&](std::size_t i) { return uint32_t(static_cast<unsigned char>(d[i])); };
  uint32_t box = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  for (std::size_t at = 16; at + 3 <= box; at += 4)
    if (d.substr(at, 3) == "mp4") return true;
  return false;
}

// The embedded OpenType font: 34 bytes of anything, then "LP".
bool eot(std::string_view d) { return d.size() >= 36 && d.substr(34, 2) == "LP"; }

}  // namespace

std::string SniffContentType(std::string_view bytes) {
  std::string_view d = bytes.substr(0, 512);
  std::size_t ws = 0;
  while (ws < d.size() && whitespaceByte(static_cast<unsigned char>(d[ws]))) ++ws;
  std::string_view lead = d.substr(ws);
  static constexpr std::string_view html[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                              "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                              "<B",             "<BODY", "<BR",    "<P",     "<!--"};
  for (std::string_view tag : html) {
    if (lead.size() <= tag.size()) continue;
    if (!iequals(lead.substr(0, tag.size()), tag)) continue;
    unsigned char end = static_cast<unsigned char>(lead[tag.size()]);
    if (end == ' ' || end == '>') return "text/html; charset=utf-8";
  }
  if (lead.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (d.starts_with("%PDF-")) return "application/pdf";
  for (const auto& p : kBinaryPatterns)
    if (matches(d, p)) return std::string(p.type);
  if (mp4(d)) return "video/mp4";
  if (eot(d)) return "application/vnd.ms-fontobject";
  for (char c : d)
    if (binaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}


ContentPlan planContent(ResponseWriter& w, const Request& r, int64_t size, int64_t mtime,
                        const std::string& contentType) {
  ContentPlan plan;
  const int64_t modified = mtime > 0 ? mtime / 1'000'000'000 : 0;
  const std::string etag = "\"" + hexOf(uint64_t(size)) + "-" + hexOf(uint64_t(mtime)) + "\"";
  const bool safe = r.method == "GET" || r.method == "HEAD";
  auto& h = w.header();
  h.set("accept-ranges", "bytes");
  h.set("etag", etag);
  if (modified > 0) h.set("last-modified", httpDate(modified));

  auto refuse = [&](int status, std::string message) {
    plan.status = status;
    plan.message = std::move(message);
    return plan;
  };
  auto notModified = [&] {
    h.del("content-type");
    h.del("content-length");
    w.write_header(304);
    plan.status = 304;
    return plan;
  };
  // Preconditions in the order of RFC 9110, 13.2.2.
  if (r.header.has("if-match")) {
    if (!strongMatch(r.header.values("if-match"), etag)) return refuse(412, "precondition failed");
  } else if (auto since = parseHTTPDate(r.header.get("if-unmodified-since")); since && modified > 0) {
    if (modified > *since) return refuse(412, "precondition failed");
  }
  if (r.header.has("if-none-match")) {
    if (weakMatch(r.header.values("if-none-match"), etag)) {
      if (safe) return notModified();
      return refuse(412, "precondition failed");
    }
  } else if (auto since = parseHTTPDate(r.header.get("if-modified-since")); safe && since && modified > 0) {
    if (modified <= *since) return notModified();
  }

  std::string range = r.header.get("range");
  bool useRange = safe && !range.empty() && range.size() >= 6 && iequals(std::string_view(range).substr(0, 6), "bytes=");
  if (useRange && r.header.has("if-range")) {
    std::string cond(trim(r.header.get("if-range")));
    if (cond.starts_with('"') || cond.starts_with("W/")) {
      useRange = cond == etag;
    } else {
      auto at = parseHTTPDate(cond);
      useRange = at && modified > 0 && *at == modified;
    }
  }
  if (useRange) {
    auto ranges = parseRanges(std::string_view(range).substr(6), size);
    if (!ranges || ranges->empty()) {
      h.set("content-range", "bytes */" + std::to_string(size));
      return refuse(416, "range not satisfiable");
    }
    int64_t total = 0;
    for (const auto& br : *ranges) total += br.length;
    // Overlapping ranges that add up to more than the file get the whole file.
    if (total <= size) {
      plan.status = 206;
      if (ranges->size() == 1) {
        const auto& br = ranges->front();
        h.set("content-type", contentType);
        h.set("content-range", contentRange(br, size));
        plan.pieces.push_back({"", br.start, br.length});
        plan.length = br.length;
        return plan;
      }
      std::string boundary = random_hex(15);
      for (std::size_t i = 0; i < ranges->size(); ++i) {
        const auto& br = (*ranges)[i];
        std::string head = (i ? "\r\n--" : "--") + boundary + "\r\n";
        head += "Content-Type: " + contentType + "\r\n";
        head += "Content-Range: " + contentRange(br, size) + "\r\n\r\n";
        plan.length += int64_t(head.size()) + br.length;
        plan.pieces.push_back({std::move(head), br.start, br.length});
      }
      std::string tail = "\r\n--" + boundary + "--\r\n";
      plan.length += int64_t(tail.size());
      plan.pieces.push_back({std::move(tail), 0, 0});
      h.set("content-type", "multipart/byteranges; boundary=" + boundary);
      return plan;
    }
  }
  h.set("content-type", contentType);
  plan.pieces.push_back({"", 0, size});
  plan.length = size;
  return plan;
}

void serveContent(ResponseWriter& w, const Request& r, std::string_view data, int64_t mtime,
                  std::string contentType) {
  if (contentType.empty()) contentType = SniffContentType(data);
  ContentPlan plan = planContent(w, r, int64_t(data.size()), mtime, contentType);
  if (plan.status == 304) return;
  if (plan.status >= 400) return text(w, plan.status, plan.message);
  w.write_header(plan.status);
  std::string body;
  body.reserve(std::size_t(plan.length));
  for (const auto& p : plan.pieces) {
    body += p.text;
    body.append(data.substr(std::size_t(p.start), std::size_t(p.length)));
  }
  w.write(body);
}

}  // namespace kelm::httpd

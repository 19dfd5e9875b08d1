#include "kelm/agent/pages.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include <re2/re2.h>

#include "kelm/base/format.hpp"
#include "kelm/cmdicon/cmdicon.hpp"
#include "kelm/mux/mux.hpp"

namespace kelm::agent {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kPlaceholder = "\"__VARLITH_CONFIG__\"";

const RE2& sessionPagePath() {
  static const RE2 re("^/s/([^/]+)/?$");
  return re;
}


bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && to_lower(a) == to_lower(b); }

// --- reading a file of the pages folder ---

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct FileContent {
  std::string data;
  int64_t mtime = 0;  // Unix nanoseconds
};

// A request path names a file of the folder only when it cannot climb out of
// it, does not reach a hidden file, and its slashes are real ones.
bool acceptablePath(std::string_view rest, std::string_view raw_path) {
  if (rest.find("..") != std::string_view::npos) return false;
  if (rest.find('\0') != std::string_view::npos) return false;
  // An escaped slash would let one path element pass for two.
  if (to_lower(raw_path).find("%2f") != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= rest.size()) {
    auto slash = rest.find('/', start);
    std::string_view element = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (element.starts_with('.')) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Reads dist/rest when it is a plain file whose real location lies inside
// dist: a symbolic link that leads out of the folder does not count.
std::optional<FileContent> readInside(const std::string& dist, std::string_view rest) {
  char* rootReal = ::realpath(dist.c_str(), nullptr);
  if (!rootReal) return std::nullopt;
  std::string root(rootReal);
  std::free(rootReal);
  std::string full = dist + "/" + std::string(rest);
  // Non-blocking, so that a pipe placed in the folder cannot hold the request.
  Fd f{::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The opened file's own path, so nothing can be swapped between check and read.
  char real[PATH_MAX + 1];
  std::string link = "/proc/self/fd/" + std::to_string(f.fd);
  ssize_t n = ::readlink(link.c_str(), real, PATH_MAX);
  if (n <= 0) return std::nullopt;
  std::string_view realPath(real, std::size_t(n));
  if (root != "/" && !(realPath.starts_with(root) && realPath.size() > root.size() && realPath[root.size()] == '/'))
    return std::nullopt;
  FileContent out;
  out.mtime = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.data.reserve(std::size_t(st.st_size));
  char buf[64 * 1024];
  while (true) {
    ssize_t got = ::read(f.fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    out.data.append(buf, std::size_t(got));
  }
  return out;
}

// --- HTTP dates and entity tags ---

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

// --- public helpers ---

std::string BuildIDOf(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

std::string currentBuild(const std::string& distDir, const std::string& startBuild) {
  // Asked on every version answer: the file is hashed again only when it
  // changed, which its identity and times tell.
  std::string path = distDir + "/terminal.html";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return startBuild;
  auto key = std::make_tuple(uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size), st.st_mtim.tv_sec,
                             st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  static std::mutex mu;
  static std::map<std::string, std::pair<decltype(key), std::string>> seen;
  {
    std::lock_guard lk(mu);
    if (auto it = seen.find(path); it != seen.end() && it->second.first == key) return it->second.second;
  }
  auto content = read_file(path);
  if (!content) return startBuild;
  std::string id = BuildIDOf(*content);
  std::lock_guard lk(mu);
  seen[path] = {key, id};
  return id;
}

std::string ContentTypeFor(std::string_view extension) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  std::string ext = to_lower(extension);
  for (const auto& [e, type] : table)
    if (e == ext) return std::string(type);
  return "";
}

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

void serveContent(ResponseWriter& w, const Request& r, std::string_view data, int64_t mtime,
                  std::string contentType) {
  const int64_t size = int64_t(data.size());
  const int64_t modified = mtime > 0 ? mtime / 1'000'000'000 : 0;
  const std::string etag = "\"" + hexOf(uint64_t(size)) + "-" + hexOf(uint64_t(mtime)) + "\"";
  const bool safe = r.method == "GET" || r.method == "HEAD";
  auto& h = w.header();
  h.set("accept-ranges", "bytes");
  h.set("etag", etag);
  if (modified > 0) h.set("last-modified", httpDate(modified));

  auto notModified = [&] {
    h.del("content-type");
    h.del("content-length");
    w.write_header(304);
  };
  // Preconditions in the order of RFC 9110, 13.2.2.
  if (r.header.has("if-match")) {
    if (!strongMatch(r.header.values("if-match"), etag)) return text(w, 412, "precondition failed");
  } else if (auto since = parseHTTPDate(r.header.get("if-unmodified-since")); since && modified > 0) {
    if (modified > *since) return text(w, 412, "precondition failed");
  }
  if (r.header.has("if-none-match")) {
    if (weakMatch(r.header.values("if-none-match"), etag)) {
      if (safe) return notModified();
      return text(w, 412, "precondition failed");
    }
  } else if (auto since = parseHTTPDate(r.header.get("if-modified-since")); safe && since && modified > 0) {
    if (modified <= *since) return notModified();
  }

  if (contentType.empty()) contentType = SniffContentType(data);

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
      return text(w, 416, "range not satisfiable");
    }
    int64_t total = 0;
    for (const auto& br : *ranges) total += br.length;
    // Overlapping ranges that add up to more than the file get the whole file.
    if (total <= size) {
      if (ranges->size() == 1) {
        const auto& br = ranges->front();
        h.set("content-type", contentType);
        h.set("content-range", contentRange(br, size));
        w.write_header(206);
        w.write(data.substr(std::size_t(br.start), std::size_t(br.length)));
        return;
      }
      std::string boundary = random_hex(15);
      std::string body;
      for (std::size_t i = 0; i < ranges->size(); ++i) {
        const auto& br = (*ranges)[i];
        body += (i ? "\r\n--" : "--") + boundary + "\r\n";
        body += "Content-Type: " + contentType + "\r\n";
        body += "Content-Range: " + contentRange(br, size) + "\r\n\r\n";
        body.append(data.substr(std::size_t(br.start), std::size_t(br.length)));
      }
      body += "\r\n--" + boundary + "--\r\n";
      h.set("content-type", "multipart/byteranges; boundary=" + boundary);
      w.write_header(206);
      w.write(body);
      return;
    }
  }
  h.set("content-type", contentType);
  w.write_header(200);
  w.write(data);
}

// --- Pages ---

Pages::Pages(PagesOptions opts) : opts_(std::move(opts)) {
  if (!opts_.Config.is_object()) opts_.Config = Json::object();
}

std::string Pages::currentBuild() const { return agent::currentBuild(opts_.DistDir, opts_.Build); }

std::pair<std::string, bool> Pages::session(const std::string& name) const {
  if (opts_.Session) return opts_.Session(name);
  std::string s = name.empty() ? opts_.DefaultSession : name;
  return {s, mux::ValidName(s)};
}

bool Pages::ServeHTTP(ResponseWriter& w, Request& r) {
  const std::string& p = r.path;
  if (p.starts_with("/assets/")) return staticFile(w, r, p);
  if (p.starts_with("/icons/") && p.ends_with(".svg")) {
    icon(w, r);
    return true;
  }
  if (p == "/" || p == "/index.html") {
    page(w, "terminal.html", Json{{"session", opts_.DefaultSession}});
    return true;
  }
  if (p == "/sessions") {
    page(w, "sessions.html", Json::object());
    return true;
  }
  if (p == "/vault" || p == "/vault/") {
    vault(w, r);
    return true;
  }
  std::string segment;
  if (RE2::FullMatch(r.raw_path, sessionPagePath(), &segment)) {
    sessionPage(w, segment);
    return true;
  }
  return staticFile(w, r, p);
}

void Pages::page(ResponseWriter& w, const std::string& file, const Json& own) const {
  auto content = read_file(opts_.DistDir + "/" + file);
  if (!content) return text(w, 404, "not found");
  Json cfg = opts_.Config;
  cfg["build"] = file == "terminal.html" ? BuildIDOf(*content) : currentBuild();
  cfg["signOut"] = opts_.SignOut;
  if (opts_.Account)
    if (auto a = opts_.Account(); a && !a->who.empty()) {
      Json account{{"who", a->who}};
      if (!a->picture.empty()) account["picture"] = a->picture;
      cfg["account"] = std::move(account);
    }
  for (const auto& [k, v] : own.items()) cfg[k] = v;
  if (auto at = content->find(kPlaceholder); at != std::string::npos)
    content->replace(at, kPlaceholder.size(), markupSafeJSON(cfg));
  w.header().set("content-type", "text/html; charset=utf-8");
  w.header().set("cache-control", "no-store");
  // The first-visit key travels in page addresses; it must not leak to other sites.
  w.header().set("referrer-policy", "no-referrer");
  w.write_header(200);
  w.write(*content);
}

void Pages::sessionPage(ResponseWriter& w, const std::string& escaped) const {
  auto name = httpd::unescape(escaped);
  if (!name) return text(w, 400, "bad session name");
  auto [s, ok] = session(*name);
  if (!ok) return text(w, 400, "bad session name");
  page(w, "terminal.html", Json{{"session", s}});
}

void Pages::vault(ResponseWriter& w, const Request& r) const {
  auto actions = opts_.Config.find("actions");
  bool hasActions = actions != opts_.Config.end() && actions->is_array() && !actions->empty();
  if (!opts_.Docs || !hasActions) return text(w, 404, "not found");
  Json own{{"vault", true}};
  std::string scope = r.query.get("scope");
  if (!scope.empty()) own["scope"] = scope;
  if (std::string theme = r.query.get("theme"); theme == "dark" || theme == "light") own["theme"] = theme;
  if (r.query.get("mobile") == "1") own["mobile"] = true;
  if (auto* notes = dynamic_cast<VaultNoteAbility*>(opts_.Docs.get()))
    if (std::string note = r.query.get("note"); !note.empty())
      if (auto found = notes->VaultNote(scope, note)) own["note"] = *found;
  page(w, "vault.html", own);
}

void Pages::icon(ResponseWriter& w, const Request& r) const {
  std::string_view id = r.path;
  id = id.size() >= 11 ? id.substr(7, id.size() - 11) : std::string_view();
  auto svg = cmdicon::SVG(id);
  if (!svg) return text(w, 404, "not found");
  w.header().set("content-type", "image/svg+xml");
  w.header().set("cache-control", "public, max-age=604800");
  w.header().set("x-content-type-options", "nosniff");
  w.write_header(200);
  w.write(*svg);
}

bool Pages::staticFile(ResponseWriter& w, const Request& r, std::string_view path) const {
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (!acceptablePath(rest, r.raw_path)) return false;
  auto file = readInside(opts_.DistDir, rest);
  if (!file) return false;
  if (rest.starts_with("assets/")) {
    w.header().set("cache-control", "public, max-age=31536000, immutable");
    if (rest.starts_with("assets/vault/")) w.header().set("access-control-allow-origin", "*");
  } else {
    w.header().set("cache-control", "no-cache");
  }
  std::string_view last = rest.substr(rest.rfind('/') == std::string_view::npos ? 0 : rest.rfind('/') + 1);
  auto dot = last.rfind('.');
  std::string type = dot == std::string_view::npos ? "" : ContentTypeFor(last.substr(dot));
  serveContent(w, r, file->data, file->mtime, std::move(type));
  return true;
}

}  // namespace kelm::agent

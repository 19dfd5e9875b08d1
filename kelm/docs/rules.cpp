/*
 * Decides which text and file names are accepted as documents, and derives titles, file names and
 * folders from what a caller supplies. The functions keep no state between calls and do not touch
 * the disk. Mind the opposite meanings of an empty optional: from Check it means the text is fine,
 * from CleanFolder that the folder is refused. TitleFor passes its candidates through CleanTitle,
 * and FileName builds on slug.
 */
#include "kelm/docs/rules.hpp"

#include <unicode/uchar.h>

#include <ctime>
#include <vector>

#include "kelm/base/utf8.hpp"
#include "kelm/docs/meta.hpp"
#include "kelm/docs/text.hpp"

namespace kelm::docs {

namespace {

// In bytes and inclusive: a body of exactly 1048576 bytes passes.
constexpr std::size_t kMaxText = 1048576;

// The extension of the last path element, from its last dot.
std::string_view extension(std::string_view name) {
  // Only the last element counts, so "v1.2/readme" has no extension. The result includes its dot,
  // and for ".md" it is the whole name.
  std::size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

bool allSpace(std::string_view s) { return text::trim(s).empty(); }

// Valid, shortest-form UTF-8 without a NUL byte.
bool utf8Text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\0') return false;
    std::size_t n = utf8_step(s, i);
    // A step of one byte on a byte of 0x80 or above marks a broken sequence, since only ASCII
    // takes a single byte.
    if (n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    i += n;
  }
  return true;
}

// Calls f for each line until it returns true, and tells whether it did. Empty content is one
// empty line, and "a\n" gives "a" and then an empty line.
template <class F>
bool eachLine(std::string_view content, F&& f) {
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t nl = content.find('\n', start);
    if (f(content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start))) return true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> Check(std::string_view body) {
  if (allSpace(body)) return "empty";
  if (body.size() > kMaxText) return "larger than 1 MB";
  if (!utf8Text(body)) return "not UTF-8 text";
  return std::nullopt;
}

bool TextName(std::string_view name) {
  std::string ext(extension(name));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return ext == ".md" || ext == ".txt" || ext == ".text" || ext == ".markdown";
}

std::string CleanTitle(std::string_view title) {
  // Line breaks and tabs become blanks and every other control character
  // goes; then runs of white space of any kind are one blank.
  std::string words;
  std::size_t count = 0, n = 0;
  bool gap = false;
  for (std::size_t i = 0; i < title.size(); i += n) {
    char32_t c = text::decode(title, i, &n);
    // Must come before the control test, which would otherwise drop the line break and turn "a\nb"
    // into "ab".
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
    else if (text::isControl(c)) continue;
    if (text::isSpace(c)) {
      gap = true;
      continue;
    }
    // The blank is written only when another character follows, so none is left at either end. It
    // counts towards the length.
    if (gap && !words.empty()) words += ' ', ++count;
    gap = false;
    utf8_append(words, c);
    ++count;
  }
  // The length is in characters: 120 stay as they are, 121 become the first 119 and the ellipsis,
  // 120 again.
  if (count > 120) words = words.substr(0, utf8_prefix(words, 119)) + "…";
  return words;
}

// Tries the first heading with text, then the file name without its extension, then the first line
// that leaves a title, and last a fixed word.
std::string TitleFor(std::string_view content, std::string_view name) {
  std::string out;
  if (eachLine(content, [&](std::string_view line) {
        std::string_view t = text::trim(line);
        // No blank is needed after the marks, so "#plan" gives "plan". A line of marks alone is
        // passed over.
        if (t.empty() || t.front() != '#') return false;
        while (!t.empty() && t.front() == '#') t.remove_prefix(1);
        t = text::trim(t);
        if (t.empty()) return false;
        out = CleanTitle(t);
        return true;
      }))
    return out;
  if (!name.empty()) {
    std::size_t slash = name.rfind('/');
    std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    std::string_view ext = extension(base);
    // "notes/plan.v2.md" gives "plan.v2"; ".md" leaves nothing and falls through to the content.
    if (std::string t = CleanTitle(base.substr(0, base.size() - ext.size())); !t.empty()) return t;
  }
  if (eachLine(content, [&](std::string_view line) {
        out = CleanTitle(line);
        return !out.empty();
      }))
    return out;
  return "Document";
}

// Lower-case letters and digits of any script, with each run of other characters as one dash:
// "Hello, World!" gives "hello-world". The limit is in characters, not bytes.
std::string slug(std::string_view s, std::size_t limit) {
  std::vector<char32_t> out;
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += n) {
    auto c = UChar32(text::decode(s, i, &n));
    if (n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) c = -1;  // not a character
    if (c >= 0) c = u_tolower(c);
    if (c >= 0 && (u_isalpha(c) || u_isdigit(c))) out.push_back(char32_t(c));
    else if (!out.empty() && out.back() != '-') out.push_back('-');
  }
  auto trimDashes = [&] {
    while (!out.empty() && out.back() == '-') out.pop_back();
    std::size_t k = 0;
    while (k < out.size() && out[k] == '-') ++k;
    out.erase(out.begin(), out.begin() + std::ptrdiff_t(k));
  };
  trimDashes();
  if (out.size() > limit) {
    out.resize(limit);
    // The cut can end on a dash: with a limit of 6, "hello-world" is cut to "hello-" and becomes
    // "hello".
    trimDashes();
  }
  std::string r;
  for (char32_t c : out) utf8_append(r, c);
  return r;
}

std::string FileName(const Meta& m) {
  std::vector<std::string> parts;
  if (auto s = slug(m.session, 40); !s.empty()) parts.push_back(s);
  if (auto s = slug(m.agent, 20); !s.empty()) parts.push_back(s);
  // Division truncates towards zero, so a negative remainder takes one more second off: -1 ms
  // becomes second -1, not 0.
  std::time_t t = std::time_t(m.createdAt / 1000 - (m.createdAt % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d-%H%M", &tm);
  // Local time to the minute. Documents with equal slugs from the same minute get the same name;
  // nothing here makes it unique.
  parts.push_back(when);
  if (auto s = slug(m.title, 60); !s.empty()) parts.push_back(s);
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "-") + p;
  return out + ".md";
}

// Empty parts are dropped, so "\a//b/" gives "a/b", and blank input gives an empty string, which
// is not a refusal.
std::optional<std::string> CleanFolder(std::string_view folder) {
  std::string whole(text::trim(folder));
  for (char& c : whole)
    if (c == '\\') c = '/';
  std::string out;
  int parts = 0;
  std::size_t start = 0;
  while (start <= whole.size()) {
    std::size_t slash = whole.find('/', start);
    std::string_view part = std::string_view(whole).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    part = text::trim(part);
    if (!part.empty()) {
      // Dot parts are refused rather than resolved, so the result cannot climb out of the folder
      // it is joined to.
      if (part == "." || part == ".." || utf8_length(part) > 64) return std::nullopt;
      std::size_t n = 0;
      for (std::size_t i = 0; i < part.size(); i += n)
        if (text::isControl(text::decode(part, i, &n))) return std::nullopt;
      if (++parts > 8) return std::nullopt;
      out += (out.empty() ? "" : "/") + std::string(part);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Counted in bytes, at most 255. The limits on parts do not ensure this: 8 parts of 64
  // characters with 7 slashes make 519.
  if (out.size() >= 256) return std::nullopt;
  return out;
}

}  // namespace kelm::docs

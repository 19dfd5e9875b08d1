#include "kelm/docs/rules.hpp"

#include <cctype>

#include "kelm/base/utf8.hpp"

namespace kelm::docs {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Valid, shortest-form UTF-8 without a NUL byte.
bool utf8Text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\0') return false;
    std::size_t n = utf8_step(s, i);
    if (n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    i += n;
  }
  return true;
}

// The extension of the last path element, from its last dot.
std::string_view extension(std::string_view name) {
  std::size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

}  // namespace

std::optional<std::string> Check(std::string_view body) {
  if (trimmed(body).empty()) return "empty";
  if (body.size() > 1048576) return "larger than 1 MB";
  if (!utf8Text(body)) return "not UTF-8 text";
  return std::nullopt;
}

bool TextName(std::string_view name) {
  std::string ext(extension(name));
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".md" || ext == ".txt" || ext == ".text" || ext == ".markdown";
}

std::string CleanTitle(std::string_view title) {
  std::string words;
  bool gap = false;
  for (std::size_t i = 0; i < title.size();) {
    std::size_t n = utf8_step(title, i);
    unsigned char c = static_cast<unsigned char>(title[i]);
    // C1 controls are U+0080..U+009F: 0xC2 0x80..0x9F.
    bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(title[i + 1]) <= 0x9F;
    if (n == 1 && space(char(c))) {
      gap = true;
    } else if ((n == 1 && (c < 0x20 || c == 0x7F)) || c1) {
      // dropped
    } else {
      if (gap && !words.empty()) words += ' ';
      gap = false;
      words.append(title.substr(i, n));
    }
    i += n;
  }
  if (utf8_length(words) > 120) words = words.substr(0, utf8_prefix(words, 119)) + "…";
  return words;
}

std::string TitleFor(std::string_view content, std::string_view name) {
  auto lines = [&](auto&& each) {
    std::size_t start = 0;
    while (start <= content.size()) {
      std::size_t nl = content.find('\n', start);
      std::string_view line = content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (each(line)) return true;
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    return false;
  };
  std::string out;
  if (lines([&](std::string_view line) {
        std::string_view t = trimmed(line);
        if (t.empty() || t.front() != '#') return false;
        while (!t.empty() && t.front() == '#') t.remove_prefix(1);
        t = trimmed(t);
        if (t.empty()) return false;
        out = CleanTitle(t);
        return true;
      }))
    return out;
  if (!name.empty()) {
    std::size_t slash = name.rfind('/');
    std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    std::string_view ext = extension(base);
    if (std::string t = CleanTitle(base.substr(0, base.size() - ext.size())); !t.empty()) return t;
  }
  if (lines([&](std::string_view line) {
        out = CleanTitle(line);
        return !out.empty();
      }))
    return out;
  return "Document";
}

}  // namespace kelm::docs

#include "kelm/watch/prompt_parser.hpp"

#include <re2/re2.h>

#include "kelm/base/format.hpp"

namespace kelm::watch {

namespace {

// Lengths count code points and white space is Unicode's, as a terminal
// screen holds both wide markers and no-break spaces.

// The code point at s[i] and its length in bytes; a bad byte counts as one
// code point of its own.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0xfffd, 1};
  char32_t c = b & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xc0) != 0x80) return {0xfffd, 1};
    c = (c << 6) | (cb & 0x3f);
  }
  return {c, n};
}

bool isSpace(char32_t c) {
  static constexpr std::u32string_view spaces = U"\t\n\v\f\r \u0085\u00a0\u1680\u2028\u2029\u202f\u205f\u3000";
  return (c >= 0x2000 && c <= 0x200a) || spaces.find(c) != std::u32string_view::npos;
}

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode(s, i).second) ++n;
  return n;
}

// Leading white space: its length in code points and in bytes.
std::pair<std::size_t, std::size_t> leading(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    auto [c, len] = decode(s, i);
    if (!isSpace(c)) break;
    ++n;
    i += len;
  }
  return {n, i};
}

std::size_t indentation(std::string_view s) { return leading(s).first; }

std::string_view trimLeft(std::string_view s) { return s.substr(leading(s).second); }

std::string_view trimRight(std::string_view s) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto [c, len] = decode(s, i);
    i += len;
    if (!isSpace(c)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trimSpace(std::string_view s) { return trimRight(trimLeft(s)); }

bool blank(std::string_view s) { return trimSpace(s).empty(); }

const RE2& optionRe() {
  static const RE2 re(R"(^(\s*)([❯›▶●>]\s*)?(\d{1,2})\.\s+(\S.*?)\s*$)");
  return re;
}
const RE2& cursorRe() {
  static const RE2 re(R"(^\s*[❯›▶●])");
  return re;
}
const RE2& keySuffixRe() {
  static const RE2 re(R"((\s*\((esc|[a-z])\))$)");
  return re;
}
const RE2& hintRe() {
  static const RE2 re(
      R"((?i)esc to (cancel|interrupt|exit)|enter to (select|confirm)|to navigate|press enter|ctrl\+g to edit|tab to amend)");
  return re;
}
const RE2& ynRe() {
  static const RE2 re(R"((?i)(\[y/n\]|\(y/n\)|\[yes/no\]|\(yes/no\))\s*[:?]?\s*$)");
  return re;
}
const RE2& freeTextRe() {
  static const RE2 re(R"((?i)type something|tell (claude|codex|gemini)|what to (do|change)|suggest changes|^other\b)");
  return re;
}

struct OptionLine {
  std::size_t column = 0;  // code points before the number
  std::string marker;      // group 2, with its spaces
  int number = 0;
  std::string label;
};

std::optional<OptionLine> optionLine(std::string_view line) {
  std::string space, marker, label;
  int number = 0;
  if (!RE2::PartialMatch(line, optionRe(), &space, &marker, &number, &label)) return std::nullopt;
  return OptionLine{chars(space) + chars(marker), marker, number, label};
}

}  // namespace

std::vector<std::string> screenLines(std::string_view screen) {
  std::vector<std::string> out;
  while (true) {
    auto nl = screen.find('\n');
    std::string line(screen.substr(0, nl));
    std::erase(line, '\r');
    std::string_view l = trimRight(line);
    std::string_view body = trimLeft(l);
    constexpr std::string_view bar = "│";
    if (l.size() > 6 && body.size() >= 2 * bar.size() && body.starts_with(bar) && body.ends_with(bar))
      l = trimRight(body.substr(bar.size(), body.size() - 2 * bar.size()));
    out.emplace_back(l);
    if (nl == std::string_view::npos) break;
    screen.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

namespace internal {

bool isRule(std::string_view line) {
  static constexpr std::u32string_view kRule = U"-=─━┄┈╌╍═▁▔";
  std::string_view t = trimSpace(line);
  std::size_t n = 0;
  for (std::size_t i = 0; i < t.size();) {
    auto [c, len] = decode(t, i);
    i += len;
    if (kRule.find(c) == std::u32string_view::npos) return false;
    ++n;
  }
  return n >= 8;
}

std::optional<Parsed> parseNumbered(const std::vector<std::string>& lines, std::string_view agent) {
  const std::size_t n = lines.size();
  std::optional<std::size_t> cursor;
  std::string marker;
  for (std::size_t i = n; i-- > (n > 60 ? n - 60 : 0);) {
    auto o = optionLine(lines[i]);
    if (o && !o->marker.empty() && RE2::PartialMatch(lines[i], cursorRe())) {
      cursor = i;
      marker = o->marker;
      break;
    }
  }
  if (!cursor) return std::nullopt;
  const std::size_t column = indentation(lines[*cursor]) + chars(marker);
  auto atColumn = [&](std::size_t i) {
    auto o = optionLine(lines[i]);
    return o && o->column == column ? o : std::nullopt;
  };
  auto deeper = [&](std::size_t i) { return !blank(lines[i]) && !isRule(lines[i]) && indentation(lines[i]) > column; };

  std::size_t first = *cursor;
  for (std::size_t i = *cursor; i-- > 0;) {
    if (atColumn(i))
      first = i;
    else if (!deeper(i))
      break;
  }

  struct Collected {
    OptionLine line;
    std::vector<std::string> description;
  };
  std::vector<Collected> options;
  std::size_t last = first;
  for (std::size_t i = first; i < n; ++i) {
    if (auto o = atColumn(i)) {
      options.push_back({*o, {}});
      last = i;
    } else if (deeper(i)) {
      options.back().description.emplace_back(trimSpace(lines[i]));
      last = i;
    } else if (!(isRule(lines[i]) && i + 1 < n && atColumn(i + 1))) {
      break;
    }
  }
  if (options.size() < 2) return std::nullopt;
  for (std::size_t k = 0; k < options.size(); ++k)
    if (options[k].line.number != int(k + 1)) return std::nullopt;

  for (std::size_t i = last + 1; i < n; ++i) {
    if (blank(lines[i])) continue;
    if (!RE2::PartialMatch(lines[i], hintRe()) && indentation(lines[i]) <= column &&
        !trimSpace(lines[i]).starts_with("╰"))
      return std::nullopt;
    break;
  }

  Parsed p;
  for (auto& c : options) {
    Option o;
    o.Keys = {std::to_string(c.line.number)};
    std::string label = c.line.label, suffix, key;
    if (RE2::PartialMatch(label, keySuffixRe(), &suffix, &key)) {
      label = std::string(trimSpace(std::string_view(label).substr(0, label.size() - suffix.size())));
      if (agent == "codex") o.Keys = {key == "esc" ? std::string("Escape") : key};
    }
    o.Label = std::move(label);
    o.Input = RE2::PartialMatch(o.Label, freeTextRe());
    for (std::size_t k = 0; k < c.description.size(); ++k) o.Description += (k ? " " : "") + c.description[k];
    p.AllowText = p.AllowText || o.Input;
    p.Options.push_back(std::move(o));
  }
  return p;
}

std::optional<Parsed> parseMenu(const std::vector<std::string>& lines) {
  const std::size_t n = lines.size();
  std::optional<std::size_t> cursor;
  for (std::size_t i = n; i-- > (n > 30 ? n - 30 : 0);)
    if (RE2::PartialMatch(lines[i], cursorRe())) {
      cursor = i;
      break;
    }
  if (!cursor) return std::nullopt;
  std::string_view body = trimLeft(lines[*cursor]);
  std::string_view afterMarker = body.substr(decode(body, 0).second);
  const std::size_t column =
      indentation(lines[*cursor]) + 1 +
      (afterMarker.find_first_not_of(' ') == std::string_view::npos ? afterMarker.size()
                                                                    : afterMarker.find_first_not_of(' '));
  auto row = [&](std::size_t i) {
    return !blank(lines[i]) && !isRule(lines[i]) && !RE2::PartialMatch(lines[i], cursorRe()) &&
           indentation(lines[i]) == column;
  };
  std::size_t top = *cursor, bottom = *cursor;
  while (top > 0 && row(top - 1)) --top;
  while (bottom + 1 < n && row(bottom + 1)) ++bottom;
  if (bottom - top + 1 < 2) return std::nullopt;
  bool hint = false;
  for (std::size_t i = bottom + 1; i < n && i <= bottom + 3; ++i)
    if (!blank(lines[i]) && RE2::PartialMatch(lines[i], hintRe())) hint = true;
  if (!hint) return std::nullopt;

  Parsed p;
  for (std::size_t i = top; i <= bottom; ++i) {
    Option o;
    if (i == *cursor) {
      o.Label = std::string(trimSpace(afterMarker));
    } else {
      o.Label = std::string(trimSpace(lines[i]));
      for (std::size_t k = 0; k < (i < *cursor ? *cursor - i : i - *cursor); ++k)
        o.Keys.emplace_back(i < *cursor ? "Up" : "Down");
    }
    o.Keys.emplace_back("Enter");
    p.Options.push_back(std::move(o));
  }
  return p;
}

std::optional<Parsed> parseYN(const std::vector<std::string>& lines) {
  if (lines.empty()) return std::nullopt;
  std::string marker;
  if (!RE2::PartialMatch(trimSpace(lines.back()), ynRe(), &marker)) return std::nullopt;
  bool words = to_lower(marker).find("yes") != std::string::npos;
  Parsed p;
  p.Options.push_back({"Yes", "", {words ? "yes" : "y", "Enter"}, false});
  p.Options.push_back({"No", "", {words ? "no" : "n", "Enter"}, false});
  return p;
}

}  // namespace internal

std::optional<Parsed> ParseScreen(std::string_view screen, std::string_view agent) {
  auto lines = screenLines(screen);
  if (auto p = internal::parseNumbered(lines, agent)) return p;
  if (auto p = internal::parseMenu(lines)) return p;
  return internal::parseYN(lines);
}

}  // namespace kelm::watch

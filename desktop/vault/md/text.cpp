/*
 * Classifies and upper-cases characters through ICU, and cuts, counts and replaces within UTF-8
 * strings. The line and prefix functions return views into their argument, which must outlive
 * them.
 */
#include "desktop/vault/md/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace vault::md::text {

bool is_letter_or_digit(char32_t cp) {
  // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61), so one range covers both cases.
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z');
  if (cp == 0xFFFD) return false;
  auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string upper_first(std::string_view s) {
  if (s.empty()) return {};
  Char c = char_at(s, 0);
  std::string out;
  // Upper-casing a string rather than a code point lets one character grow, as "ß" does to "SS".
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(c.size)))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  out.append(s.substr(c.size));
  return out;
}

std::vector<std::string_view> raw_lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
    out.push_back(s.substr(start, end - start));
    start = end;
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view s) {
  auto out = raw_lines(s);
  for (auto& l : out) {
    if (!l.ends_with('\n')) continue;
    l.remove_suffix(1);
    // A carriage return goes only with a line feed after it; "a\r" at the end of the text keeps
    // its own.
    if (l.ends_with('\r')) l.remove_suffix(1);
  }
  return out;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += char_at(s, i).size) ++n;
  return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (i < s.size() && n > 0) i += char_at(s, i).size, --n;
  return s.substr(0, i);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // An empty needle would match without moving `pos`, and the loop would never end.
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  // A hit moves `pos` past at least one byte, so 0 means there was none and `s` stays untouched.
  // Inserted text is not searched again: "a" to "aa" turns "aa" into "aaaa".
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

}  // namespace vault::md::text

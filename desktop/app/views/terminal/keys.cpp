/*
 * Turns key presses, pasted text and dropped file names into bytes for the program in the
 * terminal. encode_key tries the special keys first, then Tab, Enter, Escape and Backspace, then
 * Ctrl, then Alt, and that order settles what a combination means. Hangul letters are mapped to
 * Latin ones before Ctrl or Alt is applied. The functions keep no state: the cursor and paste
 * modes come in as arguments.
 */
#include "desktop/app/views/terminal/keys.hpp"

#include <array>
#include <utility>

#include "fmt/format.h"

namespace varlith::terminal {

namespace {

constexpr std::string_view kEsc = "\x1b";

// One UTF-8 character and its code point; none for anything longer.
std::optional<char32_t> single_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto b = static_cast<unsigned char>(s[0]);
  // The lead byte gives the length: 0xe3 >> 4 is 14, so three bytes. A continuation byte in first
  // place gives 0 and is refused, as is a string longer or shorter than its lead byte says.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || s.size() != n) return std::nullopt;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t i = 1; i < n; i++) {
    auto x = static_cast<unsigned char>(s[i]);
    if ((x >> 6) != 2) return std::nullopt;
    // Each continuation byte adds six bits: e3 84 b1 goes 0x3, 0xc4, 0x3131, which is ㄱ.
    c = (c << 6) | (x & 0x3f);
  }
  return c;
}

struct Special {
  std::string_view key;
  std::string_view plain, app;  // app: in application cursor mode
  std::string_view csi;         // "1;{}A" style with the parameter
};

std::optional<std::string> special_key(std::string_view key, int m, bool app_cursor) {
  static constexpr std::array<std::pair<std::string_view, char>, 6> cursor{
      {{"up", 'A'}, {"down", 'B'}, {"right", 'C'}, {"left", 'D'}, {"home", 'H'}, {"end", 'F'}}};
  for (auto [name, final] : cursor)
    if (key == name) {
      // A modifier forces the CSI form even in application cursor mode, since the ESC O form here
      // has no room for the parameter. Ctrl+Up has m = 5 and gives ESC [1;5A.
      if (m > 1) return fmt::format("\x1b[1;{}{}", m, final);
      return fmt::format("\x1b{}{}", app_cursor ? 'O' : '[', final);
    }
  static constexpr std::array<std::pair<std::string_view, char>, 4> pf{
      {{"f1", 'P'}, {"f2", 'Q'}, {"f3", 'R'}, {"f4", 'S'}}};
  for (auto [name, final] : pf)
    if (key == name) return m > 1 ? fmt::format("\x1b[1;{}{}", m, final) : fmt::format("\x1bO{}", final);
  static constexpr std::array<std::pair<std::string_view, int>, 12> tilde{
      {{"insert", 2}, {"delete", 3}, {"pageup", 5}, {"pagedown", 6}, {"f5", 15}, {"f6", 17}, {"f7", 18}, {"f8", 19},
       {"f9", 20}, {"f10", 21}, {"f11", 23}, {"f12", 24}}};
  // The number names the key and the modifier follows it: Shift+F5 is ESC [15;2~.
  for (auto [name, n] : tilde)
    if (key == name) return m > 1 ? fmt::format("\x1b[{};{}~", n, m) : fmt::format("\x1b[{}~", n);
  return std::nullopt;
}

std::optional<std::uint8_t> ctrl_byte(char c) {
  switch (c) {
    case '-': case '/': case '7': case '_': return 0x1f;
    case '2': case '@': return 0x00;
    case '3': case '[': return 0x1b;
    case '4': case '\\': return 0x1c;
    case '5': case ']': return 0x1d;
    case '6': case '^': return 0x1e;
    case '8': case '?': return 0x7f;
    default: break;
  }
  // The low five bits are the same for both cases: 'c' (0x63) and 'C' (0x43) both give 0x03.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return static_cast<std::uint8_t>(c & 0x1f);
  return std::nullopt;
}

}  // namespace

std::optional<char> hangul_key_letter(std::string_view key) {
  auto c = single_char(key);
  if (!c) return std::nullopt;
  // A doubled consonant shares its plain one's key, so ㄱ and ㄲ both give 'r'.
  static constexpr std::array<std::pair<char32_t, char>, 33> table{{
      {U'ㄱ', 'r'}, {U'ㄲ', 'r'}, {U'ㄴ', 's'}, {U'ㄷ', 'e'}, {U'ㄸ', 'e'}, {U'ㄹ', 'f'}, {U'ㅁ', 'a'},
      {U'ㅋ', 'z'}, {U'ㅍ', 'v'}, {U'ㅛ', 'y'}, {U'ㅡ', 'm'}, {U'ㅂ', 'q'}, {U'ㅃ', 'q'}, {U'ㅅ', 't'},
      {U'ㅆ', 't'}, {U'ㅇ', 'd'}, {U'ㅈ', 'w'}, {U'ㅉ', 'w'}, {U'ㅊ', 'c'}, {U'ㅌ', 'x'}, {U'ㅎ', 'g'},
      {U'ㅜ', 'n'}, {U'ㅣ', 'l'}, {U'ㅏ', 'k'}, {U'ㅐ', 'o'}, {U'ㅒ', 'o'}, {U'ㅑ', 'i'}, {U'ㅓ', 'j'},
      {U'ㅔ', 'p'}, {U'ㅖ', 'p'}, {U'ㅕ', 'u'}, {U'ㅗ', 'h'}, {U'ㅠ', 'b'},
  }};
  for (auto [jamo, letter] : table)
    if (*c == jamo) return letter;
  return std::nullopt;
}

int modifier_parameter(std::uint8_t mods) {
  // Shift+Ctrl gives 1 + 1 + 4 = 6; no modifier gives 1, which special_key takes as "leave the
  // parameter out".
  return 1 + ((mods & ui::mod_shift) ? 1 : 0) + ((mods & ui::mod_alt) ? 2 : 0) + ((mods & ui::mod_control) ? 4 : 0);
}

std::optional<std::string> encode_key(const ui::KeyEvent& e, bool app_cursor) {
  if (e.mods & ui::mod_super) return std::nullopt;
  const bool shift = e.mods & ui::mod_shift, alt = e.mods & ui::mod_alt, ctrl = e.mods & ui::mod_control;
  const int m = modifier_parameter(e.mods);
  if (auto s = special_key(e.key, m, app_cursor)) return s;
  if (e.key == "tab") return std::string(shift ? "\x1b[Z" : "\t");
  if (e.key == "enter") return std::string((shift || alt) ? "\x1b\r" : "\r");
  if (e.key == "escape") return std::string(alt ? "\x1b\x1b" : "\x1b");
  if (e.key == "backspace") return std::string(ctrl ? "\x08" : alt ? "\x1b\x7f" : "\x7f");
  if (ctrl) {
    // Optional because 0 is a real result: Ctrl+Space sends a NUL byte, while an empty value means
    // the key has no control byte.
    std::optional<std::uint8_t> b;
    if (e.key == "space") b = 0x00;
    else if (auto letter = hangul_key_letter(e.key)) b = ctrl_byte(*letter);
    else if (e.key.size() == 1) b = ctrl_byte(e.key[0]);
    if (!b) return std::nullopt;
    std::string out = alt ? std::string(kEsc) : std::string();
    out.push_back(static_cast<char>(*b));
    return out;
  }
  if (alt) {
    std::string text;
    if (auto letter = hangul_key_letter(e.key)) text = std::string(1, *letter);
    else if (!e.text.empty()) text = e.text;
    else text = e.key == "space" ? " " : e.key;
    // ESC may be followed by one character only, so a key known just by a longer name is left
    // unhandled.
    if (!single_char(text)) return std::nullopt;
    return std::string(kEsc) + text;
  }
  return std::nullopt;
}

std::string prepare_paste(std::string_view text, bool bracketed) {
  std::string out;
  // Twelve bytes are the two paste markers, six each.
  out.reserve(text.size() + 12);
  if (bracketed) out += "\x1b[200~";
  for (std::size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    // The pair is taken together so that one line break does not become two presses of Enter; a
    // lone CR passes through unchanged.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += '\r';
      i++;
    } else if (c == '\n') {
      out += '\r';
    } else if (c == '\x1b' && bracketed) {
      // A pasted ESC [201~ would otherwise close the bracket early, and the program would read the
      // rest as typed keys.
      continue;
    } else {
      out += c;
    }
  }
  if (bracketed) out += "\x1b[201~";
  return out;
}

std::string quote_dropped_paths(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    out += '\'';
    for (char c : p) {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      if (c == '\'') out += "'\\''";
      else out += c;
    }
    out += "' ";
  }
  return out;
}

bool has_control_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); i++) {
    // Unsigned, because where char is signed the bytes of non-ASCII text are negative and would
    // pass as below 0x20.
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // C1 controls are U+0080..U+009F: C2 80..C2 9F in UTF-8.
    if (b == 0xc2 && i + 1 < text.size()) {
      auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace varlith::terminal

/*
 * Splits the bytes of one terminal read into key names and typed characters, in the order they
 * came. Escape sequences are tried first, then a lone escape, then the named control bytes, and
 * last a UTF-8 character. Nothing is carried over between calls.
 */
#include "kelm/tui/keys.hpp"

#include <array>
#include <utility>

#include "kelm/tui/cells.hpp"

namespace kelm::tui {
namespace {

constexpr std::array<std::pair<unsigned char, std::string_view>, 13> kByteKeys = {{
    {13, "enter"},
    {10, "enter"},
    {9, "tab"},
    {127, "backspace"},
    {8, "backspace"},
    {3, "ctrl-c"},
    {4, "ctrl-d"},
    {21, "ctrl-u"},
    {23, "ctrl-w"},
    {2, "ctrl-b"},
    {6, "ctrl-f"},
    {18, "ctrl-r"},
    {12, "ctrl-l"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kCsiKeys = {{
    {"A", "up"},
    {"B", "down"},
    {"C", "right"},
    {"D", "left"},
    {"H", "home"},
    {"F", "end"},
    {"Z", "backtab"},
    {"1~", "home"},
    {"4~", "end"},
    {"7~", "home"},
    {"8~", "end"},
    {"5~", "pgup"},
    {"6~", "pgdn"},
    {"3~", "delete"},
}};

}  // namespace

std::vector<std::string> splitKeys(std::string_view b) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < b.size();) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c == 27 && i + 1 < b.size() && (b[i + 1] == '[' || b[i + 1] == 'O')) {
      std::size_t end = i + 2;
      while (end < b.size() && !(b[end] >= 64 && b[end] <= 126)) ++end;
      if (end >= b.size()) {
        // An incomplete sequence: the rest of this read is dropped with it.
        keys.emplace_back("esc");
        break;
      }
      std::string text;
      if (b[end] == '~') {
        std::string_view params = b.substr(i + 2, end - i - 2);
        // Modifiers after the semicolon are dropped, so "5;2~" is looked up as "5~" and gives
        // pgup.
        text = std::string(params.substr(0, params.find(';'))) + "~";
      } else {
        text = std::string(1, b[end]);
      }
      // A sequence not in the table adds no key, but its bytes are still skipped, so they do not
      // turn up as typed text.
      for (const auto& [k, name] : kCsiKeys)
        if (k == text) keys.emplace_back(name);
      i = end + 1;
      continue;
    }
    if (c == 27) {
      keys.emplace_back("esc");
      ++i;
      continue;
    }
    bool named = false;
    for (const auto& [byte, name] : kByteKeys)
      if (byte == c) {
        keys.emplace_back(name);
        named = true;
        break;
      }
    if (named) {
      ++i;
      continue;
    }
    if (c >= 32) {
      Char ch = decodeAt(b, i);
      // A malformed byte becomes the replacement character. A real U+FFFD in the input is three
      // bytes long and is passed on by the other branch.
      if (ch.cp == 0xFFFD && ch.len == 1 && c >= 0x80)
        keys.emplace_back("\xEF\xBF\xBD");
      else
        keys.emplace_back(b.substr(i, ch.len));
      i += ch.len;
      continue;
    }
    ++i;  // other control bytes mean nothing here
  }
  return keys;
}

}  // namespace kelm::tui

#include "desktop/term/width.hpp"

#include <unicode/uchar.h>

#include <array>
#include <cstdint>
#include <mutex>

namespace term {
namespace {

int compute(char32_t c) {
  if (c >= 0x1160 && c <= 0x11ff) return 0;
  const auto gc = u_charType(static_cast<UChar32>(c));
  if (gc == U_NON_SPACING_MARK || gc == U_ENCLOSING_MARK || gc == U_FORMAT_CHAR) return 0;
  const auto ea = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
  if (ea == U_EA_WIDE || ea == U_EA_FULLWIDTH) return 2;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION)) return 2;
  return 1;
}

// Two bits a code point below 0x40000 (the planes with wide characters),
// filled once: an ICU query per printed character would dominate parsing.
constexpr char32_t kTableEnd = 0x40000;
std::array<std::uint8_t, kTableEnd / 4> table;
std::once_flag filled;

void fill() {
  for (char32_t c = 0; c < kTableEnd; ++c) {
    const int w = c < 0x300 ? 1 : compute(c);
    table[c / 4] |= std::uint8_t(w << ((c % 4) * 2));
  }
}

}  // namespace

int char_width(char32_t c) {
  if (c < 0x300) return 1;
  if (c >= kTableEnd) return compute(c);
  std::call_once(filled, fill);
  return (table[c / 4] >> ((c % 4) * 2)) & 3;
}

}  // namespace term

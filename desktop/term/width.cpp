#include "desktop/term/width.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace term {
namespace {

struct WidthRange {
  char32_t first, last;
  std::uint8_t width;
};

constexpr WidthRange kRanges[] = {
#include "desktop/term/width_table.inc"
};

// Two bits a code point below 0x40000 (the planes with wide characters),
// built once: the lookup is one load per printed character.
constexpr char32_t kTableEnd = 0x40000;
using Table = std::array<std::uint8_t, kTableEnd / 4>;

Table make_table() {
  Table t{};
  for (auto& b : t) b = 0x55;  // width 1 everywhere
  for (const WidthRange& r : kRanges) {
    for (char32_t c = r.first; c <= r.last && c < kTableEnd; ++c) {
      const unsigned shift = (c % 4) * 2;
      t[c / 4] = std::uint8_t((t[c / 4] & ~(3u << shift)) | (unsigned(r.width) << shift));
    }
  }
  return t;
}

}  // namespace

int char_width(char32_t c) {
  if (c < 0x300) return 1;
  static const Table table = make_table();
  if (c < kTableEnd) return (table[c / 4] >> ((c % 4) * 2)) & 3;
  const auto* r = std::upper_bound(std::begin(kRanges), std::end(kRanges), c,
                                   [](char32_t x, const WidthRange& g) { return x < g.first; });
  if (r == std::begin(kRanges)) return 1;
  --r;
  return c <= r->last ? r->width : 1;
}

}  // namespace term

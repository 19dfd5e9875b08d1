#pragma once
// One cell of the grid and the style it is drawn with, kept small: the
// scrollback holds up to 100,000 rows of them.

#include <cstdint>
#include <string>
#include <vector>

namespace term {

// A colour: the default, one of the 256 indexed colours, or RGB.
struct Color {
  std::uint32_t v = 0;
  static constexpr std::uint32_t kIndexed = 1u << 24, kRgb = 2u << 24;
  static Color indexed(std::uint8_t i) { return {kIndexed | i}; }
  static Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {kRgb | (std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | b};
  }
  bool is_default() const { return v == 0; }
  bool is_indexed() const { return (v >> 24) == 1; }
  bool is_rgb() const { return (v >> 24) == 2; }
  std::uint8_t index() const { return v & 0xff; }
  std::uint32_t rgb24() const { return v & 0xffffff; }
  bool operator==(const Color&) const = default;
};

namespace attr {
inline constexpr std::uint16_t Bold = 1 << 0, Dim = 1 << 1, Italic = 1 << 2;
inline constexpr std::uint16_t UnderlineShift = 3, UnderlineMask = 7 << UnderlineShift;
inline constexpr std::uint16_t Blink = 1 << 6, Inverse = 1 << 7, Hidden = 1 << 8, Strike = 1 << 9;
inline constexpr std::uint16_t Wide = 1 << 10, Spacer = 1 << 11;
// DECSCA: selective erases (DECSED, DECSEL) leave the cell alone.
inline constexpr std::uint16_t Protected = 1 << 12;
}  // namespace attr

enum class Underline : std::uint8_t { None, Single, Double, Curly, Dotted, Dashed };

struct Style {
  Color fg, bg;
  std::uint16_t attrs = 0;  // never Wide or Spacer
  std::uint16_t link = 0;   // hyperlink id, 0 for none
  std::uint16_t ul = 0;     // underline colour id, 0: the text's colour
  bool operator==(const Style&) const = default;
};

struct Cell {
  char32_t ch = U' ';
  Color fg, bg;
  std::uint16_t attrs = 0;
  std::uint16_t link = 0;
  // Index + 1 of the zero-width characters joined to this cell (0: none).
  std::uint16_t extra = 0;
  // The underline colour's id (0: the text's colour); it fits the padding
  // the fields above leave, so a cell stays 20 bytes.
  std::uint16_t ul = 0;

  bool wide() const { return attrs & attr::Wide; }
  bool spacer() const { return attrs & attr::Spacer; }
  Underline underline() const { return Underline((attrs & attr::UnderlineMask) >> attr::UnderlineShift); }
  Style style() const { return {fg, bg, std::uint16_t(attrs & ~(attr::Wide | attr::Spacer)), link, ul}; }
  // A blank that shows nothing: a space with no style at all.
  bool is_blank() const { return ch == U' ' && extra == 0 && fg.is_default() && bg.is_default() && attrs == 0 && link == 0; }
  // A space whatever its colours: trimmed as capture does.
  bool is_space() const { return ch == U' ' && extra == 0 && !(attrs & attr::Spacer); }
  static Cell blank(Color bg = {}) {
    Cell c;
    c.bg = bg;
    return c;
  }
  bool operator==(const Cell&) const = default;
};

static_assert(sizeof(Cell) == 20);

// DECDWL, DECDHL and DECSWL: how the row's glyphs are drawn.
enum class LineKind : std::uint8_t { Single, DoubleWidth, DoubleTop, DoubleBottom };

struct Row {
  std::vector<Cell> cells;
  // The line goes on in the next row (the text reached the last column).
  bool wrapped = false;
  LineKind kind = LineKind::Single;
};

}  // namespace term

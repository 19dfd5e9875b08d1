#pragma once
// Units and styles of the element tree. Lengths resolve at layout time:
// rem against the nearest subtree's rem size, percentages against the
// containing box.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/ui/platform/geometry.hpp"
#include "desktop/ui/platform/platform.hpp"
#include "desktop/ui/render/scene.hpp"
#include "desktop/ui/text/text.hpp"

namespace ui {

struct Length {
  enum Kind : uint8_t { automatic, px, rem, percent } kind = automatic;
  float value = 0;
  bool is_auto() const { return kind == automatic; }
  // Pixels, or nothing for auto and for a percentage of an unknown base.
  std::optional<float> resolve(std::optional<float> base, float rem_px) const {
    switch (kind) {
      case automatic: return std::nullopt;
      case px: return value;
      case rem: return value * rem_px;
      case percent:
        if (!base) return std::nullopt;
        return *base * value / 100.0f;
    }
    return std::nullopt;
  }
};
inline Length px(float v) { return {Length::px, v}; }
inline Length rems(float v) { return {Length::rem, v}; }
inline Length pct(float v) { return {Length::percent, v}; }
inline Length auto_length() { return {}; }

struct Hsla {
  float h = 0, s = 0, l = 0, a = 1;  // h in turns (0 to 1), the rest 0 to 1
  Color rgb() const;
  static Hsla from(Color c);
};

enum class FlexDirection : uint8_t { row, column };
enum class Align : uint8_t { start, end, center, stretch };
enum class Justify : uint8_t { start, end, center, space_between, space_around };
enum class Position : uint8_t { relative, absolute };
enum class Overflow : uint8_t { visible, hidden, scroll };

struct LengthEdges {
  Length top = px(0), right = px(0), bottom = px(0), left = px(0);
  static LengthEdges all(Length l) { return {l, l, l, l}; }
};

struct BoxShadow {
  Color color;
  Point offset;
  float blur = 0;
  float spread = 0;
};

// Text properties inherit down the tree: a field left empty takes the
// parent's value.
struct TextStyle {
  std::optional<std::string> family;
  std::optional<FontList> fallbacks;
  std::optional<Length> size;
  std::optional<int> weight;
  std::optional<bool> italic;
  std::optional<Color> color;
  std::optional<Length> line_height;  // percent: of the font size
  std::optional<bool> underline, strikethrough;
  std::optional<Color> underline_color;  // the text's own colour when empty
  std::optional<Color> background;  // behind the glyphs, as tall as the font's ascent and descent
  std::optional<bool> no_wrap, ellipsis;
  void inherit(const TextStyle& parent);
};

struct Style {
  bool hidden = false;
  FlexDirection direction = FlexDirection::row;
  bool wrap = false;
  float grow = 0, shrink = 1;
  Length basis;
  Length width, height, min_width, min_height, max_width, max_height;
  LengthEdges padding, margin;
  float gap_x = 0, gap_y = 0;
  Position position = Position::relative;
  Length top, right, bottom, left;  // insets of absolute elements
  Align align_items = Align::stretch;
  std::optional<Align> align_self;
  Justify justify = Justify::start;
  Overflow overflow_x = Overflow::visible, overflow_y = Overflow::visible;
  std::optional<Color> background;
  Edges border;
  Color border_color;
  BorderStyle border_style = BorderStyle::solid;
  Corners radii;
  std::vector<BoxShadow> shadows;
  // A ring drawn just outside the bounds, over the element, taking no room.
  float outline_width = 0;
  Color outline_color;
  float opacity = 1;
  std::optional<CursorShape> cursor;
  TextStyle text;
  std::optional<float> rem_size;  // pixels per rem for this subtree
};

using StyleRefinement = std::function<void(Style&)>;

}  // namespace ui

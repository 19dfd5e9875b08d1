#pragma once
// The terminal grid as an element: each frame it measures the terminal
// font, sizes the session to its bounds, reads the visible cells and
// prepares the layers (backgrounds, text runs on the cell grid, the cursor,
// the composition, the pane dividers, close marks and flash), then paints
// them. The cell size, origin and cursor cell go back into the view.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/views/terminal/view.hpp"
#include "desktop/ui/core/element.hpp"

namespace varlith::terminal {

// The terminal theme's colours as the painting reads them.
struct ThemeColours {
  std::array<term::Rgb, 16> ansi{};
  term::Rgb background, foreground, cursor, selection;
};
ThemeColours active_theme_colours();

// Colour overrides a program set (0–255 indexed, 256 foreground, 257
// background, 258 cursor).
using ColourOverrides = std::array<std::optional<term::Rgb>, 259>;

// Named colours: 0–15 ANSI, 256 foreground, 257 background, 258 cursor,
// 259–266 the dim ANSI 0–7, 267 the bright foreground, 268 the dim foreground.
term::Rgb theme_named_color(const ThemeColours& t, int named);
term::Rgb resolve_terminal_color(term::Color c, bool foreground, const ColourOverrides& o, const ThemeColours& t);

struct StyledCell {
  std::string text;  // the character and its zero-width characters, UTF-8
  bool has_extra = false;
  int column = 0;
  std::uint16_t attrs = 0;
  term::Rgb fg, bg;
  std::optional<term::Rgb> underline;  // SGR 58; none: the text's colour
};
// None for the spacer of a wide character. Under the reverse screen
// (DECSCNM) the default colours swap.
std::optional<StyledCell> resolve_cell_style(const term::Terminal& t, const term::Cell& c, int column,
                                             const ColourOverrides& o, const ThemeColours& theme, bool selected);

enum class CursorKind : std::uint8_t { none, filled, outline };

struct TerminalLayers {
  struct Fill {
    ui::Rect rect;
    ui::Color color;
  };
  struct Text {
    std::shared_ptr<const ui::ShapedLine> line;
    ui::Point origin;
    int column = 0, row = 0, cells = 0;  // where it sits on the grid
    // A double-height row's half: its glyphs are laid out twice as tall in
    // a box of two rows and cut to the row.
    std::optional<ui::Rect> clip;
    float box_height = 0;  // 0: the cell height
    // The character under a blinking block cursor is laid out twice, in the
    // cursor's colours and in its own, and each shows in one phase only.
    enum class Blink : std::uint8_t { steady, with_cursor, without_cursor } blink = Blink::steady;
  };
  struct Divider {
    ui::Rect cell, line;
    ui::Color color;
  };
  struct CloseMark {
    std::shared_ptr<const ui::ShapedLine> line;
    ui::Rect box;
    bool hovered = false;
  };
  struct Composition {
    std::shared_ptr<const ui::ShapedLine> line;
    ui::Point origin;
    float width = 0;
  };
  std::vector<Fill> backgrounds;
  std::vector<Text> text;
  Fill cursor;
  CursorKind cursor_kind = CursorKind::none;
  // The cursor blinks: it and what it inverts show in its visible phase
  // only, which frames that move nothing else read again.
  bool cursor_blinks = false;
  std::optional<Composition> composition;
  std::vector<Divider> dividers;
  std::vector<CloseMark> close_marks;
  std::optional<Fill> flash;
  ui::Color fill, red;
  CellMetrics cell;
  std::uint16_t columns = 0, rows = 0;
};

// The cell size of the font settings: the advance of "m" (8 px when the
// text system has none, at least 1) and line height × size rounded (at least 1).
CellMetrics measure_cells(ui::TextSystem& text, const std::string& family, float size, float line_height);
// Columns and rows that fit the bounds: at least 2 columns and 1 row.
std::pair<std::uint16_t, std::uint16_t> grid_size_for(ui::Size bounds, CellMetrics m);

// Prepaint: resizes the session, reads the grid and prepares the layers;
// stores the cell metrics, origin and cursor cell into the view.
TerminalLayers paint_terminal(const TerminalView& v, ui::Rect bounds, ui::App& app, bool focused);
// `cursor_shown` tells a blinking cursor's phase as each frame paints.
void paint_terminal_layers(const TerminalLayers& l, ui::PaintContext& cx,
                           const std::function<bool()>& cursor_shown = [] { return true; });

// The element of a view's grid, filling its parent.
ui::Element terminal_element(const TerminalViewEntity& view, ui::App& app);

}  // namespace varlith::terminal

/*
 * Turns the visible part of a terminal session into layers of rectangles and shaped text, then
 * draws them in a fixed order. Prepaint measures a cell, resizes the session to the bounds and
 * copies styled cells out under the terminal's lock; backgrounds and text runs are built from that
 * copy once the lock is released. Colours are resolved cell by cell first, so the later steps can
 * merge neighbours by comparing final colours. Painting reads the prepared layers and a callback
 * for the cursor's phase, so a blink needs no new layout. Row buffers pass from one paint to the
 * next through a thread-local store.
 */
#include "desktop/app/views/terminal/element.hpp"

#include "desktop/app/views/terminal/pointer.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "desktop/app/shell/assets.hpp"
#include "desktop/app/shell/themes.hpp"

namespace varlith::terminal {

namespace {

// About two thirds in 16-bit fixed point: 255 * 43692 >> 16 is 170. The factor sits just above
// 2/3, so multiples of three do not lose one to the truncating shift (3 gives 2).
constexpr std::uint32_t kDim = 43692;

term::Rgb dim(term::Rgb c) {
  auto d = [](std::uint8_t x) { return static_cast<std::uint8_t>((std::uint32_t(x) * kDim) >> 16); };
  return {d(c.r), d(c.g), d(c.b)};
}

term::Rgb of_state(varlith::core::state::Rgb c) { return {c.r, c.g, c.b}; }

ui::Color color(term::Rgb c, float alpha = 1) {
  return {float(c.r) / 255.0f, float(c.g) / 255.0f, float(c.b) / 255.0f, alpha};
}

// Indexes 16 to 231 are a 6×6×6 cube: 208 is 192 past the start, which splits into 5, 2 and 0 and
// gives 255, 135, 0. Anything else takes the grey ramp, where 232 is 8 and 255 is 238; the clamp
// keeps an index outside the palette within a byte.
term::Rgb cube_or_grey(int index) {
  if (index >= 16 && index <= 231) {
    const int i = index - 16;
    auto comp = [](int k) { return static_cast<std::uint8_t>(k == 0 ? 0 : 55 + 40 * k); };
    return {comp(i / 36), comp((i / 6) % 6), comp(i % 6)};
  }
  const auto g = static_cast<std::uint8_t>(std::clamp(10 * (index - 232) + 8, 0, 255));
  return {g, g, g};
}

bool any_underline(std::uint16_t attrs) { return (attrs & term::attr::UnderlineMask) != 0; }
// The attributes that must match for two cells to share a run. Inverse and Hidden are left out
// because resolve_cell_style has already worked them into the colours.
constexpr std::uint16_t kRunFlags =
    term::attr::Bold | term::attr::Italic | term::attr::Dim | term::attr::UnderlineMask | term::attr::Strike;

// A stretch of neighbouring cells drawn as one piece; start and cells count grid columns, not
// bytes or characters. A plain run may grow and is laid out with a fixed advance per cell, while
// the others stand alone.
struct Run {
  std::string text;
  int start = 0, cells = 0;
  bool plain = false;
  term::Rgb fg;
  std::uint16_t attrs = 0;
  std::optional<term::Rgb> underline;
  TerminalLayers::Text::Blink blink = TerminalLayers::Text::Blink::steady;
};

}  // namespace

ThemeColours active_theme_colours() {
  auto t = varlith::current_theme();
  ThemeColours c;
  for (std::size_t i = 0; i < 16; i++) c.ansi[i] = of_state(t.ansi[i]);
  c.background = of_state(t.background);
  c.foreground = of_state(t.foreground);
  c.cursor = of_state(t.cursor);
  c.selection = of_state(t.selection);
  return c;
}

term::Rgb theme_named_color(const ThemeColours& t, int named) {
  if (named >= 0 && named < 16) return t.ansi[static_cast<std::size_t>(named)];
  if (named == 256 || named == 267) return t.foreground;
  if (named == 257) return t.background;
  if (named == 258) return t.cursor;
  // The dim colours are derived from the first eight ANSI entries, so 260 is entry 1 at two
  // thirds.
  if (named >= 259 && named <= 266) return dim(t.ansi[static_cast<std::size_t>(named - 259)]);
  if (named == 268) return dim(t.foreground);
  return cube_or_grey(named);
}

term::Rgb resolve_terminal_color(term::Color c, bool foreground, const ColourOverrides& o, const ThemeColours& t) {
  if (c.is_rgb()) {
    const auto v = c.rgb24();
    return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  }
  // A default colour becomes 256 or 257 here, so index stays within the 259 override slots and the
  // program's override is found the same way for default and indexed colours. An override is
  // looked up before the cube and the theme, so it wins over both.
  const int index = c.is_indexed() ? c.index() : (foreground ? 256 : 257);
  if (auto& ov = o[static_cast<std::size_t>(index)]) return *ov;
  if (index >= 16 && index <= 255) return cube_or_grey(index);
  return theme_named_color(t, index);
}

std::optional<StyledCell> resolve_cell_style(const term::Terminal& t, const term::Cell& c, int column,
                                             const ColourOverrides& o, const ThemeColours& theme, bool selected) {
  if (c.spacer()) return std::nullopt;
  StyledCell s;
  s.text = t.cell_text(c);
  // An empty cell becomes a space, so the run builder can recognise blanks by their text.
  if (s.text.empty()) s.text = " ";
  s.has_extra = c.extra != 0;
  s.column = column;
  s.attrs = c.attrs;
  term::Color fgc = c.fg;
  // Bold lifts the eight base colours to their bright versions: index 1 becomes 9. This happens
  // before the lookup, so an override or theme entry for 9 applies; default and RGB colours stay
  // as they are.
  if ((c.attrs & term::attr::Bold) && fgc.is_indexed() && fgc.index() < 8)
    fgc = term::Color::indexed(static_cast<std::uint8_t>(fgc.index() + 8));
  const bool reverse = t.modes().reverse_screen;
  // Passing the flipped flag swaps just the default colours; a cell with an explicit colour keeps
  // it on the reverse screen.
  s.fg = resolve_terminal_color(fgc, !reverse, o, theme);
  s.bg = resolve_terminal_color(c.bg, reverse, o, theme);
  if (const term::Color ul = t.underline_colour(c); !ul.is_default()) s.underline = resolve_terminal_color(ul, true, o, theme);
  // The order matters from here on. Dim acts on the foreground before Inverse swaps the pair, so a
  // dim inverse cell ends up with the dimmed colour as its background. Hidden comes after the
  // swap, so it copies the background that the swap produced.
  if (c.attrs & term::attr::Dim) s.fg = dim(s.fg);
  if (c.attrs & term::attr::Inverse) std::swap(s.fg, s.bg);
  if (c.attrs & term::attr::Hidden) {
    s.fg = s.bg;
    if (s.underline) s.underline = s.bg;
  }
  // Selection comes last and replaces the background alone, so the text keeps the colour resolved
  // above.
  if (selected) s.bg = theme.selection;
  return s;
}

CellMetrics measure_cells(ui::TextSystem& text, const std::string& family, float size, float line_height) {
  float width = 8;
  if (auto id = text.font_id(terminal_font(family, false, false)))
    if (auto a = text.advance(*id, size, U'm')) width = *a;
  width = std::max(width, 1.0f);
  // Rounding keeps row steps at whole pixels: size 14 with line height 1.3 gives 18.2, so rows are
  // 18 apart. The width is left fractional.
  const float height = std::max(std::round(line_height * size), 1.0f);
  return {width, height, size};
}

std::pair<std::uint16_t, std::uint16_t> grid_size_for(ui::Size bounds, CellMetrics m) {
  auto fit = [](float room, float cell) {
    const double n = std::floor(double(room) / double(cell));
    // Clamped while still a double, because converting a value outside the range of 16 bits would
    // be undefined. A room of 805 with cells of 8.4 fits 95.
    return static_cast<std::uint16_t>(std::clamp(n, 0.0, 65535.0));
  };
  return {std::max<std::uint16_t>(fit(bounds.w, m.cell_width), 2), std::max<std::uint16_t>(fit(bounds.h, m.cell_height), 1)};
}

namespace {

// The rows of cells of the last paint on this thread, lent to the next: a
// row is a large request, and each made anew had the allocator first sort
// every small block the frame had freed (near a tenth of a frame of 160
// views).
thread_local std::vector<std::vector<StyledCell>> spare_rows;

// Takes the thread's spare rows on construction and hands buffers back on destruction, so the
// capacity survives between paints. While one is alive the store is empty, and a second one on the
// same thread would start without spares.
struct LentRows {
  std::vector<std::vector<StyledCell>> spare = std::exchange(spare_rows, {});
  std::vector<std::vector<StyledCell>> rows;
  // n empty rows, each with the room one of the last paint had.
  void resize(std::size_t n) {
    rows.resize(n);
    for (std::size_t i = 0; i < n && i < spare.size(); i++) {
      // Clearing drops the old cells but keeps the capacity, which the swap then moves into the
      // new row.
      spare[i].clear();
      std::swap(rows[i], spare[i]);
    }
  }
  ~LentRows() {
    // With at least as many rows as spares, each spare has been swapped in, so keeping rows loses
    // nothing. Otherwise the used rows go back to their slots and the longer list is kept: after
    // 50 rows, a view of 24 returns its 24 and all 50 remain for a taller view.
    if (rows.size() >= spare.size()) {
      spare_rows = std::move(rows);
      return;
    }
    for (std::size_t i = 0; i < rows.size(); i++) std::swap(rows[i], spare[i]);
    spare_rows = std::move(spare);
  }
  LentRows() = default;
  // A copy would hand its buffers back a second time on destruction, replacing what the first had
  // stored.
  LentRows(const LentRows&) = delete;
  LentRows& operator=(const LentRows&) = delete;
};

}  // namespace

// Works in three stages: fit the session to the bounds, copy the visible cells under the lock,
// then build layers from the copy. Later stages rely on cells and kinds having one entry per
// screen row, and on l.fill being final before it is used behind dividers, close marks and the
// composition.
TerminalLayers paint_terminal(const TerminalView& v, ui::Rect bounds, ui::App& app, bool focused) {
  const auto& settings = varlith::settings(app);
  ui::TextSystem& text = app.text();
  const ThemeColours theme = active_theme_colours();
  TerminalLayers l;
  l.cell = measure_cells(text, settings.fontFamily, settings.fontSize, settings.lineHeight);
  const float cw = l.cell.cell_width, ch = l.cell.cell_height;
  auto [cols, rows] = grid_size_for({bounds.w, bounds.h}, l.cell);
  l.columns = cols, l.rows = rows;
  auto& sh = *v.term_session.shared;
  auto cut = [](float x) { return static_cast<std::uint16_t>(std::clamp(x, 0.0f, 65535.0f)); };
  // The resize comes before the read, so the cells collected below belong to the new grid size.
  // The cell size is passed in whole pixels, cut off rather than rounded: 8.4 goes as 8.
  sh.resize_session_grid(cols, rows, cut(cw), cut(ch));
  // Cleared before the grid is read, so a redraw asked for during or after the read is not wiped
  // by this frame.
  sh.clear_redraw();
  l.fill = color(theme.background);
  l.red = color(theme.ansi[1]);
  const ui::Point origin{bounds.x, bounds.y};

  // Cells, under the terminal's lock only while they are collected.
  LentRows lent;
  std::vector<std::vector<StyledCell>>& cells = lent.rows;
  std::vector<term::LineKind> kinds;
  std::optional<std::pair<int, int>> cursor;  // row, column on screen
  term::CursorShape shape = term::CursorShape::Block;
  int display_offset = 0;
  // The reverse screen paints the default foreground over the whole grid.
  term::Rgb screen_bg = theme.background;
  bool reverse = false;
  sh.with_terminal([&](term::Terminal& t, term::Processor&) {
    ColourOverrides o;
    for (int i = 0; i < 259; i++) o[static_cast<std::size_t>(i)] = t.colour_override(i);
    const auto& g = t.grid();
    const int screen = g.rows();
    const int offset = static_cast<int>(g.display_offset());
    display_offset = offset;
    reverse = t.modes().reverse_screen;
    if (reverse) screen_bg = resolve_terminal_color({}, true, o, theme);
    lent.resize(static_cast<std::size_t>(screen));
    kinds.resize(static_cast<std::size_t>(screen));
    const bool has_selection = t.selection().has_value();
    for (int r = 0; r < screen; r++) {
      // Screen lines count from 0 and history lines are negative: scrolled back by 3, the top row
      // shows line -3.
      const int line = r - offset;
      const term::Row& row = g.line(line);
      kinds[static_cast<std::size_t>(r)] = row.kind;
      auto& out = cells[static_cast<std::size_t>(r)];
      out.reserve(std::min(row.cells.size(), static_cast<std::size_t>(g.cols())));
      // A row's cell count may differ from the grid's columns, so both bound the loop. Spacers
      // yield no entry, which makes the position in out differ from the column after a wide
      // character; later steps must use the cell's own column.
      for (int c = 0; c < static_cast<int>(row.cells.size()) && c < g.cols(); c++) {
        const bool sel = has_selection && t.selected(line, c);
        if (auto s = resolve_cell_style(t, row.cells[static_cast<std::size_t>(c)], c, o, theme, sel))
          out.push_back(std::move(*s));
      }
    }
    // Scrolled back, the cursor's row and column no longer match what is on screen, so none is
    // kept.
    if (offset == 0 && t.modes().cursor_visible) cursor = std::pair{t.cursor().row, t.cursor().col};
    shape = t.cursor_shape();
  });

  place_snapshot_cells(v, cells, theme, cursor);
  // The blink's phase is read as the frame paints, not here: a frame that
  // only blinks the cursor reuses what this prepared.
  const bool draw_cursor = cursor && !v.marked_text;
  // Just a filled block covers the character below it; an outline, a beam or an underline leaves
  // the text in its own colours.
  const bool invert = draw_cursor && focused && shape == term::CursorShape::Block;
  l.cursor_blinks = draw_cursor && focused && settings.cursorBlink;
  // A double-width or double-height row's cells are twice as wide.
  auto scale = [&](std::size_t r) { return kinds[r] == term::LineKind::Single ? 1.0f : 2.0f; };
  if (reverse) {
    l.fill = color(screen_bg);
    // The element's whole bounds are filled, including the strip at the right and bottom too small
    // for a cell. Cells with this background then need no rectangle of their own.
    l.backgrounds.push_back({bounds, l.fill});
  }

  // Backgrounds.
  for (std::size_t r = 0; r < cells.size(); r++) {
    std::optional<Run> open;
    term::Rgb run_bg;
    const float x_scale = scale(r);
    // Turns the open run into one rectangle. Columns are scaled too, so on a doubled row column 10
    // begins 20 cells from the left edge.
    auto close = [&] {
      if (!open) return;
      l.backgrounds.push_back({{origin.x + float(open->start) * cw * x_scale, origin.y + float(r) * ch,
                                float(open->cells) * cw * x_scale, ch},
                               color(run_bg)});
      open.reset();
    };
    for (const auto& c : cells[r]) {
      if (c.bg == screen_bg) {
        close();
        continue;
      }
      const int n = (c.attrs & term::attr::Wide) ? 2 : 1;
      // Grows the run when the colour matches and no column lies between. Cells at columns 4 and 5
      // followed by a wide one at 6 become one run of four cells, starting at 4.
      if (open && run_bg == c.bg && open->start + open->cells == c.column) {
        open->cells += n;
        continue;
      }
      close();
      open = Run{{}, c.column, n, false, {}, 0, {}};
      run_bg = c.bg;
    }
    // A run that reaches the end of the row has no following cell to close it.
    close();
  }

  // Text runs.
  std::vector<Run> runs;
  for (std::size_t r = 0; r < cells.size(); r++) {
    const term::LineKind kind = kinds[r];
    const float x_scale = scale(r);
    runs.clear();
    // A blank breaks the run before it. Only marked: a row of blanks held
    // as runs had the vector grow past what the allocator keeps at hand,
    // which made it sort every small block the frame had freed.
    bool broken = false;
    for (const auto& c : cells[r]) {
      // A blank with an underline or strike still has a line to draw, so it goes on as text. Other
      // blanks need no run, as their background is already in place, and neither does a blank
      // under the cursor.
      const bool blank = (c.text == " " || c.text == "\t") && !any_underline(c.attrs) && !(c.attrs & term::attr::Strike);
      if (blank) {
        broken = true;
        continue;
      }
      const bool after_blank = std::exchange(broken, false);
      const bool at_cursor = invert && cursor && int(r) == cursor->first && c.column == cursor->second;
      const term::Rgb fg = at_cursor ? theme.background : c.fg;
      const bool wide = c.attrs & term::attr::Wide;
      // A wide character, one with zero-width characters or the one under the block cursor gets a
      // run of its own, because the fixed advance and the count of one cell per step would not
      // suit it.
      const bool plain = !wide && !c.has_extra && !at_cursor;
      if (at_cursor && l.cursor_blinks) {
        // Its own colours first, for the phase without the cursor.
        runs.push_back(Run{c.text, c.column, wide ? 2 : 1, false, c.fg, c.attrs, c.underline});
        runs.back().blink = TerminalLayers::Text::Blink::without_cursor;
        runs.push_back(Run{c.text, c.column, wide ? 2 : 1, false, fg, c.attrs, c.underline});
        runs.back().blink = TerminalLayers::Text::Blink::with_cursor;
        continue;
      }
      // Extends the last run when both are plain, touch and look the same. The blink pairs are not
      // plain, so nothing is appended to them.
      if (plain && !after_blank && !runs.empty() && runs.back().plain && runs.back().start + runs.back().cells == c.column &&
          runs.back().fg == fg && (runs.back().attrs & kRunFlags) == (c.attrs & kRunFlags) &&
          runs.back().underline == c.underline) {
        runs.back().text += c.text;
        runs.back().cells++;
        continue;
      }
      runs.push_back(Run{c.text, c.column, wide ? 2 : 1, plain, fg, c.attrs, c.underline});
    }
    for (auto& run : runs) {
      if (run.text.empty()) continue;
      ui::TextRun tr;
      // Counted in bytes of UTF-8, not in characters or cells.
      tr.len = run.text.size();
      tr.font = terminal_font(settings.fontFamily, run.attrs & term::attr::Bold, run.attrs & term::attr::Italic);
      tr.color = color(run.fg);
      // An underline without its own colour follows the text, including the swapped colour under
      // the cursor. The style sits in a bit field within attrs; the curly one sets the flag and
      // the other styles share the straight line.
      if (any_underline(run.attrs))
        tr.underline = ui::UnderlineStyle{color(run.underline.value_or(run.fg)), 1,
                                          term::Underline((run.attrs & term::attr::UnderlineMask) >>
                                                          term::attr::UnderlineShift) == term::Underline::Curly};
      if (run.attrs & term::attr::Strike) tr.strikethrough = ui::StrikethroughStyle{color(run.fg), 1};
      const ui::Point at{origin.x + float(run.start) * cw * x_scale, origin.y + float(r) * ch};
      if (kind == term::LineKind::Single) {
        // The fixed advance holds a plain run to the grid, so fractional glyph widths do not add
        // up to a drift along the row.
        auto line = text.layout_line(run.text, settings.fontSize, std::span(&tr, 1),
                                     run.plain ? std::optional<float>(cw) : std::nullopt);
        l.text.push_back({std::move(line), at, run.start, int(r), run.cells, std::nullopt, 0, run.blink});
        continue;
      }
      // Each character keeps two cells. A double-width row draws its glyphs
      // spaced out at their size; each half of a double-height one draws
      // them at twice the size, cut to its row.
      const bool tall = kind != term::LineKind::DoubleWidth;
      auto line = text.layout_line(run.text, settings.fontSize * (tall ? 2.0f : 1.0f), std::span(&tr, 1),
                                   run.plain ? std::optional<float>(2 * cw) : std::nullopt);
      TerminalLayers::Text piece{std::move(line), at, run.start, int(r), run.cells, std::nullopt, 0, run.blink};
      if (tall) {
        piece.clip = ui::Rect{at.x, at.y, float(run.cells) * cw * 2, ch};
        piece.box_height = 2 * ch;
        // The lower half is laid out one row higher, so the clip shows the bottom of the glyphs.
        // With 18 px rows, a bottom half at y 180 starts its 36 px box at 162 and is cut to 180
        // through 198.
        if (kind == term::LineKind::DoubleBottom) piece.origin.y -= ch;
      } else {
        // With 8 px cells a narrow glyph in its 16 px slot starts 4 px in, and a wide one, 16 px
        // in a slot of 32, starts 8 px in.
        piece.origin.x += (run.attrs & term::attr::Wide) ? cw : cw / 2;  // centred in the doubled cells
      }
      l.text.push_back(std::move(piece));
    }
  }

  add_link_underline(v, l, origin, display_offset, theme);

  // Cursor.
  std::optional<ui::Rect> cursor_cell;
  // The row is checked before it indexes cells and kinds. The rectangle is worked out even when
  // the cursor is not drawn, for the composition and for the view's stored metrics.
  if (cursor && cursor->first >= 0 && cursor->first < int(cells.size())) {
    const float x_scale = scale(static_cast<std::size_t>(cursor->first));
    float w = cw * x_scale;
    for (const auto& c : cells[static_cast<std::size_t>(cursor->first)])
      if (c.column == cursor->second && (c.attrs & term::attr::Wide)) w = 2 * cw * x_scale;
    const float x = origin.x + float(cursor->second) * cw * x_scale, y = origin.y + float(cursor->first) * ch;
    cursor_cell = ui::Rect{x, y, w, ch};
    if (draw_cursor) {
      l.cursor.color = color(theme.cursor);
      // Losing focus turns the block into an outline; the underline and the beam look the same
      // either way.
      switch (shape) {
        case term::CursorShape::Block:
          l.cursor.rect = {x, y, w, ch};
          l.cursor_kind = focused ? CursorKind::filled : CursorKind::outline;
          break;
        case term::CursorShape::Underline:
          l.cursor.rect = {x, y + ch - 2, w, 2};
          l.cursor_kind = CursorKind::filled;
          break;
        case term::CursorShape::Beam:
          l.cursor.rect = {x, y, 2, ch};
          l.cursor_kind = CursorKind::filled;
          break;
      }
    }
  }

  // Composition.
  if (v.marked_text && cursor_cell) {
    ui::TextRun tr;
    tr.len = v.marked_text->size();
    tr.font = terminal_font(settings.fontFamily, false, false);
    tr.color = color(theme.foreground);
    tr.underline = ui::UnderlineStyle{color(theme.foreground), 1, false};
    auto line = text.layout_line(*v.marked_text, settings.fontSize, std::span(&tr, 1));
    const float width = line->width;
    l.composition = TerminalLayers::Composition{std::move(line), {cursor_cell->x, cursor_cell->y}, width};
  }

  // Pane decorations.
  if (v.pane_boxes.size() >= 2) {
    // A drag takes precedence over hovering, so the divider being moved stays marked when the
    // pointer is over another one.
    const DividerMarker marker = v.dragged_divider.kind != DividerKind::none ? v.dragged_divider : v.hovered_divider;
    const bool dragging = v.dragged_divider.kind != DividerKind::none;
    auto line_style = [&](DividerKind kind, int e) -> std::pair<float, ui::Color> {
      if (marker.kind == kind && marker.position == e) return {dragging ? 4.0f : 3.0f, color(theme.cursor)};
      return {2.0f, color(theme.foreground, 0.22f)};
    };
    for (const auto& p : v.pane_boxes) {
      const int e = p.left + p.width;
      // A divider occupies the column between two panes: with one at 0 of width 40 and another
      // starting at 41, it is column 40. Without a pane starting right after it, the edge gets no
      // line.
      if (e < cols && std::any_of(v.pane_boxes.begin(), v.pane_boxes.end(), [&](const PaneBox& q) { return q.left == e + 1; })) {
        const float x = origin.x + float(e) * cw, y = origin.y + float(p.top) * ch;
        // A pane that ends above the last row extends its line by one, through the row of the
        // horizontal divider below, so that the lines meet.
        const float h = (p.top + p.height < rows ? float(p.height + 1) : float(p.height)) * ch;
        auto [t, c] = line_style(DividerKind::vertical, e);
        l.dividers.push_back({{x, y, cw, h}, {x + (cw - t) / 2, y, t, h}, c});
      }
    }
    for (const auto& p : v.pane_boxes) {
      const int e = p.top + p.height;
      if (e < rows && std::any_of(v.pane_boxes.begin(), v.pane_boxes.end(), [&](const PaneBox& q) { return q.top == e + 1; })) {
        const float x = origin.x + float(p.left) * cw, y = origin.y + float(e) * ch;
        const float w = (p.left + p.width < cols ? float(p.width + 1) : float(p.width)) * cw;
        auto [t, c] = line_style(DividerKind::horizontal, e);
        l.dividers.push_back({{x, y, w, ch}, {x, y + (ch - t) / 2, w, t}, c});
      }
    }
    const auto now = v.exec ? v.exec->clock().now() : Clock::now();
    // The flash lasts until its deadline, on the executor's clock when there is one. It covers the
    // first active pane, and being inside this block it needs at least two panes.
    if (v.flash_until && *v.flash_until > now)
      for (const auto& p : v.pane_boxes)
        if (p.active) {
          l.flash = TerminalLayers::Fill{{origin.x + float(p.left) * cw, origin.y + float(p.top) * ch,
                                          float(p.width) * cw, float(p.height) * ch},
                                         color(theme.cursor)};
          break;
        }
    for (const auto& p : v.pane_boxes) {
      // The mark takes the pane's last two columns, 38 and 39 for a pane at 0 of width 40; a pane
      // of three columns or fewer goes without.
      if (p.width <= 3) continue;
      const bool hovered = v.hovered_close && *v.hovered_close == p.id;
      ui::TextRun tr;
      tr.len = std::string_view("×").size();
      tr.font = terminal_font(settings.fontFamily, false, false);
      tr.color = hovered ? color(theme.background) : color(theme.foreground, 0.75f);
      auto line = text.layout_line("×", settings.fontSize, std::span(&tr, 1));
      l.close_marks.push_back({std::move(line),
                               {origin.x + float(p.left + p.width - 2) * cw, origin.y + float(p.top) * ch, 2 * cw, ch},
                               hovered});
    }
  }

  store_cell_metrics(v, l.cell, origin, cursor_cell);
  return l;
}

// The order of the calls is the stacking order. A filled cursor lies under the text so that the
// inverted character stays readable, and the outline lies over it.
void paint_terminal_layers(const TerminalLayers& l, ui::PaintContext& cx, const std::function<bool()>& cursor_shown) {
  using Blink = TerminalLayers::Text::Blink;
  auto quad = [&](ui::Rect r, ui::Color c, float radius = 0) {
    ui::Quad q;
    q.bounds = r;
    q.background = c;
    q.radii = ui::Corners::all(radius);
    cx.scene.add(q);
  };
  for (const auto& b : l.backgrounds) quad(b.rect, b.color);
  if (l.cursor_kind == CursorKind::filled) {
    // Taken before the quad is added, so it is the index of that quad when its visibility is tied
    // to the cursor's phase.
    const size_t at = cx.scene.instances().size();
    quad(l.cursor.rect, l.cursor.color);
    if (l.cursor_blinks) cx.live_visibility(at, cursor_shown);
  }
  for (const auto& t : l.text) {
    if (t.clip) cx.scene.push_clip(*t.clip);
    const size_t at = cx.scene.instances().size();
    cx.text.paint_in_box(cx.scene, cx.mono, cx.color, *t.line, t.origin, t.box_height > 0 ? t.box_height : l.cell.cell_height);
    if (t.blink == Blink::with_cursor) cx.live_visibility(at, cursor_shown);
    // The negated phase makes this copy show exactly when its twin in the cursor's colours does
    // not.
    if (t.blink == Blink::without_cursor) cx.live_visibility(at, [cursor_shown] { return !cursor_shown(); });
    if (t.clip) cx.scene.pop_clip();
  }
  if (l.cursor_kind == CursorKind::outline) {
    ui::Quad q;
    q.bounds = l.cursor.rect;
    q.border = ui::Edges::all(1);
    q.border_color = l.cursor.color;
    cx.scene.add(q);
  }
  // The divider cells are all cleared before any line is drawn. In a single pass, the cell of a
  // later divider would erase part of an earlier line where the two cross.
  for (const auto& d : l.dividers) quad(d.cell, l.fill);
  for (const auto& d : l.dividers) quad(d.line, d.color);
  if (l.flash) {
    ui::Color c = l.flash->color;
    c.a *= 0.12f;
    quad(l.flash->rect, c);
  }
  for (const auto& m : l.close_marks) {
    quad(m.box, m.hovered ? l.red : l.fill, 3);
    const float x = m.box.x + (m.box.w - m.line->width) / 2;
    cx.text.paint_in_box(cx.scene, cx.mono, cx.color, *m.line, {x, m.box.y}, m.box.h);
  }
  if (l.composition) {
    // Covers the characters below, which the composition would otherwise be drawn across.
    quad({l.composition->origin.x, l.composition->origin.y, l.composition->width, l.cell.cell_height}, l.fill);
    cx.text.paint_in_box(cx.scene, cx.mono, cx.color, *l.composition->line, l.composition->origin, l.cell.cell_height);
  }
}

namespace {

// Joins the two stages for the window: prepaint stores the layers and paint draws them. Before the
// first prepaint there are no layers and paint does nothing.
class TerminalElement final : public ui::CustomElement {
 public:
  TerminalElement(TerminalViewEntity view, ui::App& app) : view_(std::move(view)), app_(app) {}
  ui::Size request_layout(const ui::LayoutInput& in, ui::TextSystem&) override {
    // Takes the size it is given; a side left open counts as 0, so the size must come from
    // outside, as terminal_element does with its percentages.
    return {in.width.value_or(0), in.height.value_or(0)};
  }
  void prepaint(const ui::Rect& bounds, ui::AppWindow& window) override {
    const TerminalView& v = view_.read(app_);
    // A frame that only paints draws the view too (its render did not run).
    if (v.drawn_window == &window) v.drawn_frame = window.painted();
    layers_ = paint_terminal(v, bounds, app_, window.is_focused(v.focus_handle));
  }
  void paint(const ui::Rect& bounds, ui::PaintContext& cx) override {
    if (!layers_) return;
    cx.scene.push_clip(bounds);
    // The blink's phase, read again by the frames that only blink it. The
    // window keeps what reads it until it paints again: a view closed
    // meanwhile is not kept alive for it.
    paint_terminal_layers(*layers_, cx, [view = view_.downgrade(), app = &app_] {
      auto v = view.upgrade();
      // A view that is gone counts as showing its cursor.
      return !v || !v->read(*app).cursor_blink_off;
    });
    cx.scene.pop_clip();
  }

 private:
  TerminalViewEntity view_;
  ui::App& app_;
  std::optional<TerminalLayers> layers_;
};

}  // namespace

ui::Element terminal_element(const TerminalViewEntity& view, ui::App& app) {
  return ui::custom(std::make_shared<TerminalElement>(view, app)).id("terminal-grid").w(ui::pct(100)).h(ui::pct(100));
}

}  // namespace varlith::terminal

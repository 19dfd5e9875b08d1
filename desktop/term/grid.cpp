#include "desktop/term/grid.hpp"

#include <algorithm>

namespace term {
namespace {

Row blank_row(int cols, Color bg = {}) {
  Row r;
  r.cells.assign(static_cast<std::size_t>(cols), Cell::blank(bg));
  return r;
}

// Trailing blanks go: a history row keeps only what it shows.
void trim(Row& r) {
  auto& c = r.cells;
  while (!c.empty() && c.back().is_blank()) c.pop_back();
  c.shrink_to_fit();
}

const Row& empty_row() {
  static const Row r;
  return r;
}

bool is_empty(const Row& r) {
  return std::all_of(r.cells.begin(), r.cells.end(), [](const Cell& c) { return c.is_blank(); });
}

// Removes blank rows below the cursor's, the lowest first, until the rows
// from `first` on fit `height` or none is left.
void drop_blank_rows_below(std::vector<Row>& rows, std::size_t first, long cursor_row, std::size_t height) {
  std::size_t part = rows.size() - first;
  for (long i = static_cast<long>(rows.size()) - 1; i > cursor_row && part > height; --i)
    if (is_empty(rows[static_cast<std::size_t>(i)])) {
      rows.erase(rows.begin() + i);
      --part;
    }
}

}  // namespace

Grid::Grid(int cols, int rows, std::size_t scrollback)
    : cols_(cols), max_history_(std::min(scrollback, kMaxScrollback)) {
  lines_.assign(static_cast<std::size_t>(rows), blank_row(cols));
}

const Row& Grid::line(int n) const {
  if (n >= 0) return n < rows() ? lines_[static_cast<std::size_t>(n)] : empty_row();
  const auto back = static_cast<std::size_t>(-n);
  if (back > history_.size()) return empty_row();
  return history_[history_.size() - back];
}

void Grid::set_scrollback(std::size_t lines) {
  max_history_ = std::min(lines, kMaxScrollback);
  while (history_.size() > max_history_) history_.pop_front();
  sealed_ = std::min(sealed_, history_.size());
  if (display_offset_ > history_.size()) display_offset_ = history_.size();
}

void Grid::clear_history() {
  history_.clear();
  ++history_epoch_;
  display_offset_ = 0;
  sealed_ = 0;
}

void Grid::seal_history() {
  sealed_ = history_.size();
  // The clear ended the line there: its rest on the screen is gone.
  if (!history_.empty()) history_.back().wrapped = false;
}

void Grid::push_history(Row&& r, std::size_t& dropped) {
  if (max_history_ == 0) return;
  trim(r);
  history_.push_back(std::move(r));
  ++history_pushed_;
  if (display_offset_ > 0) ++display_offset_;
  while (history_.size() > max_history_) {
    history_.pop_front();
    ++dropped;
    if (sealed_ > 0) --sealed_;
  }
  if (display_offset_ > history_.size()) display_offset_ = history_.size();
}

void Grid::copy_to_history(const Row& r, std::size_t& dropped) {
  if (max_history_ == 0) return;
  std::size_t len = r.cells.size();
  while (len > 0 && r.cells[len - 1].is_blank()) --len;
  Row kept;
  if (history_.size() >= max_history_) {
    // The oldest line makes room, and its buffer holds the new one.
    kept = std::move(history_.front());
    history_.pop_front();
    ++dropped;
    if (sealed_ > 0) --sealed_;
  }
  kept.cells.assign(r.cells.begin(), r.cells.begin() + static_cast<std::ptrdiff_t>(len));
  kept.wrapped = r.wrapped;
  kept.kind = r.kind;
  history_.push_back(std::move(kept));
  ++history_pushed_;
  if (display_offset_ > 0) ++display_offset_;
  if (display_offset_ > history_.size()) display_offset_ = history_.size();
}

std::size_t Grid::scroll_up(int top, int bottom, int n, Color bg, bool to_history) {
  std::size_t dropped = 0;
  const int height = bottom - top + 1;
  if (n <= 0 || height <= 0) return 0;
  n = std::min(n, height);
  auto first = lines_.begin() + top;
  for (int i = 0; i < n; ++i) {
    Row& r = lines_[static_cast<std::size_t>(top + i)];
    if (to_history) copy_to_history(r, dropped);
    // The screen row keeps its buffer: scrolling allocates nothing.
    r.cells.assign(static_cast<std::size_t>(cols_), Cell::blank(bg));
    r.wrapped = false;
    r.kind = LineKind::Single;
  }
  std::rotate(first, first + n, lines_.begin() + bottom + 1);
  return dropped;
}

void Grid::scroll_down(int top, int bottom, int n, Color bg) {
  const int height = bottom - top + 1;
  if (n <= 0 || height <= 0) return;
  n = std::min(n, height);
  for (int i = 0; i < n; ++i) lines_[static_cast<std::size_t>(bottom - i)] = blank_row(cols_, bg);
  std::rotate(lines_.begin() + top, lines_.begin() + bottom + 1 - n, lines_.begin() + bottom + 1);
}

void Grid::clear_row(int r, int from, int to, Color bg, bool selective) {
  Row& row = lines_[static_cast<std::size_t>(r)];
  auto& cells = row.cells;
  from = std::max(0, from);
  to = std::min(to, cols_);
  if (from == 0 && to == cols_) row.kind = LineKind::Single;
  if (selective) {
    // A protected wide character keeps both halves: its spacer is protected too.
    for (int c = from; c < to; ++c)
      if (!(cells[static_cast<std::size_t>(c)].attrs & attr::Protected)) cells[static_cast<std::size_t>(c)] = Cell::blank(bg);
  } else {
    for (int c = from; c < to; ++c) cells[static_cast<std::size_t>(c)] = Cell::blank(bg);
  }
  // A wide character cut in half by the erase loses its other half too.
  if (from > 0 && from < cols_ && cells[static_cast<std::size_t>(from - 1)].wide())
    cells[static_cast<std::size_t>(from - 1)] = Cell::blank(cells[static_cast<std::size_t>(from - 1)].bg);
  if (to < cols_ && to > from && cells[static_cast<std::size_t>(to)].spacer())
    cells[static_cast<std::size_t>(to)] = Cell::blank(cells[static_cast<std::size_t>(to)].bg);
}

void Grid::fill_all(Color bg) {
  for (auto& r : lines_) r = blank_row(cols_, bg);
}

// A cell erased with a background colour shows nothing either: a screen a
// program cleared in colour is as blank as tmux counts it.
int Grid::used_rows() const {
  auto shows_nothing = [](const Cell& c) { return c.ch == U' ' && c.extra == 0 && c.attrs == 0 && c.link == 0; };
  for (int r = rows(); r > 0; --r) {
    const auto& cells = lines_[static_cast<std::size_t>(r - 1)].cells;
    if (!std::all_of(cells.begin(), cells.end(), shows_nothing)) return r;
  }
  return 0;
}

void Grid::resize(int cols, int rows, bool reflow, CursorPos& cursor) {
  if (cols == cols_ && rows == this->rows()) return;
  ++history_epoch_;
  if (reflow)
    resize_reflow(cols, rows, cursor);
  else
    resize_plain(cols, rows, cursor);
  display_offset_ = std::min(display_offset_, history_.size());
}

void Grid::resize_plain(int cols, int rows, CursorPos& cursor) {
  // Fewer rows: blank rows below the cursor go first, then rows above it;
  // text below the cursor (a status line) goes only when nothing else can.
  if (rows < this->rows()) {
    drop_blank_rows_below(lines_, 0, cursor.row, static_cast<std::size_t>(rows));
    const int over = this->rows() - rows;
    const int from_top = std::clamp(cursor.row, 0, std::max(over, 0));
    lines_.erase(lines_.begin(), lines_.begin() + from_top);
    lines_.resize(static_cast<std::size_t>(rows));
    cursor.row -= from_top;
  } else {
    lines_.resize(static_cast<std::size_t>(rows), blank_row(cols_));
  }
  for (auto& r : lines_) {
    r.cells.resize(static_cast<std::size_t>(cols), Cell::blank());
    if (cols > 0 && r.cells.back().wide()) r.cells.back() = Cell::blank(r.cells.back().bg);
    if (cols != cols_) r.wrapped = false;
  }
  cols_ = cols;
  cursor.row = std::clamp(cursor.row, 0, rows - 1);
  cursor.col = std::clamp(cursor.col, 0, cols - 1);
  cursor.pending_wrap = false;
}

void Grid::resize_reflow(int cols, int rows, CursorPos& cursor) {
  // Every row, history first, joined into logical lines and cut again.
  struct Line {
    std::vector<Cell> cells;
    bool from_screen = false;
    bool sealed = false;
    bool started = false;
    LineKind kind = LineKind::Single;  // its first row's: the line is cut to half the width when doubled
    long cursor_at = -1;  // offset of the cursor in the line
  };
  std::vector<Line> logical;
  Line cur;
  const auto total = history_.size() + lines_.size();
  for (std::size_t i = 0; i < total; ++i) {
    const bool screen = i >= history_.size();
    Row& r = screen ? lines_[i - history_.size()] : history_[i];
    const int screen_row = screen ? static_cast<int>(i - history_.size()) : -1;
    if (screen) cur.from_screen = true;
    if (i < sealed_) cur.sealed = true;
    if (!cur.started) cur.started = true, cur.kind = r.kind;
    // A doubled row holds half the width; what lies past it is not shown.
    const int width = r.kind == LineKind::Single ? cols_ : std::max(cols_ / 2, 1);
    std::size_t base = cur.cells.size();
    if (screen_row == cursor.row) {
      cur.cursor_at = static_cast<long>(base) + cursor.col + (cursor.pending_wrap ? 1 : 0);
    }
    // A row wrapped into one drawn otherwise ends its line: each keeps its kind.
    const Row* next = i + 1 < total ? (i + 1 < history_.size() ? &history_[i + 1] : &lines_[i + 1 - history_.size()]) : nullptr;
    const bool joins = r.wrapped && next && next->kind == r.kind;
    if (r.kind != LineKind::Single && r.cells.size() > static_cast<std::size_t>(width))
      r.cells.resize(static_cast<std::size_t>(width));
    // A soft-wrapped row counts its full width; the blanks of the last row
    // of a line are trimmed below.
    if (joins) {
      r.cells.resize(static_cast<std::size_t>(width), Cell::blank());
      // A wide character that did not fit left a padding blank at the end.
      if (!r.cells.empty() && r.cells.back().is_blank() && !next->cells.empty() && next->cells.front().wide())
        r.cells.pop_back();
    }
    cur.cells.insert(cur.cells.end(), std::make_move_iterator(r.cells.begin()), std::make_move_iterator(r.cells.end()));
    if (!joins) {
      logical.push_back(std::move(cur));
      cur = Line{};
    }
  }
  if (!cur.cells.empty() || cur.cursor_at >= 0) logical.push_back(std::move(cur));
  history_.clear();
  lines_.clear();

  std::vector<Row> out;
  std::size_t first_screen_row = 0;  // rows before it came from history only
  std::size_t sealed_rows = 0;       // rows before it stay in the history
  bool seen_screen = false;
  long cursor_row = -1;
  int cursor_col = 0;
  for (auto& l : logical) {
    if (l.from_screen && !seen_screen) {
      seen_screen = true;
      first_screen_row = out.size();
    }
    auto& cells = l.cells;
    while (!cells.empty() && cells.back().is_blank()) cells.pop_back();
    const std::size_t start = out.size();
    const int width = l.kind == LineKind::Single ? cols : std::max(cols / 2, 1);
    Row row;
    long offset = 0;
    std::size_t i = 0;
    if (cells.empty()) out.push_back(Row{});
    while (i < cells.size()) {
      const bool wide = cells[i].wide();
      const int w = wide ? 2 : 1;
      if (static_cast<int>(row.cells.size()) + w > width) {
        // A wide character never splits: the row is padded and it moves on.
        row.wrapped = true;
        out.push_back(std::move(row));
        row = Row{};
      }
      if (l.cursor_at == offset) {
        cursor_row = static_cast<long>(out.size());
        cursor_col = static_cast<int>(row.cells.size());
      }
      row.cells.push_back(std::move(cells[i]));
      if (wide && i + 1 < cells.size() && cells[i + 1].spacer()) {
        row.cells.push_back(std::move(cells[i + 1]));
        ++i;
        ++offset;
      } else if (wide) {
        row.cells.push_back([&] {
          Cell s = Cell::blank();
          s.attrs = attr::Spacer;
          return s;
        }());
      }
      ++i;
      ++offset;
    }
    if (!cells.empty()) out.push_back(std::move(row));
    if (l.sealed) sealed_rows = out.size();
    if (l.cursor_at >= offset) {
      // The cursor sits past the text: as far past it on the last row.
      long extra = l.cursor_at - offset;
      long r = static_cast<long>(out.size()) - 1;
      long c = static_cast<long>(out.back().cells.size()) + extra;
      if (out.size() == start) r = static_cast<long>(out.size()), c = extra;
      while (c >= width) {
        out[static_cast<std::size_t>(r)].wrapped = true;
        c -= width;
        ++r;
        if (r >= static_cast<long>(out.size())) out.push_back(Row{});
      }
      cursor_row = r;
      cursor_col = static_cast<int>(c);
    }
    for (std::size_t k = start; k < out.size(); ++k) out[k].kind = l.kind;
  }
  if (!seen_screen) first_screen_row = out.size();
  if (cursor_row < 0) cursor_row = static_cast<long>(out.empty() ? 0 : out.size() - 1);

  // Fitting the screen: rows beyond its height first take the blank rows
  // below the cursor, then rows above it go to the history, and text below
  // the cursor goes only when nothing else can; freed rows bring history back.
  drop_blank_rows_below(out, first_screen_row, cursor_row, static_cast<std::size_t>(rows));
  std::size_t start = out.size() > static_cast<std::size_t>(rows) ? out.size() - static_cast<std::size_t>(rows) : 0;
  if (cursor_row < static_cast<long>(start)) {
    start = static_cast<std::size_t>(cursor_row);
    out.resize(std::min(out.size(), start + static_cast<std::size_t>(rows)));
  }
  // Rows a clear put in the history stay there: the room they would take
  // is left blank at the bottom.
  start = std::max(start, std::min(sealed_rows, first_screen_row));
  cols_ = cols;
  std::size_t dropped = 0;
  sealed_ = std::min(sealed_rows, start);
  for (std::size_t i = 0; i < start; ++i) {
    out[i].wrapped = out[i].wrapped;
    push_history(std::move(out[i]), dropped);
  }
  for (std::size_t i = start; i < out.size(); ++i) {
    out[i].cells.resize(static_cast<std::size_t>(cols), Cell::blank());
    lines_.push_back(std::move(out[i]));
  }
  while (lines_.size() < static_cast<std::size_t>(rows)) lines_.push_back(blank_row(cols));
  cursor.row = static_cast<int>(cursor_row - static_cast<long>(start));
  cursor.col = std::min(cursor_col, cols - 1);
  cursor.pending_wrap = false;
  cursor.row = std::clamp(cursor.row, 0, rows - 1);
}

}  // namespace term

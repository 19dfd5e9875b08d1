// The selection of a terminal: which cells it covers and the text it copies.
#include <algorithm>

#include "desktop/term/terminal.hpp"

namespace term {
namespace {

struct Range {
  SelectionKind kind;
  int l1, c1, l2, c2;  // inclusive, in reading order (columns ordered for a block)
};

// A column outside the row gives a shared blank cell, so a range that runs one past the right edge
// can still be read.
const Cell& cell_at(const Grid& g, int line, int col) {
  static const Cell blank;
  const Row& r = g.line(line);
  if (col < 0 || col >= static_cast<int>(r.cells.size())) return blank;
  return r.cells[static_cast<std::size_t>(col)];
}

// The second half of a wide character never counts as a stop, otherwise a word of wide characters
// would end after its first one.
bool is_stop(const Terminal& t, const Cell& c) {
  if (c.spacer()) return false;
  return t.options().word_stops.find(c.ch) != std::u32string::npos;
}

// Puts the two ends in reading order and widens them as the kind asks. None means that a simple
// selection covers no cell.
std::optional<Range> range_of(const Terminal& t, const Selection& s) {
  const Grid& g = t.grid();
  const int cols = g.cols();
  const int oldest = -static_cast<int>(g.history_size());
  Point a = std::min(s.start, s.end), b = std::max(s.start, s.end);
  Range r{s.kind, a.line, a.col, b.line, b.col};
  switch (s.kind) {
    case SelectionKind::Simple:
      // The right flag leaves out the first cell, and its absence leaves out the last. From column
      // 3 with the flag to column 6 without it, columns 4 to 5 are covered.
      if (a.right) ++r.c1;
      if (!b.right) --r.c2;
      if (r.c1 >= cols) r.c1 = cols - 1, r.l1 += 0;
      if (r.l1 == r.l2 && r.c2 < r.c1) return std::nullopt;
      break;
    case SelectionKind::Block: {
      const int lo = std::min(s.start.col, s.end.col), hi = std::max(s.start.col, s.end.col);
      r.c1 = lo, r.c2 = hi;
      break;
    }
    case SelectionKind::Line: {
      while (r.l1 > oldest && g.line(r.l1 - 1).wrapped) --r.l1;
      while (r.l2 < g.rows() - 1 && g.line(r.l2).wrapped) ++r.l2;
      r.c1 = 0, r.c2 = cols - 1;
      break;
    }
    case SelectionKind::Word: {
      // Back from the first point and on from the last, across soft wraps,
      // while the cells are not stops; a stop selects itself.
      auto prev = [&](int& l, int& c) {
        if (c > 0) return --c, true;
        if (l > oldest && g.line(l - 1).wrapped) return --l, c = cols - 1, true;
        return false;
      };
      auto next = [&](int& l, int& c) {
        if (c < cols - 1) return ++c, true;
        if (l < g.rows() - 1 && g.line(l).wrapped) return ++l, c = 0, true;
        return false;
      };
      // Starting on the second half of a wide character means starting on its first half, which
      // holds the text.
      if (cell_at(g, r.l1, r.c1).spacer() && r.c1 > 0) --r.c1;
      if (!is_stop(t, cell_at(g, r.l1, r.c1))) {
        int l = r.l1, c = r.c1;
        while (prev(l, c) && !is_stop(t, cell_at(g, l, c))) r.l1 = l, r.c1 = c;
      }
      if (!is_stop(t, cell_at(g, r.l2, r.c2))) {
        int l = r.l2, c = r.c2;
        while (next(l, c) && !is_stop(t, cell_at(g, l, c))) r.l2 = l, r.c2 = c;
      }
      // The last character's second half belongs to the selection too.
      if (cell_at(g, r.l2, r.c2).wide()) ++r.c2;
      break;
    }
  }
  return r;
}

}  // namespace

bool Terminal::selected(int line, int col) const {
  if (!selection_) return false;
  auto r = range_of(*this, *selection_);
  if (!r || line < r->l1 || line > r->l2) return false;
  if (r->kind == SelectionKind::Block) return col >= r->c1 && col <= r->c2;
  if (line == r->l1 && col < r->c1) return false;
  if (line == r->l2 && col > r->c2) return false;
  return true;
}

std::string Terminal::selection_text() const {
  if (!selection_) return {};
  auto r = range_of(*this, *selection_);
  if (!r) return {};
  const Grid& g = grid();
  std::string out;
  for (int l = r->l1; l <= r->l2; ++l) {
    const Row& row = g.line(l);
    int from = 0, to = g.cols() - 1;
    if (r->kind == SelectionKind::Block) {
      from = r->c1, to = r->c2;
    } else {
      if (l == r->l1) from = r->c1;
      if (l == r->l2) to = r->c2;
    }
    std::string text;
    std::size_t keep = 0;  // length up to the last cell that is not a space
    for (int c = from; c <= to; ++c) {
      const Cell& cell = cell_at(g, l, c);
      if (cell.spacer()) continue;
      append_cell_text(text, cell);
      if (!cell.is_space()) keep = text.size();
    }
    const bool joined = r->kind != SelectionKind::Block && row.wrapped && l < r->l2;
    // Spaces at the end go only where the row ends a line. On a soft-wrapped row they stand inside
    // the line: "ab  " followed by "cd" copies as "ab  cd" when joined and as "ab", newline, "cd"
    // when not.
    if (!joined) text.resize(keep);
    out += text;
    if (l < r->l2 && !joined) out += '\n';
  }
  return out;
}

}  // namespace term

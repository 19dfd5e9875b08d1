#pragma once
// One screen's rows and, for the main screen, its scrollback; reflow on a
// width change lives here because it moves rows between the two.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "desktop/term/cell.hpp"

namespace term {

inline constexpr std::size_t kMaxScrollback = 100000;

struct CursorPos {
  int row = 0, col = 0;
  bool pending_wrap = false;
};

class Grid {
 public:
  Grid(int cols, int rows, std::size_t scrollback);

  int cols() const { return cols_; }
  int rows() const { return static_cast<int>(lines_.size()); }
  Row& row(int r) { return lines_[static_cast<std::size_t>(r)]; }
  const Row& row(int r) const { return lines_[static_cast<std::size_t>(r)]; }
  Cell& at(int r, int c) { return lines_[static_cast<std::size_t>(r)].cells[static_cast<std::size_t>(c)]; }

  // History, oldest first; line(-1) is the newest history line, line(0) the
  // top of the screen. History rows may be shorter than the width: the
  // missing cells are blanks.
  std::size_t history_size() const { return history_.size(); }
  const Row& line(int n) const;
  std::size_t scrollback() const { return max_history_; }
  // History rows never change once there, until a resize or a clear starts
  // a new epoch: a row is named across output by epoch and the count of
  // rows ever pushed, row line(n) (n < 0) being number history_pushed() + n.
  std::uint64_t history_pushed() const { return history_pushed_; }
  std::uint64_t history_epoch() const { return history_epoch_; }
  void set_scrollback(std::size_t lines);
  void clear_history();
  // The history as it stands now stays there: a resize that makes room on
  // the screen never brings these rows back (a clear put them there; what
  // scrolls off later may still come back).
  void seal_history();

  // Rows [top, bottom] move up by n; with to_history the rows leaving the top
  // go to the scrollback. New rows are blanks of the given background.
  // Returns how many history lines were dropped off the far end.
  std::size_t scroll_up(int top, int bottom, int n, Color bg, bool to_history);
  void scroll_down(int top, int bottom, int n, Color bg);

  // The view's offset into the history (0: the live screen); held on the
  // same text while output scrolls.
  std::size_t display_offset() const { return display_offset_; }
  void set_display_offset(std::size_t n) { display_offset_ = n > history_.size() ? history_.size() : n; }

  // [from, to); selective leaves protected cells (DECSCA) as they are. A
  // row erased whole is drawn single width again.
  void clear_row(int r, int from, int to, Color bg, bool selective = false);
  void fill_all(Color bg);
  // The rows down to the last one showing anything, as ED 2 keeps them
  // before it clears (0 when the screen is blank).
  int used_rows() const;

  // A new size. With reflow the main screen's soft-wrapped lines are re-cut
  // and rows move to and from the history; without it rows are cut or
  // padded. The cursor is moved with its character.
  void resize(int cols, int rows, bool reflow, CursorPos& cursor);

 private:
  void resize_plain(int cols, int rows, CursorPos& cursor);
  void resize_reflow(int cols, int rows, CursorPos& cursor);
  void push_history(Row&& r, std::size_t& dropped);
  void copy_to_history(const Row& r, std::size_t& dropped);

  int cols_;
  std::vector<Row> lines_;
  std::deque<Row> history_;
  std::size_t max_history_;
  std::size_t display_offset_ = 0;
  std::uint64_t history_pushed_ = 0, history_epoch_ = 0;
  // The oldest history rows that a resize leaves in the history.
  std::size_t sealed_ = 0;
};

}  // namespace term

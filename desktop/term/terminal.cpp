/*
 * Keeps the state a terminal program draws into: bytes go through the parser, which calls back
 * into the printing, control and dispatch methods here, and these change the grids, the cursor and
 * the modes. The main screen and the alternate one have a grid each but share one cursor and one
 * set of modes, so switching screens and saving the cursor must happen in the right order. Cells
 * hold small ids into tables of links, underline colours and combining characters, with 0 for
 * none. Answers to the program and news for the window leave through the listener, which may be
 * absent. The selection is kept in screen lines, negative in the history, and is moved or dropped
 * whenever the text under it changes.
 */
#include "desktop/term/terminal.hpp"

#include <algorithm>
#include <cstdio>

#include "desktop/term/width.hpp"

namespace term {
namespace {

constexpr std::size_t kMaxTitle = 4096;
constexpr std::size_t kMaxUri = 4096;
constexpr std::size_t kTitleStack = 10;
// Ids are 16 bits wide, start at 1 and use 0 for none, so this is the highest id a cell can hold.
constexpr std::size_t kMaxExtras = 65535;

// Writes the shortest form for the value: U+00E9 becomes 0xc3 0xa9. The value itself is not
// checked for surrogates or range.
void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

// UTF-8 to code points, bad bytes U+FFFD.
std::u32string decode(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    int need = 0;
    char32_t c = 0, min = 0;
    // Each lead byte fixes how many continuation bytes follow and the least value that length may
    // carry. The bytes 0xc0, 0xc1 and 0xf5 upwards start no valid sequence and are replaced one by
    // one.
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    } else if (b >= 0xc2 && b <= 0xdf) {
      need = 1, c = b & 0x1f, min = 0x80;
    } else if (b >= 0xe0 && b <= 0xef) {
      need = 2, c = b & 0x0f, min = 0x800;
    } else if (b >= 0xf0 && b <= 0xf4) {
      need = 3, c = b & 0x07, min = 0x10000;
    } else {
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < s.size() && (static_cast<unsigned char>(s[j]) & 0xc0) == 0x80) {
      c = (c << 6) | (static_cast<unsigned char>(s[j]) & 0x3f);
      ++j, ++got;
    }
    // The minimum refuses overlong forms: 0xe0 0x80 0x80 gives 0, below 0x800, and so a single
    // U+FFFD.
    if (got < need || c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
      out.push_back(0xfffd);
    else
      out.push_back(c);
    // Goes on at the byte that broke the sequence, so that byte is not lost: 0xe2 0x82 0x41 gives
    // U+FFFD and then "A".
    i = j;
  }
  return out;
}

// The DEC special graphics set over 0x5f to 0x7e (0x5f is a blank).
char32_t dec_graphics(char32_t c) {
  static constexpr char32_t table[] = {
      0x0020, 0x25c6, 0x2592, 0x2409, 0x240c, 0x240d, 0x240a, 0x00b0, 0x00b1, 0x2424, 0x240b, 0x2518,
      0x2510, 0x250c, 0x2514, 0x253c, 0x23ba, 0x23bb, 0x2500, 0x23bc, 0x23bd, 0x251c, 0x2524, 0x2534,
      0x252c, 0x2502, 0x2264, 0x2265, 0x03c0, 0x2260, 0x00a3, 0x00b7};
  if (c >= 0x5f && c <= 0x7e) return table[c - 0x5f];
  return c;
}

// Takes rgb:r/g/b with one to four hex digits a channel, or # with one, two or four digits a
// channel. Anything else gives none, and the callers then leave the colour as it was.
std::optional<Rgb> parse_colour(std::string_view s) {
  auto hex = [](std::string_view h) -> std::optional<unsigned> {
    if (h.empty() || h.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (char ch : h) {
      int d = (ch >= '0' && ch <= '9') ? ch - '0' : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10 : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + unsigned(d);
    }
    // Scaled to 8 bits from however many digits were given.
    const unsigned max = (1u << (4 * h.size())) - 1;
    // Rounded to the nearest step: the single digit 8 gives (8 * 255 + 7) / 15 = 136, and f gives
    // 255. The product of four digits still fits in 32 bits.
    return (v * 255 + max / 2) / max;
  };
  if (s.starts_with("rgb:")) {
    s.remove_prefix(4);
    auto a = s.find('/');
    if (a == s.npos) return std::nullopt;
    auto b = s.find('/', a + 1);
    if (b == s.npos) return std::nullopt;
    // A further slash ends up in the last channel, where hex refuses it.
    auto r = hex(s.substr(0, a)), g = hex(s.substr(a + 1, b - a - 1)), bl = hex(s.substr(b + 1));
    if (!r || !g || !bl) return std::nullopt;
    return Rgb{std::uint8_t(*r), std::uint8_t(*g), std::uint8_t(*bl)};
  }
  if (s.starts_with("#") && (s.size() == 7 || s.size() == 4 || s.size() == 13)) {
    // Digits per channel: a length of 4 gives 1, 7 gives 2 and 13 gives 4.
    const std::size_t n = (s.size() - 1) / 3;
    auto r = hex(s.substr(1, n)), g = hex(s.substr(1 + n, n)), b = hex(s.substr(1 + 2 * n, n));
    if (!r || !g || !b) return std::nullopt;
    return Rgb{std::uint8_t(*r), std::uint8_t(*g), std::uint8_t(*b)};
  }
  return std::nullopt;
}

// Strict about characters but not about missing padding: "TWE=" and "TWE" both give "Ma", while a
// space or a line break makes the whole input fail.
std::optional<std::string> base64_decode(std::string_view in) {
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (char ch : in) {
    int v;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '+') v = 62;
    else if (ch == '/') v = 63;
    else if (ch == '=') {
      ++pad;
      continue;
    } else {
      return std::nullopt;
    }
    if (pad) return std::nullopt;  // data after padding
    buf = (buf << 6) | unsigned(v);
    bits += 6;
    // A byte is written once eight bits are there. The buffer is never masked: older bits run off
    // its top, and only the bits not yet written are read again.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xff));
    }
  }
  // Padding, when given, must complete a group of four, so "TWE==" is refused.
  if (pad > 2 || (in.size() % 4 != 0 && pad)) return std::nullopt;
  return out;
}

}  // namespace

// Doubles each 8-bit channel to 16 bits, which keeps the scale: ab becomes abab, and ff becomes
// ffff, the full value.
std::string rgb_spec(Rgb c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "rgb:%02x%02x/%02x%02x/%02x%02x", c.r, c.r, c.g, c.g, c.b, c.b);
  return buf;
}

// The grids are built from the size and the options, so those members must be declared ahead of
// them. The alternate screen gets a scrollback of 0. A size below 1 is raised to 1, so row 0 and
// column 0 always exist.
Terminal::Terminal(int cols, int rows, Options options, Listener* listener)
    : cols_(std::max(cols, 1)),
      rows_(std::max(rows, 1)),
      options_(std::move(options)),
      listener_(listener),
      main_(cols_, rows_, options_.scrollback),
      alt_(cols_, rows_, 0),
      bottom_(rows_ - 1),
      shape_(options_.cursor_shape),
      blinking_(options_.cursor_blinking) {
  tabs_.assign(static_cast<std::size_t>(cols_), false);
  // Default stops stand at columns 8, 16, 24 and so on, counted from 0.
  for (int c = 8; c < cols_; c += 8) tabs_[static_cast<std::size_t>(c)] = true;
}

std::size_t Terminal::feed(std::string_view bytes) { return parser_.advance(*this, bytes); }

void Terminal::reply(std::string s) {
  if (listener_) listener_->pty_write(std::move(s));
}

// New options also replace a cursor shape or blinking that the program had chosen.
void Terminal::set_options(const Options& o) {
  options_ = o;
  main_.set_scrollback(o.scrollback);
  shape_ = o.cursor_shape;
  blinking_ = o.cursor_blinking;
  // A shorter scrollback may have dropped rows the selection reaches into: with 100 rows left the
  // oldest line is -100, and a selection starting at -150 has to go.
  if (selection_ && std::min(selection_->start.line, selection_->end.line) < -static_cast<int>(main_.history_size()))
    selection_.reset();
}

void Terminal::resize(int cols, int rows) {
  cols = std::max(cols, 1);
  rows = std::max(rows, 1);
  if (cols == cols_ && rows == rows_) return;
  // The cursor of the screen not shown moves too, as its saved position.
  CursorPos other = alt_active_ ? saved_main_.cursor.pos : saved_alt_.cursor.pos;
  // Each grid is resized with the cursor that belongs to it: the live one for the screen shown,
  // the saved one for the other.
  if (alt_active_) {
    main_.resize(cols, rows, true, saved_main_.cursor.pos);
    alt_.resize(cols, rows, false, cursor_.pos);
  } else {
    main_.resize(cols, rows, true, cursor_.pos);
    alt_.resize(cols, rows, false, other);
    saved_alt_.cursor.pos = other;
  }
  cols_ = cols;
  rows_ = rows;
  // The margins go back to the whole screen, since the old bottom may lie outside the new one. The
  // tab stops a program had set are replaced by the default ones too.
  top_ = 0;
  bottom_ = rows_ - 1;
  tabs_.assign(static_cast<std::size_t>(cols_), false);
  for (int c = 8; c < cols_; c += 8) tabs_[static_cast<std::size_t>(c)] = true;
  // A later restore must not put the cursor outside the new size.
  for (Saved* s : {&saved_main_, &saved_alt_}) {
    s->cursor.pos.row = std::clamp(s->cursor.pos.row, 0, rows_ - 1);
    s->cursor.pos.col = std::clamp(s->cursor.pos.col, 0, cols_ - 1);
  }
  selection_.reset();
}

std::string Terminal::cell_text(const Cell& c) const {
  std::string s;
  append_cell_text(s, c);
  return s;
}

// Appends to the caller's string, so a whole row can be gathered in one buffer. The second half of
// a wide character adds nothing; the extra code points follow the base character in the order they
// arrived.
void Terminal::append_cell_text(std::string& out, const Cell& c) const {
  if (c.spacer()) return;
  put_utf8(out, c.ch);
  if (c.extra && c.extra <= extras_.size())
    for (char32_t z : extras_[c.extra - 1]) put_utf8(out, z);
}

// Ids count from 1, so id 1 is the first entry; 0 and ids past the table give null. The pointer
// goes into the table and should not be kept while more output is fed, as the table may grow or
// reuse the slot.
const Hyperlink* Terminal::hyperlink(std::uint16_t id) const {
  if (id == 0 || id > links_.size()) return nullptr;
  return &links_[id - 1];
}

// Indices 0 to 255 are the palette; 256, 257 and 258 are the colours OSC 10, 11 and 12 set. None
// means that no override is in force.
std::optional<Rgb> Terminal::colour_override(int index) const {
  if (index < 0 || index >= static_cast<int>(overrides_.size())) return std::nullopt;
  return overrides_[static_cast<std::size_t>(index)];
}

std::uint16_t Terminal::intern_extra(std::u32string s) {
  // Looks for the same cluster among the newest 64 entries only, which keeps the cost per
  // character bounded. An older duplicate is simply stored again.
  for (std::size_t i = extras_.size(); i > 0 && i + 64 > extras_.size(); --i)
    if (extras_[i - 1] == s) return static_cast<std::uint16_t>(i);
  if (extras_.size() >= kMaxExtras) return 0;  // the base character alone
  extras_.push_back(std::move(s));
  return static_cast<std::uint16_t>(extras_.size());
}

// Output elsewhere on the screen leaves the selection alone; only a write into a selected cell
// drops it.
void Terminal::touch(int row, int col) {
  if (selection_ && selected(row, col)) selection_.reset();
}

// --- printing ---------------------------------------------------------------

void Terminal::print_ascii(std::string_view run) {
  const bool dec = cursor_.charsets.dec[static_cast<std::size_t>(cursor_.charsets.gl)];
  // The loop below handles neither line drawing, insert mode nor a selection, so these go
  // character by character through print, as does a held joiner that the next character would take
  // up. The run must not be empty, since its last character is read at the end.
  if (dec || modes_.insert || selection_ || (zwj_pending_ && !modes_.autowrap)) {
    for (char c : run) print(static_cast<unsigned char>(c));
    return;
  }
  Grid& g = grid();
  for (char ch : run) {
    auto& pos = cursor_.pos;
    if (pos.pending_wrap) {
      if (modes_.autowrap) {
        // The row is marked before the linefeed, which may move the cursor to another row or
        // scroll this one away. The mark is what later joins the two rows into one line for
        // copying and searching.
        g.row(pos.row).wrapped = true;
        linefeed();
        pos.col = 0;
      }
      pos.pending_wrap = false;
    }
    Cell& cell = g.at(pos.row, pos.col);
    // Overwriting half of a wide character needs its other half blanked, which put_char does.
    if (cell.wide() || cell.spacer()) {
      put_char(static_cast<unsigned char>(ch), 1);
      continue;
    }
    cell.ch = static_cast<unsigned char>(ch);
    cell.fg = cursor_.style.fg;
    cell.bg = cursor_.style.bg;
    cell.attrs = cursor_.style.attrs;
    cell.link = cursor_.style.link;
    cell.extra = 0;
    cell.ul = cursor_.style.ul;
    // After the last column the cursor stays on it with the wrap pending: in 80 columns a
    // character in column 79 leaves it at 79, and only the next one moves to a new row. With
    // autowrap off, further characters overwrite that column.
    if (pos.col + 1 >= row_cols(pos.row)) {
      pos.pending_wrap = modes_.autowrap;
    } else {
      ++pos.col;
    }
  }
  last_char_ = static_cast<unsigned char>(run.back());
}

// Joining follows tmux 3.3a, which lays out what a remote pane shows: a
// zero-width joiner is held back, and the next character tmux writes cell
// by cell (anything but plain ASCII written with autowrap on, no insert
// mode and no line drawing) joins the cell left of the cursor, the joiner
// first, whatever its own width. Plain ASCII in between leaves it held.
void Terminal::print(char32_t c) {
  const bool dec = cursor_.charsets.dec[static_cast<std::size_t>(cursor_.charsets.gl)];
  if (c == 0x200d) {
    zwj_pending_ = true;
    return;
  }
  // Judged on the character as it came in, before line drawing turns it into another one.
  const bool cell_by_cell = c >= 0x80 || dec || !modes_.autowrap || modes_.insert;
  // The translated character is also what gets remembered for CSI b, which therefore repeats it
  // without translating it again.
  if (dec) c = dec_graphics(c);
  if (zwj_pending_ && cell_by_cell) {
    zwj_pending_ = false;
    attach_zero_width(0x200d);
    attach_zero_width(c);
    return;
  }
  const int w = char_width(c);
  // A zero-width character changes the cell already written; the cursor stays, and CSI b still
  // repeats the base character.
  if (w == 0) {
    attach_zero_width(c);
    return;
  }
  put_char(c, w);
  last_char_ = c;
}

void Terminal::attach_zero_width(char32_t c) {
  auto& pos = cursor_.pos;
  // With a wrap pending the cursor still stands on the last character written, otherwise one to
  // its right. At column 0 with no wrap pending there is nothing to join on this row, and the
  // character is dropped.
  int col = pos.pending_wrap ? pos.col : pos.col - 1;
  if (col < 0) return;
  Grid& g = grid();
  // The text of a wide character lives in its first half.
  if (g.at(pos.row, col).spacer() && col > 0) --col;
  Cell& cell = g.at(pos.row, col);
  std::u32string s;
  if (cell.extra && cell.extra <= extras_.size()) s = extras_[cell.extra - 1];
  if (s.size() >= 16) return;  // a bounded cluster
  s.push_back(c);
  // The longer cluster gets an entry of its own, as other cells may share the old one. Once the
  // table is full the id is 0, and the cell falls back to its base character.
  cell.extra = intern_extra(std::move(s));
}

// Expects a width of 1 or 2; callers deal with 0 themselves. The order matters: first any wrap,
// then making room, then mending wide characters that get cut, and only then the write and the
// cursor's move.
void Terminal::put_char(char32_t c, int w) {
  Grid& g = grid();
  auto& pos = cursor_.pos;
  if (pos.pending_wrap) {
    if (modes_.autowrap) {
      g.row(pos.row).wrapped = true;
      linefeed();
      pos.col = 0;
    }
    pos.pending_wrap = false;
  }
  // A wide character is never split over two rows: at column 79 of 80 it needs 81 columns, so it
  // wraps early and leaves that last cell as it was.
  if (w == 2 && pos.col + 2 > row_cols(pos.row)) {
    if (!modes_.autowrap || row_cols(pos.row) < 2) return;  // it cannot fit
    g.row(pos.row).wrapped = true;
    linefeed();
    pos.col = 0;
  }
  // Taken only now, because the wraps above change the cursor's row and may scroll the grid.
  auto& cells = g.row(pos.row).cells;
  if (modes_.insert) {
    const auto at = cells.begin() + pos.col;
    // The cells from the cursor on move right and the resize cuts off what passes the edge. A wide
    // character whose second half was cut off is blanked.
    cells.insert(at, static_cast<std::size_t>(w), Cell::blank(bg()));
    cells.resize(static_cast<std::size_t>(cols_));
    if (cells.back().wide()) cells.back() = Cell::blank(cells.back().bg);
  }
  // Writing over half of a wide character blanks the other half.
  for (int i = 0; i < w; ++i) {
    const int col = pos.col + i;
    Cell& old = cells[static_cast<std::size_t>(col)];
    if (old.spacer() && col > 0) cells[static_cast<std::size_t>(col - 1)] = Cell::blank(cells[static_cast<std::size_t>(col - 1)].bg);
    if (old.wide() && col + 1 < cols_) cells[static_cast<std::size_t>(col + 1)] = Cell::blank(cells[static_cast<std::size_t>(col + 1)].bg);
  }
  // Checked for each column written, and only when there is a selection, since the test works out
  // its whole range again.
  if (selection_) {
    touch(pos.row, pos.col);
    if (w == 2) touch(pos.row, pos.col + 1);
  }
  Cell& cell = cells[static_cast<std::size_t>(pos.col)];
  cell.ch = c;
  cell.fg = cursor_.style.fg;
  cell.bg = cursor_.style.bg;
  cell.attrs = cursor_.style.attrs | (w == 2 ? attr::Wide : 0);
  cell.link = cursor_.style.link;
  cell.extra = 0;
  cell.ul = cursor_.style.ul;
  if (w == 2) {
    // The second half takes the same style, link and underline colour, so the character looks
    // whole and a link covers both of its cells.
    Cell& sp = cells[static_cast<std::size_t>(pos.col + 1)];
    sp = Cell::blank(cursor_.style.bg);
    sp.fg = cursor_.style.fg;
    sp.attrs = cursor_.style.attrs | attr::Spacer;
    sp.link = cursor_.style.link;
    sp.ul = cursor_.style.ul;
    sp.ch = U' ';
  }
  // A wide character at column 78 of 80 reaches the limit, so the cursor stops at 79, on its
  // second half, with the wrap pending.
  if (const int limit = row_cols(pos.row); pos.col + w >= limit) {
    pos.col = limit - 1;
    pos.pending_wrap = modes_.autowrap;
  } else {
    pos.col += w;
  }
}

// --- movement and scrolling -------------------------------------------------

void Terminal::lines_left_history(std::size_t n) {
  // Called after rows have fallen off the far end of the history: a selection that still names one
  // of them would read a line that is gone.
  if (!selection_ || n == 0) return;
  const int oldest = -static_cast<int>(main_.history_size());
  if (std::min(selection_->start.line, selection_->end.line) < oldest) selection_.reset();
}

void Terminal::scroll_up(int n) {
  const bool full = top_ == 0 && bottom_ == rows_ - 1;
  // Only a scroll of the whole main screen feeds the history; rows leaving a smaller region or the
  // alternate screen are not kept.
  const bool history = full && !alt_active_;
  if (selection_) {
    if (full) {
      selection_->start.line -= n;
      selection_->end.line -= n;
      if (alt_active_ && std::min(selection_->start.line, selection_->end.line) < 0) selection_.reset();
    } else {
      // With margins set, only some of the rows move, and the selection might cover both kinds.
      selection_.reset();
    }
  }
  const std::size_t dropped = grid().scroll_up(top_, bottom_, n, bg(), history);
  if (history) lines_left_history(dropped);
}

void Terminal::scroll_down(int n) {
  if (selection_) selection_.reset();
  grid().scroll_down(top_, bottom_, n, bg());
}

// A pending wrap stays, as in tmux 3.3a: after a full-width line a bare LF
// moves down and the next character still starts a row of its own.
void Terminal::linefeed() {
  auto& pos = cursor_.pos;
  // Only the bottom margin scrolls. A cursor below the region moves down to the last row of the
  // screen and then stays there.
  if (pos.row == bottom_) {
    scroll_up(1);
  } else if (pos.row < rows_ - 1) {
    ++pos.row;
  }
  // The new row may be drawn double width and have fewer columns; in that case a pending wrap is
  // given up as well.
  hold_to_row();
}

void Terminal::reverse_index() {
  auto& pos = cursor_.pos;
  pos.pending_wrap = false;
  // Mirrors linefeed: the top margin scrolls the region down, and a cursor above it moves up as
  // far as row 0.
  if (pos.row == top_)
    scroll_down(1);
  else if (pos.row > 0)
    --pos.row;
  hold_to_row();
}

// A row drawn double width (DECDWL, DECDHL) shows half the columns: the
// cursor, writing and wrapping stay within them, as in xterm.
int Terminal::row_cols(int row) const {
  return grid().row(row).kind == LineKind::Single ? cols_ : std::max(cols_ / 2, 1);
}

void Terminal::hold_to_row() {
  auto& pos = cursor_.pos;
  // In 80 columns a double-width row has 40, so a cursor at column 60 is brought back to 39.
  if (const int limit = row_cols(pos.row); pos.col >= limit) {
    pos.col = limit - 1;
    pos.pending_wrap = false;
  }
}

void Terminal::move_to(int row, int col) {
  // The row is settled first, because the column's limit depends on it.
  cursor_.pos.row = std::clamp(row, 0, rows_ - 1);
  cursor_.pos.col = std::clamp(col, 0, row_cols(cursor_.pos.row) - 1);
  cursor_.pos.pending_wrap = false;
}

void Terminal::move_to_origin(int row, int col) {
  if (modes_.origin) {
    // In origin mode rows count from the top margin and the cursor cannot leave the region: with
    // margins at rows 5 and 10, row 2 means 7 and row 20 ends at 10.
    move_to(std::clamp(row + top_, top_, bottom_), col);
  } else {
    move_to(row, col);
  }
}

void Terminal::tab_forward(int n) {
  auto& pos = cursor_.pos;
  if (pos.pending_wrap) return;
  const int last = row_cols(pos.row) - 1;
  // With no stop left the cursor goes to the last column, and further steps keep it there, so a
  // large count does no harm.
  while (n-- > 0) {
    int c = pos.col + 1;
    while (c < last && !tabs_[static_cast<std::size_t>(c)]) ++c;
    pos.col = std::min(c, last);
  }
}

void Terminal::tab_back(int n) {
  auto& pos = cursor_.pos;
  pos.pending_wrap = false;
  // Column 0 ends the way back even when no stop is set there.
  while (n-- > 0 && pos.col > 0) {
    int c = pos.col - 1;
    while (c > 0 && !tabs_[static_cast<std::size_t>(c)]) --c;
    pos.col = c;
  }
}

// --- erasing and editing ----------------------------------------------------

// What the main screen shows goes to the history before a clear, as tmux
// keeps it: the rows down to the last one showing anything (none when the
// screen is blank, so a program clearing in a loop adds nothing), counted
// against the history limit like scrolled lines. Returns how many went:
// the rows scrolled in for them at the bottom are blank already. The
// history then stays put: making the window taller shows blank rows, not
// what was cleared (tmux does the same).
int Terminal::keep_screen_in_history() {
  const int used = main_.used_rows();
  if (used > 0) lines_left_history(main_.scroll_up(0, rows_ - 1, used, bg(), true));
  main_.seal_history();
  return used;
}

void Terminal::erase_display(int mode, bool selective) {
  Grid& g = grid();
  const auto& pos = cursor_.pos;
  // Mode 3 touches only the history, so a selection on the screen can stay; it is looked at again
  // below.
  if (selection_ && mode != 3) selection_.reset();
  switch (mode) {
    case 0:
      g.clear_row(pos.row, pos.col, cols_, bg(), selective);
      // The end of the row is gone, so the row after it no longer continues its line. Mode 1
      // leaves the cursor row's mark alone, because there the end survives.
      g.row(pos.row).wrapped = false;
      for (int r = pos.row + 1; r < rows_; ++r) g.clear_row(r, 0, cols_, bg(), selective), g.row(r).wrapped = false;
      break;
    case 1:
      for (int r = 0; r < pos.row; ++r) g.clear_row(r, 0, cols_, bg(), selective), g.row(r).wrapped = false;
      g.clear_row(pos.row, 0, pos.col + 1, bg(), selective);
      break;
    case 2: {
      // With 24 rows of which 10 are used, 10 scroll into the history and leave blank rows at the
      // bottom, so just rows 0 to 13 are cleared. A selective erase scrolls nothing away, since
      // protected cells must stay where they are.
      const int kept = !alt_active_ && !selective ? keep_screen_in_history() : 0;
      for (int r = 0; r < rows_ - kept; ++r) g.clear_row(r, 0, cols_, bg(), selective), g.row(r).wrapped = false;
      break;
    }
    case 3:
      if (!alt_active_) {
        if (selection_ && std::min(selection_->start.line, selection_->end.line) < 0) selection_.reset();
        main_.clear_history();
      }
      break;
    default: break;
  }
}

// A pending wrap stays (as in tmux): a line that fills the width and ends
// with EL, as grep's and gcc's colours do, still wraps its next character.
// With the wrap pending the cursor stands past the last column, so EL 0
// has nothing to erase there and the last character written stays.
void Terminal::erase_line(int mode, bool selective) {
  Grid& g = grid();
  const auto& pos = cursor_.pos;
  // Only mode 0 has nothing to do here; modes 1 and 2 erase the last column too.
  if (mode == 0 && pos.pending_wrap) return;
  if (selection_) selection_.reset();
  switch (mode) {
    case 0: g.clear_row(pos.row, pos.col, cols_, bg(), selective), g.row(pos.row).wrapped = false; break;
    case 1: g.clear_row(pos.row, 0, pos.col + 1, bg(), selective); break;
    case 2: g.clear_row(pos.row, 0, cols_, bg(), selective), g.row(pos.row).wrapped = false; break;
    default: break;
  }
}

void Terminal::insert_chars(int n) {
  auto& pos = cursor_.pos;
  pos.pending_wrap = false;
  auto& cells = grid().row(pos.row).cells;
  // No more cells can move than stand from the cursor to the edge: at column 70 of 80 a count of
  // 50 becomes 10. Without the cap in delete_chars, the erase would run past the end of the row.
  n = std::min(n, cols_ - pos.col);
  if (cells[static_cast<std::size_t>(pos.col)].spacer() && pos.col > 0)
    cells[static_cast<std::size_t>(pos.col - 1)] = Cell::blank(cells[static_cast<std::size_t>(pos.col - 1)].bg);
  cells.insert(cells.begin() + pos.col, static_cast<std::size_t>(n), Cell::blank(bg()));
  cells.resize(static_cast<std::size_t>(cols_));
  if (cells.back().wide()) cells.back() = Cell::blank(cells.back().bg);
  if (selection_) selection_.reset();
}

void Terminal::delete_chars(int n) {
  auto& pos = cursor_.pos;
  pos.pending_wrap = false;
  auto& cells = grid().row(pos.row).cells;
  n = std::min(n, cols_ - pos.col);
  // The cursor stands on the second half of a wide character, which is about to go; the first half
  // left behind is blanked.
  if (cells[static_cast<std::size_t>(pos.col)].spacer() && pos.col > 0)
    cells[static_cast<std::size_t>(pos.col - 1)] = Cell::blank(cells[static_cast<std::size_t>(pos.col - 1)].bg);
  cells.erase(cells.begin() + pos.col, cells.begin() + pos.col + n);
  // The row closes up from the right, and the columns set free at its end take the current
  // background.
  cells.resize(static_cast<std::size_t>(cols_), Cell::blank(bg()));
  // The deletion may have ended inside a wide character and drawn its second half under the
  // cursor, where it has no first half any more.
  if (cells[static_cast<std::size_t>(pos.col)].spacer()) cells[static_cast<std::size_t>(pos.col)] = Cell::blank(bg());
  if (selection_) selection_.reset();
}

// As EL 0: with a wrap pending there is no cell under the cursor to erase,
// and the wrap stays pending (tmux and the other terminals keep it).
void Terminal::erase_chars(int n) {
  auto& pos = cursor_.pos;
  if (pos.pending_wrap) return;
  grid().clear_row(pos.row, pos.col, pos.col + std::max(n, 1), bg());
  if (selection_) selection_.reset();
}

void Terminal::insert_lines(int n) {
  auto& pos = cursor_.pos;
  // Outside the margins the request does nothing. Inside, the rows from the cursor to the bottom
  // margin scroll as a region of their own, and those above stay.
  if (pos.row < top_ || pos.row > bottom_) return;
  if (selection_) selection_.reset();
  grid().scroll_down(pos.row, bottom_, n, bg());
  pos.pending_wrap = false;
}

void Terminal::delete_lines(int n) {
  auto& pos = cursor_.pos;
  if (pos.row < top_ || pos.row > bottom_) return;
  if (selection_) selection_.reset();
  // Deleted lines do not go to the history, even when the region is the whole screen.
  grid().scroll_up(pos.row, bottom_, n, bg(), false);
  pos.pending_wrap = false;
}

// --- cursor save, screens, resets -------------------------------------------

void Terminal::save_cursor() {
  // Each screen has its own slot, so a program on the alternate screen cannot overwrite what the
  // main one saved. The slot holds the style, character sets and pending wrap along with the
  // position, and origin mode beside them.
  Saved& s = alt_active_ ? saved_alt_ : saved_main_;
  s.cursor = cursor_;
  s.origin = modes_.origin;
}

void Terminal::restore_cursor() {
  const Saved& s = alt_active_ ? saved_alt_ : saved_main_;
  cursor_ = s.cursor;
  modes_.origin = s.origin;
  cursor_.pos.row = std::clamp(cursor_.pos.row, 0, rows_ - 1);
  cursor_.pos.col = std::clamp(cursor_.pos.col, 0, cols_ - 1);
  hold_to_row();
}

void Terminal::switch_screen(bool alt, bool clear_alt) {
  // Asked for the screen already shown, this at most clears the alternate one. Here and below the
  // cursor is neither saved nor moved; mode 1049 does that around the call.
  if (alt == alt_active_) {
    if (alt && clear_alt) alt_.fill_all(bg());
    return;
  }
  // The selection's lines refer to the screen that was shown.
  selection_.reset();
  alt_active_ = alt;
  if (alt && clear_alt) alt_.fill_all(bg());
}

// Leaves the text, the cursor's position, the tab stops, the title and the mouse and paste modes
// as they are; only the settings below go back to their defaults.
void Terminal::soft_reset() {
  modes_.cursor_visible = true;
  modes_.insert = false;
  modes_.origin = false;
  modes_.autowrap = true;
  modes_.cursor_keys = false;
  modes_.app_keypad = false;
  top_ = 0;
  bottom_ = rows_ - 1;
  cursor_.style = Style{};
  cursor_.charsets = Charsets{};
  saved_main_ = Saved{};
  saved_alt_ = Saved{};
}

void Terminal::full_reset() {
  // Noted before the title is cleared, so that the listener hears of the reset only when there was
  // a title to lose.
  const bool had_title = !title_.empty();
  parser_.reset();
  switch_screen(false, false);
  // What the main screen shows survives in the history. The tables of links, clusters and
  // underline colours are therefore left alone: the history's cells still hold ids into them.
  keep_screen_in_history();
  main_.fill_all({});
  alt_.fill_all({});
  cursor_ = Cursor{};
  saved_main_ = Saved{};
  saved_alt_ = Saved{};
  modes_ = Modes{};
  top_ = 0;
  bottom_ = rows_ - 1;
  tabs_.assign(static_cast<std::size_t>(cols_), false);
  for (int c = 8; c < cols_; c += 8) tabs_[static_cast<std::size_t>(c)] = true;
  shape_ = options_.cursor_shape;
  blinking_ = options_.cursor_blinking;
  title_.clear();
  title_stack_.clear();
  overrides_.fill(std::nullopt);
  selection_.reset();
  zwj_pending_ = false;
  if (had_title && listener_) listener_->reset_title();
}

// --- controls ---------------------------------------------------------------

void Terminal::execute(std::uint8_t c) {
  switch (c) {
    case 0x07:
      if (listener_) listener_->bell();
      break;
    case 0x08: {
      // With a wrap pending the cursor goes left of the last column, as in
      // xterm and the VT100 (tmux stays put; line editors count on xterm).
      auto& pos = cursor_.pos;
      pos.pending_wrap = false;
      if (pos.col > 0) {
        --pos.col;
      } else if (pos.row > 0 && grid().row(pos.row - 1).wrapped) {
        // Back over a soft wrap to the end of the line before.
        --pos.row;
        pos.col = row_cols(pos.row) - 1;
      }
      break;
    }
    case 0x09: tab_forward(1); break;
    case 0x0a:
    case 0x0b:
    case 0x0c:
      linefeed();
      if (modes_.newline) carriage_return();
      break;
    case 0x0d: carriage_return(); break;
    case 0x0e: cursor_.charsets.gl = 1; break;
    case 0x0f: cursor_.charsets.gl = 0; break;
    default: break;
  }
}

void Terminal::esc_dispatch(const Intermediates& in, char final) {
  if (in.count == 1) {
    const char i = in.bytes[0];
    if (i == '(' || i == ')' || i == '*' || i == '+') {
      // The four intermediates name the sets G0 to G3. Only line drawing and ASCII are told apart;
      // any other set leaves the slot as it was.
      const std::size_t g = static_cast<std::size_t>(i == '(' ? 0 : i == ')' ? 1 : i == '*' ? 2 : 3);
      if (final == '0') cursor_.charsets.dec[g] = true;
      else if (final == 'B') cursor_.charsets.dec[g] = false;
      return;
    }
    if (i == '#' && final >= '3' && final <= '6') {
      // DECDHL top and bottom, DECSWL, DECDWL: the cursor's row is drawn so.
      constexpr LineKind kinds[] = {LineKind::DoubleTop, LineKind::DoubleBottom, LineKind::Single, LineKind::DoubleWidth};
      // The final byte picks the entry: "3" gives index 0 and "6" gives index 3, and the check
      // above keeps it in range.
      grid().row(cursor_.pos.row).kind = kinds[final - '3'];
      // The row may just have lost half its columns.
      hold_to_row();
      return;
    }
    if (i == '#' && final == '8') {
      // DECALN: the screen full of E, margins reset, cursor home.
      Grid& g = grid();
      for (int r = 0; r < rows_; ++r) {
        for (int col = 0; col < cols_; ++col) {
          Cell cell;
          cell.ch = U'E';
          g.at(r, col) = cell;
        }
        g.row(r).wrapped = false;
        g.row(r).kind = LineKind::Single;
      }
      top_ = 0;
      bottom_ = rows_ - 1;
      selection_.reset();
      move_to(0, 0);
    }
    return;
  }
  if (in.count != 0) return;
  switch (final) {
    case 'D': linefeed(); break;  // IND
    case 'E':                     // NEL
      linefeed();
      carriage_return();
      break;
    case 'H': tabs_[static_cast<std::size_t>(cursor_.pos.col)] = true; break;  // HTS
    case 'M': reverse_index(); break;                                          // RI
    case '7': save_cursor(); break;
    case '8': restore_cursor(); break;
    case 'c': full_reset(); break;
    case '=': modes_.app_keypad = true; break;
    case '>': modes_.app_keypad = false; break;
    default: break;
  }
}

void Terminal::csi_dispatch(const Params& p, const Intermediates& in, char final) {
  const char marker = in.marker;
  const std::string_view inter = in.view();
  // The count most sequences take, 1 when it is not given.
  auto n1 = [&](std::size_t i = 0) { return static_cast<int>(p.get(i, 1)); };
  auto& pos = cursor_.pos;

  if (marker == 0 && inter.empty()) {
    switch (final) {
      case '@': insert_chars(n1()); return;
      case 'A': {
        // The margin stops the cursor only when it starts inside or below the region: with a top
        // margin at row 5, going up 20 from row 10 ends at 5, but from row 3 at 0.
        const int lim = pos.row >= top_ ? top_ : 0;
        move_to(std::max(pos.row - n1(), lim), pos.col);
        return;
      }
      case 'B':
      case 'e': {
        const int lim = pos.row <= bottom_ ? bottom_ : rows_ - 1;
        move_to(std::min(pos.row + n1(), lim), pos.col);
        return;
      }
      case 'C':
      case 'a': move_to(pos.row, pos.col + n1()); return;
      case 'D': move_to(pos.row, pos.col - n1()); return;
      case 'E': {
        const int lim = pos.row <= bottom_ ? bottom_ : rows_ - 1;
        move_to(std::min(pos.row + n1(), lim), 0);
        return;
      }
      case 'F': {
        const int lim = pos.row >= top_ ? top_ : 0;
        move_to(std::max(pos.row - n1(), lim), 0);
        return;
      }
      case 'G':
      case '`': move_to(pos.row, n1() - 1); return;
      case 'H':
      case 'f': move_to_origin(n1(0) - 1, n1(1) - 1); return;
      case 'I': tab_forward(n1()); return;
      case 'J': erase_display(p.get(0), false); return;
      case 'K': erase_line(p.get(0), false); return;
      case 'L': insert_lines(n1()); return;
      case 'M': delete_lines(n1()); return;
      case 'P': delete_chars(n1()); return;
      case 'S': scroll_up(std::min(n1(), rows_)); return;
      case 'T':
        // With more parameters the same final byte is xterm's mouse highlight tracking, which must
        // not scroll.
        if (p.top_count() <= 1) scroll_down(std::min(n1(), rows_));
        return;
      case 'X': erase_chars(n1()); return;
      case 'Z': tab_back(n1()); return;
      case 'b': {
        if (last_char_ == 0) return;
        // Capped at one screenful, 1920 characters at 80 by 24, so a huge count costs little.
        const int n = std::min(n1(), cols_ * rows_);
        const char32_t c = last_char_;
        const int w = char_width(c);
        if (w == 0) return;
        for (int i = 0; i < n; ++i) put_char(c, w);
        return;
      }
      case 'c':
        if (p.get(0) == 0) reply("\x1b[?62;22c");
        return;
      case 'd': move_to_origin(n1() - 1, pos.col); return;
      case 'j': move_to(pos.row, pos.col - n1()); return;  // HPB
      case 'k': {                                           // VPB
        const int lim = pos.row >= top_ ? top_ : 0;
        move_to(std::max(pos.row - n1(), lim), pos.col);
        return;
      }
      case 'g':
        if (p.get(0) == 0) tabs_[static_cast<std::size_t>(pos.col)] = false;
        else if (p.get(0) == 3) std::fill(tabs_.begin(), tabs_.end(), false);
        return;
      case 'h': set_mode(p, false, true); return;
      case 'l': set_mode(p, false, false); return;
      case 'm': sgr(p); return;
      case 'n':
        if (p.get(0) == 5) {
          reply("\x1b[0n");
        } else if (p.get(0) == 6) {
          // In origin mode the row is reported as the program would address it: with the top
          // margin at row 5, a cursor on row 7 is reported as 3.
          const int row = modes_.origin ? pos.row - top_ : pos.row;
          reply("\x1b[" + std::to_string(row + 1) + ";" + std::to_string(pos.col + 1) + "R");
        }
        return;
      case 'r': {
        const int t = n1(0) - 1;
        const int b = p.get(1) == 0 ? rows_ - 1 : std::min(int(p.get(1)) - 1, rows_ - 1);
        // A region needs at least two rows; a smaller or reversed one is ignored and leaves the
        // cursor alone. "5;10" gives rows 4 to 9 counted from 0, and the cursor goes home.
        if (t < b) {
          top_ = t;
          bottom_ = b;
          move_to_origin(0, 0);
        }
        return;
      }
      case 's': save_cursor(); return;
      case 'u': restore_cursor(); return;
      case 't': window_op(p); return;
      default: return;
    }
  }
  if (marker == '?' && inter.empty()) {
    switch (final) {
      case 'h': set_mode(p, true, true); return;
      case 'l': set_mode(p, true, false); return;
      case 'n':
        if (p.get(0) == 6) {
          const int row = modes_.origin ? pos.row - top_ : pos.row;
          reply("\x1b[?" + std::to_string(row + 1) + ";" + std::to_string(pos.col + 1) + ";1R");
        }
        return;
      case 'J': erase_display(p.get(0), true); return;  // DECSED
      case 'K': erase_line(p.get(0), true); return;     // DECSEL
      default: return;
    }
  }
  if (marker == '>' && inter.empty()) {
    if (final == 'c' && p.get(0) == 0) reply("\x1b[>1;10;0c");
    if (final == 'q' && p.get(0) == 0) reply("\x1bP>|varlith 0.2.0\x1b\\");
    return;
  }
  if (inter == "$" && final == 'p') {
    // DECRQM: the state of one mode.
    const bool priv = marker == '?';
    if (marker != 0 && !priv) return;
    const int mode = p.get(0);
    reply(std::string("\x1b[") + (priv ? "?" : "") + std::to_string(mode) + ";" +
          std::to_string(mode_state(mode, priv)) + "$y");
    return;
  }
  if (marker == 0 && inter == " " && final == 'q') {
    const int s = p.get(0);
    if (s > 6) return;
    if (s == 0) {
      shape_ = options_.cursor_shape;
      blinking_ = options_.cursor_blinking;
    } else {
      shape_ = s <= 2 ? CursorShape::Block : s <= 4 ? CursorShape::Underline : CursorShape::Beam;
      // Odd numbers blink and even ones are steady: 3 is a blinking underline, 6 a steady beam.
      blinking_ = (s % 2) == 1;
    }
    if (listener_) listener_->cursor_blinking_change();
    return;
  }
  if (marker == 0 && inter == "!" && final == 'p') {
    soft_reset();
    return;
  }
  if (marker == 0 && inter == "\"" && final == 'q') {
    // DECSCA: 1 protects what is written from now on, 0 and 2 do not.
    const int ps = p.get(0);
    if (ps == 1) cursor_.style.attrs |= attr::Protected;
    else if (ps == 0 || ps == 2) cursor_.style.attrs &= std::uint16_t(~attr::Protected);
    return;
  }
}

int Terminal::mode_state(int mode, bool priv) const {
  // The answers DECRQM expects: 1 for set, 2 for reset and 0 for a mode not known here. A mode
  // added to set_mode needs its line here too.
  auto b = [](bool on) { return on ? 1 : 2; };
  if (!priv) return mode == 4 ? b(modes_.insert) : mode == 20 ? b(modes_.newline) : 0;
  switch (mode) {
    case 1: return b(modes_.cursor_keys);
    case 5: return b(modes_.reverse_screen);
    case 6: return b(modes_.origin);
    case 7: return b(modes_.autowrap);
    case 12: return b(blinking_);
    case 25: return b(modes_.cursor_visible);
    case 47:
    case 1047:
    case 1049: return b(alt_active_);
    case 66: return b(modes_.app_keypad);
    case 1000: return b(modes_.mouse == MouseMode::Click);
    case 1002: return b(modes_.mouse == MouseMode::Drag);
    case 1003: return b(modes_.mouse == MouseMode::Motion);
    case 1004: return b(modes_.focus_events);
    case 1005: return b(modes_.mouse_encoding == MouseEncoding::Utf8);
    case 1006: return b(modes_.mouse_encoding == MouseEncoding::Sgr);
    case 1015: return b(modes_.mouse_encoding == MouseEncoding::Urxvt);
    case 1007: return b(modes_.alternate_scroll);
    // Saving and restoring the cursor is an action with no state of its own, so it is known but
    // reads as reset.
    case 1048: return 2;
    case 2004: return b(modes_.bracketed_paste);
    case 2026: return b(modes_.sync);
    default: return 0;
  }
}

void Terminal::set_mode(const Params& p, bool priv, bool on) {
  // One sequence may carry several modes, and they take effect in the order given.
  for (std::size_t i = 0; i < p.top_count(); ++i) {
    const int mode = p.value[p.top_index(i)];
    if (!priv) {
      if (mode == 4) modes_.insert = on;
      if (mode == 20) modes_.newline = on;
      continue;
    }
    switch (mode) {
      case 1: modes_.cursor_keys = on; break;
      case 5: modes_.reverse_screen = on; break;
      case 6:
        modes_.origin = on;
        // Changing origin mode changes what the home position is, so the cursor goes there at
        // once, whichever way the mode was switched.
        move_to_origin(0, 0);
        break;
      case 7:
        modes_.autowrap = on;
        if (!on) cursor_.pos.pending_wrap = false;
        break;
      case 12:
        modes_.cursor_blink = on;
        blinking_ = on;
        if (listener_) listener_->cursor_blinking_change();
        break;
      case 25: modes_.cursor_visible = on; break;
      case 47: switch_screen(on, false); break;
      case 1047:
        // Cleared on the way out, while the alternate screen is still the one shown.
        if (!on && alt_active_) alt_.fill_all(bg());
        switch_screen(on, false);
        break;
      case 1048:
        if (on) save_cursor();
        else restore_cursor();
        break;
      case 1049:
        if (on) {
          // Saved before the switch, so the position lands in the main screen's slot; on the way
          // out the switch comes first, so the same slot is read back. Setting the mode a second
          // time must not save again, as the alternate screen's slot would be written.
          if (!alt_active_) save_cursor();
          switch_screen(true, true);
          if (on) cursor_.pos.pending_wrap = false;
        } else if (alt_active_) {
          switch_screen(false, false);
          restore_cursor();
        }
        break;
      case 66: modes_.app_keypad = on; break;
      case 1000:
      case 1002:
      case 1003:
        // The enumerators are the mode numbers themselves. One tracking mode holds at a time, and
        // resetting another one changes nothing: 1000 on, 1003 on, 1000 off leaves 1003 in force.
        if (on) modes_.mouse = MouseMode(mode);
        else if (modes_.mouse == MouseMode(mode)) modes_.mouse = MouseMode::None;
        if (listener_) listener_->mouse_cursor_dirty();
        break;
      case 1004: modes_.focus_events = on; break;
      case 1005:
      case 1006:
      case 1015:
        if (on) modes_.mouse_encoding = MouseEncoding(mode);
        else if (modes_.mouse_encoding == MouseEncoding(mode)) modes_.mouse_encoding = MouseEncoding::X10;
        break;
      case 1007: modes_.alternate_scroll = on; break;
      case 2004: modes_.bracketed_paste = on; break;
      case 2026:
        modes_.sync = on;
        // Stays set when the mode is reset, so an update that begins and ends within one piece of
        // output still leaves a trace.
        if (on) sync_began_ = true;
        break;
      default: break;
    }
  }
}

void Terminal::sgr(const Params& p) {
  Style& s = cursor_.style;
  // SGR 0 leaves the link and DECSCA's protection as they are.
  const auto reset = [&] { s = Style{{}, {}, std::uint16_t(s.attrs & attr::Protected), s.link, 0}; };
  if (p.count == 0) {
    reset();
    return;
  }
  auto set_ul = [&](int kind) {
    // The underline kind is a small number inside the attributes, so the old one is cleared before
    // the new one goes in.
    s.attrs = std::uint16_t((s.attrs & ~attr::UnderlineMask) | (kind << attr::UnderlineShift));
  };
  // An extended colour, in the ';' form (38;5;n, 38;2;r;g;b) or the ':' form
  // (38:5:n, 38:2::r:g:b, 38:2:r:g:b). Returns the parameters it used.
  auto colour = [&](std::size_t i, Color& out) -> std::size_t {
    const bool colon = i + 1 < p.count && p.sub[i + 1];
    if (colon) {
      std::size_t j = i + 1;
      std::vector<std::uint16_t> sub;
      while (j < p.count && p.sub[j]) sub.push_back(p.value[j++]);
      if (!sub.empty() && sub[0] == 5 && sub.size() >= 2) out = Color::indexed(std::uint8_t(std::min<int>(sub[1], 255)));
      else if (!sub.empty() && sub[0] == 2 && sub.size() >= 4) {
        // Five or more values include a colour space slot ahead of the channels: 38:2::r:g:b has
        // red at index 2, 38:2:r:g:b at index 1.
        const std::size_t o = sub.size() >= 5 ? 2 : 1;
        out = Color::rgb(std::uint8_t(std::min<int>(sub[o], 255)), std::uint8_t(std::min<int>(sub[o + 1], 255)),
                         std::uint8_t(std::min<int>(sub[o + 2], 255)));
      }
      return j - i;
    }
    if (i + 1 >= p.count) return 1;
    if (p.value[i + 1] == 5) {
      if (i + 2 < p.count) out = Color::indexed(std::uint8_t(std::min<int>(p.value[i + 2], 255)));
      // The index is used up together with the 38, or it would be read as an attribute of its own:
      // 38;5;1;4 is colour 1 and an underline, not bold. A colour cut short leaves the old one in
      // place.
      return std::min<std::size_t>(3, p.count - i);
    }
    if (p.value[i + 1] == 2) {
      if (i + 4 < p.count)
        out = Color::rgb(std::uint8_t(std::min<int>(p.value[i + 2], 255)), std::uint8_t(std::min<int>(p.value[i + 3], 255)),
                         std::uint8_t(std::min<int>(p.value[i + 4], 255)));
      return std::min<std::size_t>(5, p.count - i);
    }
    return 2;
  };
  std::size_t i = 0;
  while (i < p.count) {
    const int v = p.value[i];
    std::size_t used = 1;
    // Skip the sub-parameters of anything but underline and colours.
    auto skip_sub = [&] {
      while (i + used < p.count && p.sub[i + used]) ++used;
    };
    switch (v) {
      case 0: reset(); skip_sub(); break;
      case 1: s.attrs |= attr::Bold; skip_sub(); break;
      case 2: s.attrs |= attr::Dim; skip_sub(); break;
      case 3: s.attrs |= attr::Italic; skip_sub(); break;
      case 4:
        if (i + 1 < p.count && p.sub[i + 1]) {
          const int k = p.value[i + 1];
          // 4:0 removes the underline, 4:1 to 4:5 choose its kind, and an unknown kind still gives
          // a plain one.
          set_ul(k <= 5 ? k : 1);
          skip_sub();
        } else {
          set_ul(1);
        }
        break;
      case 5:
      case 6: s.attrs |= attr::Blink; skip_sub(); break;
      case 7: s.attrs |= attr::Inverse; skip_sub(); break;
      case 8: s.attrs |= attr::Hidden; skip_sub(); break;
      case 9: s.attrs |= attr::Strike; skip_sub(); break;
      case 21: set_ul(2); skip_sub(); break;
      case 22: s.attrs &= std::uint16_t(~(attr::Bold | attr::Dim)); skip_sub(); break;
      case 23: s.attrs &= std::uint16_t(~attr::Italic); skip_sub(); break;
      case 24: set_ul(0); skip_sub(); break;
      case 25: s.attrs &= std::uint16_t(~attr::Blink); skip_sub(); break;
      case 27: s.attrs &= std::uint16_t(~attr::Inverse); skip_sub(); break;
      case 28: s.attrs &= std::uint16_t(~attr::Hidden); skip_sub(); break;
      case 29: s.attrs &= std::uint16_t(~attr::Strike); skip_sub(); break;
      case 38: used = colour(i, s.fg); break;
      case 39: s.fg = {}; skip_sub(); break;
      case 48: used = colour(i, s.bg); break;
      case 49: s.bg = {}; skip_sub(); break;
      case 58: {
        Color c;
        used = colour(i, c);
        // An incomplete colour leaves the underline's colour as it was.
        if (!c.is_default()) s.ul = underline_id(c);
        break;
      }
      case 59: s.ul = 0; skip_sub(); break;
      default:
        // 31 is palette entry 1, and its bright form 91 is entry 9. Codes outside these four
        // ranges change nothing.
        if (v >= 30 && v <= 37) s.fg = Color::indexed(std::uint8_t(v - 30));
        else if (v >= 40 && v <= 47) s.bg = Color::indexed(std::uint8_t(v - 40));
        else if (v >= 90 && v <= 97) s.fg = Color::indexed(std::uint8_t(v - 90 + 8));
        else if (v >= 100 && v <= 107) s.bg = Color::indexed(std::uint8_t(v - 100 + 8));
        skip_sub();
        break;
    }
    i += std::max<std::size_t>(used, 1);
  }
}

void Terminal::window_op(const Params& p) {
  const int op = p.get(0);
  // The window's size is the listener's to know, so it gets a function that turns the size into
  // the reply.
  auto ask = [&](std::function<std::string(WindowSize)> f) {
    if (listener_) listener_->size_request(std::move(f));
  };
  switch (op) {
    case 14:
      ask([](WindowSize s) {
        return "\x1b[4;" + std::to_string(unsigned(s.rows) * s.cell_height) + ";" +
               std::to_string(unsigned(s.columns) * s.cell_width) + "t";
      });
      break;
    case 16:
      ask([](WindowSize s) {
        return "\x1b[6;" + std::to_string(s.cell_height) + ";" + std::to_string(s.cell_width) + "t";
      });
      break;
    case 18:
      ask([](WindowSize s) { return "\x1b[8;" + std::to_string(s.rows) + ";" + std::to_string(s.columns) + "t"; });
      break;
    case 19:
      ask([](WindowSize s) { return "\x1b[9;" + std::to_string(s.rows) + ";" + std::to_string(s.columns) + "t"; });
      break;
    case 22:
      // 0 means both titles and 2 the window's. A request for the icon title alone does nothing,
      // as no icon title is kept.
      if (p.get(1) == 0 || p.get(1) == 2) {
        // A full stack loses its oldest title, so a program that only ever pushes cannot make it
        // grow.
        if (title_stack_.size() >= kTitleStack) title_stack_.erase(title_stack_.begin());
        title_stack_.push_back(title_);
      }
      break;
    case 23:
      if ((p.get(1) == 0 || p.get(1) == 2) && !title_stack_.empty()) {
        title_ = std::move(title_stack_.back());
        title_stack_.pop_back();
        if (listener_) listener_->title(title_);
      }
      break;
    default: break;  // no report carries text of the program's choosing
  }
}

// --- OSC --------------------------------------------------------------------

void Terminal::set_title(std::string_view raw) {
  std::string t;
  for (char32_t c : decode(raw)) {
    // Control characters, C1 ones included, are left out of the title.
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) continue;
    std::string one;
    put_utf8(one, c);
    // The limit is in bytes, and the cut falls between characters, never inside one.
    if (t.size() + one.size() > kMaxTitle) break;
    t += one;
  }
  title_ = t;
  if (listener_) listener_->title(std::move(t));
}

// Every style in use: each cell of both screens and the history, and the
// cursor's and the saved cursors' styles.
template <class F>
void Terminal::for_each_style(F mark) const {
  // Ids not met on this walk are handed out again, so any new place that stores a style has to be
  // added here, or its links and colours would turn into others.
  for (const Grid* g : {&main_, &alt_}) {
    for (int i = 1; i <= static_cast<int>(g->history_size()); ++i)
      for (const auto& c : g->line(-i).cells) mark(c.style());
    for (int r = 0; r < g->rows(); ++r)
      for (const auto& c : g->row(r).cells) mark(c.style());
  }
  mark(cursor_.style);
  for (const Saved* s : {&saved_main_, &saved_alt_}) mark(s->cursor.style);
}

void Terminal::collect_links() {
  std::vector<bool> used(links_.size(), false);
  for_each_style([&](const Style& s) {
    if (s.link && s.link <= used.size()) used[s.link - 1] = true;
  });
  free_links_.clear();
  for (std::size_t i = 0; i < used.size(); ++i)
    if (!used[i]) {
      // An emptied slot has no id text, so set_link cannot match it by mistake before it is
      // reused.
      links_[i] = Hyperlink{};
      free_links_.push_back(static_cast<std::uint16_t>(i + 1));
    }
  // The next walk waits until the table is twice as large as what is in use now, and at least 64:
  // with 100 links alive it comes at 200. This keeps walks over a long history rare.
  links_at_collect_ = std::max<std::size_t>(64, (links_.size() - free_links_.size()) * 2);
}

Color Terminal::underline_colour(const Cell& c) const {
  if (c.ul == 0 || c.ul > ul_colours_.size()) return {};
  return ul_colours_[c.ul - 1];
}

// Underline colours are few in practice; ids no cell uses any more are
// taken back once all 65,535 are given out, and past that the underline
// takes the text's colour.
std::uint16_t Terminal::underline_id(Color c) {
  // One id per colour, however many cells use it.
  if (auto it = ul_ids_.find(c.v); it != ul_ids_.end()) return it->second;
  if (free_ul_.empty() && ul_colours_.size() >= 65535) {
    std::vector<bool> used(ul_colours_.size(), false);
    for_each_style([&](const Style& s) {
      if (s.ul && s.ul <= used.size()) used[s.ul - 1] = true;
    });
    for (std::size_t i = 0; i < used.size(); ++i)
      if (!used[i]) {
        // The colour must be forgotten along with its id, or asking for it later would find an id
        // that now stands for another colour.
        ul_ids_.erase(ul_colours_[i].v);
        free_ul_.push_back(static_cast<std::uint16_t>(i + 1));
      }
    if (free_ul_.empty()) return 0;
  }
  std::uint16_t id;
  if (!free_ul_.empty()) {
    id = free_ul_.back();
    free_ul_.pop_back();
    ul_colours_[id - 1] = c;
  } else {
    ul_colours_.push_back(c);
    id = static_cast<std::uint16_t>(ul_colours_.size());
  }
  ul_ids_.emplace(c.v, id);
  return id;
}

void Terminal::set_link(std::string_view params, std::string_view uri) {
  // An empty address ends the current link; one that is too long leaves the text that follows
  // without a link.
  if (uri.empty() || uri.size() > kMaxUri) {
    cursor_.style.link = 0;
    return;
  }
  std::string id;
  // Key and value pairs separated by colons; only id is used, and the last one given counts.
  // Stepping past the final pair puts the position beyond the size, which ends the loop.
  for (std::size_t at = 0; at <= params.size();) {
    auto end = params.find(':', at);
    if (end == params.npos) end = params.size();
    auto kv = params.substr(at, end - at);
    if (kv.starts_with("id=")) id = std::string(kv.substr(3));
    at = end + 1;
  }
  // Pieces with the same id and address share a slot and so count as one link, even on separate
  // rows. Without an id, each opening takes a slot of its own.
  if (!id.empty()) {
    for (std::size_t i = 0; i < links_.size(); ++i)
      if (links_[i].id == id && links_[i].uri == uri) {
        cursor_.style.link = static_cast<std::uint16_t>(i + 1);
        return;
      }
  }
  // The walk runs before a slot is picked and while the cursor still holds its old link, which
  // therefore counts as used.
  if (free_links_.empty() && links_.size() >= links_at_collect_) collect_links();
  std::uint16_t slot;
  if (!free_links_.empty()) {
    slot = free_links_.back();
    free_links_.pop_back();
  } else if (links_.size() < 65535) {
    links_.emplace_back();
    slot = static_cast<std::uint16_t>(links_.size());
  } else {
    cursor_.style.link = 0;
    return;
  }
  links_[slot - 1] = Hyperlink{std::move(id), std::string(uri)};
  cursor_.style.link = slot;
}

void Terminal::osc_dispatch(std::string_view data) {
  const auto semi = data.find(';');
  const std::string_view num = data.substr(0, semi);
  const std::string_view rest = semi == data.npos ? std::string_view{} : data.substr(semi + 1);
  int code = 0;
  // At most four digits, so the number cannot overflow; longer or non-numeric codes are ignored.
  if (num.empty() || num.size() > 4) return;
  for (char c : num) {
    if (c < '0' || c > '9') return;
    code = code * 10 + (c - '0');
  }
  // A reply ends the same way the request did, with BEL or with ST.
  const std::string end = osc_bel_ ? "\x07" : "\x1b\\";
  auto query = [&](int index, std::string prefix) {
    if (!listener_) return;
    // The function owns copies of its texts, so it may be called after this method has returned.
    listener_->colour_request(index, [prefix = std::move(prefix), end](Rgb c) { return "\x1b]" + prefix + rgb_spec(c) + end; });
  };
  switch (code) {
    case 0:
    case 2: set_title(rest); return;
    case 4: {
      // Pairs of index and colour; "?" asks.
      std::string_view s = rest;
      while (!s.empty()) {
        auto a = s.find(';');
        if (a == s.npos) return;
        auto idx_text = s.substr(0, a);
        s.remove_prefix(a + 1);
        auto b = s.find(';');
        auto spec = s.substr(0, b);
        s = b == s.npos ? std::string_view{} : s.substr(b + 1);
        int idx = 0;
        if (idx_text.empty() || idx_text.size() > 3) return;
        for (char c : idx_text) {
          if (c < '0' || c > '9') return;
          idx = idx * 10 + (c - '0');
        }
        // Skips this pair only; the ones after it are still read. A colour that cannot be parsed
        // is passed over in the same way.
        if (idx > 255) continue;
        if (spec == "?") query(idx, "4;" + std::to_string(idx) + ";");
        else if (auto c = parse_colour(spec)) overrides_[static_cast<std::size_t>(idx)] = c;
      }
      return;
    }
    case 10:
    case 11:
    case 12: {
      // One or more colours from the given one on (10;fg;bg).
      std::string_view s = rest;
      int which = code;
      while (which <= 12) {
        auto b = s.find(';');
        auto spec = s.substr(0, b);
        // 10, 11 and 12 land at 256, 257 and 258, right after the palette. In "10;?;#000000" the
        // first colour is asked for and the second sets entry 257.
        const int index = 256 + (which - 10);
        if (spec == "?") query(index, std::to_string(which) + ";");
        else if (auto c = parse_colour(spec)) overrides_[static_cast<std::size_t>(index)] = c;
        if (b == s.npos) break;
        s.remove_prefix(b + 1);
        ++which;
      }
      return;
    }
    case 104: {
      // Without a list the whole palette goes back, but not the three colours behind it, which 110
      // to 112 reset.
      if (rest.empty()) {
        for (int i = 0; i < 256; ++i) overrides_[static_cast<std::size_t>(i)].reset();
        return;
      }
      std::string_view s = rest;
      while (!s.empty()) {
        auto b = s.find(';');
        auto t = s.substr(0, b);
        int idx = 0;
        bool ok = !t.empty() && t.size() <= 3;
        for (char c : t) ok = ok && c >= '0' && c <= '9', idx = idx * 10 + (c - '0');
        if (ok && idx < 256) overrides_[static_cast<std::size_t>(idx)].reset();
        if (b == s.npos) break;
        s.remove_prefix(b + 1);
      }
      return;
    }
    case 110: overrides_[256].reset(); return;
    case 111: overrides_[257].reset(); return;
    case 112: overrides_[258].reset(); return;
    case 8: {
      auto b = rest.find(';');
      if (b == rest.npos) return;
      set_link(rest.substr(0, b), rest.substr(b + 1));
      return;
    }
    case 52: {
      auto b = rest.find(';');
      if (b == rest.npos) return;
      const auto kinds = rest.substr(0, b);
      const auto payload = rest.substr(b + 1);
      // Only the first letter of the list is used, and an empty list means the clipboard.
      const char kind = kinds.empty() ? 'c' : kinds[0];
      if (!listener_) return;
      if (payload == "?") {
        listener_->clipboard_load(kind);
        return;
      }
      // Text that is not valid base64 never reaches the listener.
      if (auto text = base64_decode(payload)) listener_->clipboard_store(kind, std::move(*text));
      return;
    }
    default: return;
  }
}

// --- DCS --------------------------------------------------------------------

void Terminal::dcs_hook(const Params&, const Intermediates& in, char final) {
  // Notes whether this is a settings query; the answer can go out only once the string has ended,
  // in dcs_unhook.
  dcs_rqss_ = in.marker == 0 && in.view() == "$" && final == 'q';
}

// The content of a device control string is dropped, which is enough because the one reply given
// does not depend on it.
void Terminal::dcs_put(std::string_view) {}

void Terminal::dcs_unhook() {
  // DECRQSS is always answered "invalid": a setting's text is never echoed.
  if (dcs_rqss_) reply("\x1bP0$r\x1b\\");
  dcs_rqss_ = false;
}

}  // namespace term

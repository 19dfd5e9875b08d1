/*
 * Holds what a terminal session's task and its views share, and turns the terminal's events into
 * replies, flags and wake-ups. Output parsed inside with_terminal calls back into the listener
 * methods while the terminal lock is held. Queries are answered by sending bytes to the task's
 * input; titles, clipboard text and bells are stored first and then announced through
 * mark_changed. The field mutexes are released before a callback runs or the terminal lock is
 * taken, which keeps those nested calls from deadlocking. The theme is one value for the whole
 * process, and pane_snapshot builds a separate terminal from recorded text.
 */
#include "desktop/core/session.hpp"

#include <algorithm>

#include "desktop/core/log.hpp"

namespace varlith::core {

// --- theme ------------------------------------------------------------------

namespace {

// Guards the value behind theme_store(). That function hands out a bare reference, so callers hold
// this lock while they use it and copy the colours out.
std::shared_mutex theme_m;
TerminalColours& theme_store() {
  // A dark default until the settings apply theirs.
  static TerminalColours t{
      {{{0x00, 0x00, 0x00}, {0xcd, 0x31, 0x31}, {0x0d, 0xbc, 0x79}, {0xe5, 0xe5, 0x10},
        {0x24, 0x72, 0xc8}, {0xbc, 0x3f, 0xbc}, {0x11, 0xa8, 0xcd}, {0xe5, 0xe5, 0xe5},
        {0x66, 0x66, 0x66}, {0xf1, 0x4c, 0x4c}, {0x23, 0xd1, 0x8b}, {0xf5, 0xf5, 0x43},
        {0x3b, 0x8e, 0xea}, {0xd6, 0x70, 0xd6}, {0x29, 0xb8, 0xdb}, {0xff, 0xff, 0xff}}},
      {0xd4, 0xd4, 0xd4},
      {0x1e, 0x1e, 0x1e},
      {0xd4, 0xd4, 0xd4}};
  return t;
}

std::uint16_t clamp_cols(std::uint16_t c) { return std::clamp<std::uint16_t>(c, 2, 4096); }
std::uint16_t clamp_rows(std::uint16_t r) { return std::clamp<std::uint16_t>(r, 1, 2048); }

}  // namespace

TerminalColours terminal_theme_colours() {
  std::shared_lock l(theme_m);
  return theme_store();
}

void set_terminal_theme_colours(const TerminalColours& c) {
  std::unique_lock l(theme_m);
  theme_store() = c;
}

// Indices 16 to 231 are a 6x6x6 cube and 232 to 255 a grey ramp. For 196, i is 180, so the
// components are 5, 0, 0 and the colour is 255, 0, 0; 244 gives 8 + 10 * 12 = 128 for each part.
// An index outside the known ranges, a negative one included, falls through to the foreground, as
// 256 does.
term::Rgb colour_of_index(const TerminalColours& theme, int index) {
  if (index >= 0 && index < 16) return theme.ansi[static_cast<std::size_t>(index)];
  if (index >= 16 && index <= 231) {
    const int i = index - 16;
    // The cube's steps are uneven: 0 stays 0, then 1 to 5 give 95, 135, 175, 215 and 255.
    auto comp = [](int c) { return static_cast<std::uint8_t>(c == 0 ? 0 : 55 + 40 * c); };
    return {comp(i / 36), comp((i / 6) % 6), comp(i % 6)};
  }
  if (index >= 232 && index <= 255) {
    const auto g = static_cast<std::uint8_t>(8 + 10 * (index - 232));
    return {g, g, g};
  }
  if (index == 257) return theme.background;
  if (index == 258) return theme.cursor;
  return theme.foreground;
}

// --- the record -------------------------------------------------------------

SessionShared::SessionShared(std::function<void()> notify, const InputSender& input, GridSize size,
                             term::Options options)
    : notify_(std::move(notify)),
      input_(input.weak()),
      status_(session_status::Connecting{}),
      size_{clamp_cols(size.columns), clamp_rows(size.rows), size.cell_width, size.cell_height},
      terminal_(size_.columns, size_.rows, std::move(options), this) {
  terminal_.set_cell_size(size_.cell_width, size_.cell_height);
}

SessionStatus SessionShared::session_status() const {
  std::lock_guard l(status_m_);
  return status_;
}

std::string SessionShared::session_title() const {
  std::lock_guard l(title_m_);
  return title_;
}

void SessionShared::set_session_status(SessionStatus s) {
  {
    std::lock_guard l(status_m_);
    // Compares the variant's kind and its fields, so Reconnecting with a new attempt number is a
    // change, while the same status again wakes nobody.
    if (s == status_) return;
    status_ = std::move(s);
  }
  // Runs after the status lock is released, because the callback may read session_status(), which
  // takes the same mutex. Unlike mark_changed, this notifies on each change even if a redraw is
  // already due.
  needs_redraw_.store(true);
  if (notify_) notify_();
}

void SessionShared::resize_session_grid(std::uint16_t columns, std::uint16_t rows, std::uint16_t cell_width,
                                        std::uint16_t cell_height) {
  // Below 2 columns the grid cannot hold a wide character; the upper bounds
  // keep a hostile or broken size from allocating without end.
  columns = clamp_cols(columns);
  rows = clamp_rows(rows);
  {
    // This lock must end before the terminal lock is taken below. A size query arrives with the
    // terminal locked and then takes size_m_ through size(), so holding both here in the opposite
    // order could deadlock.
    std::lock_guard l(size_m_);
    const GridSize next{columns, rows, cell_width, cell_height};
    if (next == size_) return;
    const bool grid_same = size_.columns == columns && size_.rows == rows;
    size_ = next;
    // The size reports read the cell size from here, so the grid is left alone.
    if (grid_same) return;
  }
  log_line(Level::Debug, kSessionTarget,
           "grid " + std::to_string(columns) + "x" + std::to_string(rows) + " (cell " + std::to_string(cell_width) +
               "x" + std::to_string(cell_height) + ")");
  {
    std::lock_guard t(term_lock_);
    terminal_.resize(columns, rows);
    terminal_.set_cell_size(cell_width, cell_height);
  }
  // Sent after the terminal has its new grid, and with the clamped numbers: a request for 1x0
  // reaches the task as 2x1.
  input_.send(session_input::SetSize{columns, rows});
}

void SessionShared::apply_terminal_options(std::size_t scrollback, term::CursorShape shape) {
  term::Options o;
  o.scrollback = scrollback;
  o.cursor_shape = shape;
  o.cursor_blinking = false;
  // 19 bytes: the box-drawing bar is three of them.
  o.word_stops = U",\u2502`|:\"' ()[]{}<>\t";
  // No kitty keyboard protocol and no clipboard reads: neither exists in
  // this terminal, so there is nothing further to switch off.
  {
    std::lock_guard t(term_lock_);
    terminal_.set_options(o);
  }
  needs_redraw_.store(true);
}

GridSize SessionShared::size() const {
  std::lock_guard l(size_m_);
  return size_;
}

std::optional<std::string> SessionShared::exit_message() const {
  std::lock_guard l(exit_m_);
  return exit_message_;
}

std::optional<std::string> SessionShared::take_clipboard() {
  std::lock_guard l(clip_m_);
  auto v = std::move(clipboard_);
  // Moving from an optional leaves it engaged, so without the reset the next call would return a
  // hollow string instead of nothing.
  clipboard_.reset();
  return v;
}

void SessionShared::on_exit_signal(std::function<void()> f) {
  std::lock_guard l(exit_m_);
  exit_signal_ = std::move(f);
}

void SessionShared::clear_exit_message() {
  std::lock_guard l(exit_m_);
  exit_message_.reset();
}

void SessionShared::mark_changed() {
  if (!needs_redraw_.exchange(true) && notify_) notify_();
}

// The text is stored before the mark, so a view woken by it reads the new title.
void SessionShared::title(std::string text) {
  {
    std::lock_guard l(title_m_);
    title_ = std::move(text);
  }
  mark_changed();
}

void SessionShared::reset_title() {
  {
    std::lock_guard l(title_m_);
    title_.clear();
  }
  mark_changed();
}

// A later store replaces text that nobody has taken yet. The kind of clipboard is not kept.
void SessionShared::clipboard_store(char, std::string text) {
  {
    std::lock_guard l(clip_m_);
    clipboard_ = std::move(text);
  }
  mark_changed();
}

// A program's request to read the clipboard gets no reply.
void SessionShared::clipboard_load(char) {}

// The caller supplies the reply's format; only the colour is chosen here. The theme is read at
// each query, so a change of theme shows in the next answer.
void SessionShared::colour_request(int index, std::function<std::string(term::Rgb)> format) {
  // From the theme, not from the program's own overrides.
  input_.send(session_input::Bytes{format(colour_of_index(terminal_theme_colours(), index))});
}

void SessionShared::pty_write(std::string bytes) {
  input_.send(session_input::Bytes{std::move(bytes)});
}

void SessionShared::size_request(std::function<std::string(term::WindowSize)> format) {
  // Reads the stored size and not the terminal, whose lock the caller already holds while it
  // parses the query.
  const GridSize s = size();
  input_.send(session_input::Bytes{format({s.columns, s.rows, s.cell_width, s.cell_height})});
}

void SessionShared::bell() {
  bell_.store(true);
  mark_changed();
}

void write_session(const TerminalSession& s, std::string bytes) {
  if (bytes.empty()) return;
  s.input.send(session_input::Bytes{std::move(bytes)});
}

std::string shell_exit_message(int wait_status) {
  // The low seven bits are zero only after a normal exit; otherwise they carry a signal, whatever
  // the next byte holds. Status 512 is 2 << 8 and gives "the shell exited (2)", while 9 gives "the
  // shell was stopped".
  if ((wait_status & 0x7f) != 0) return "the shell was stopped";
  const int code = (wait_status >> 8) & 0xff;
  if (code == 0) return "the shell exited";
  return "the shell exited (" + std::to_string(code) + ")";
}

// Only records the message. The task is woken by loop_exit, and no redraw is marked here.
void SessionShared::child_exit(int wait_status) {
  std::lock_guard l(exit_m_);
  exit_message_ = shell_exit_message(wait_status);
}

void SessionShared::loop_exit() {
  std::function<void()> f;
  {
    std::lock_guard l(exit_m_);
    // Copied so that the call happens without exit_m_, which lets the callback use exit_message()
    // or clear_exit_message().
    f = exit_signal_;
  }
  if (f) f();
}

std::unique_ptr<term::Terminal> pane_snapshot(const mux::PaneHistory& h, std::size_t scrollback_lines) {
  const int cols = std::clamp<int>(h.width, 2, 4096), rows = std::clamp<int>(h.height, 1, 2048);
  std::string_view text = h.text;
  // The record's own count is the agent's word; the text is what there is.
  const std::uint64_t text_lines = std::uint64_t(std::count(text.begin(), text.end(), '\n')) + 1;
  // Keeps at least the recorded history plus one screen, even if the caller asks for less. The
  // result is then capped by the lines in the text and by 10000 plus the rows. With 2 history
  // lines, a height of 3 and five line breaks, wanted is 5 and text_lines is 6, so 5 is used.
  const std::uint64_t wanted =
      std::max<std::uint64_t>(scrollback_lines, std::min<std::uint64_t>(h.historySize, text_lines) + h.height);
  term::Options o;
  o.scrollback = static_cast<std::size_t>(std::min({wanted, text_lines, std::uint64_t(10000) + std::uint64_t(rows)}));
  auto t = std::make_unique<term::Terminal>(cols, rows, o);
  // capture-pane ends its text with a line break; fed, it would scroll the
  // top line into history and leave the bottom blank.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::string fed;
  fed.reserve(text.size() + text.size() / 32);
  for (char c : text) {
    // A line feed alone moves down without going back to the first column, so each line would
    // start where the last one ended.
    if (c == '\n') fed += "\r\n";
    else fed.push_back(c);
  }
  t->feed(fed);
  return t;
}

}  // namespace varlith::core

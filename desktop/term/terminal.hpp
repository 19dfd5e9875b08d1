#pragma once
// The terminal: what the sequences a program writes do to the grid, the
// modes they set and the replies they ask for. Replies and requests leave
// only through the listener.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/term/cell.hpp"
#include "desktop/term/grid.hpp"
#include "desktop/term/parser.hpp"

namespace term {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct WindowSize {
  std::uint16_t columns = 0, rows = 0, cell_width = 0, cell_height = 0;
};

// "rgb:rrrr/gggg/bbbb", each byte written twice in lower case.
std::string rgb_spec(Rgb c);

// What the program asks of the world. Every method may be called on the
// thread that feeds the terminal.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void title(std::string text) { (void)text; }
  virtual void reset_title() {}
  virtual void clipboard_store(char kind, std::string text) { (void)kind, (void)text; }
  virtual void clipboard_load(char kind) { (void)kind; }
  virtual void colour_request(int index, std::function<std::string(Rgb)> format) { (void)index, (void)format; }
  virtual void pty_write(std::string bytes) { (void)bytes; }
  virtual void size_request(std::function<std::string(WindowSize)> format) { (void)format; }
  virtual void bell() {}
  virtual void mouse_cursor_dirty() {}
  virtual void cursor_blinking_change() {}
  virtual void wakeup() {}
  virtual void child_exit(int wait_status) { (void)wait_status; }
  virtual void loop_exit() {}
};

enum class CursorShape : std::uint8_t { Block, Underline, Beam };

struct Options {
  std::size_t scrollback = 10000;
  CursorShape cursor_shape = CursorShape::Block;
  bool cursor_blinking = false;
  // Word selection stops at these characters.
  std::u32string word_stops = U",\u2502`|:\"' ()[]{}<>\t";
};

enum class MouseMode : std::uint16_t { None = 0, Click = 1000, Drag = 1002, Motion = 1003 };
enum class MouseEncoding : std::uint16_t { X10 = 0, Utf8 = 1005, Sgr = 1006, Urxvt = 1015 };

struct Modes {
  bool insert = false;          // IRM
  bool newline = false;         // LNM: a line feed returns the carriage too
  bool reverse_screen = false;  // DECSCNM: the default colours swap
  bool cursor_keys = false;     // DECCKM
  bool origin = false;          // DECOM
  bool autowrap = true;         // DECAWM
  bool cursor_blink = false;    // 12
  bool cursor_visible = true;   // DECTCEM
  bool app_keypad = false;      // DECKPAM / 66
  MouseMode mouse = MouseMode::None;
  bool focus_events = false;    // 1004
  MouseEncoding mouse_encoding = MouseEncoding::X10;
  bool alternate_scroll = false;  // 1007
  bool bracketed_paste = false;   // 2004
  bool sync = false;              // 2026
};

struct Hyperlink {
  std::string id, uri;
};

// A point of a selection: a line (history lines −1 upward) and a column,
// and which half of the cell the pointer was on.
struct Point {
  int line = 0, col = 0;
  bool right = false;
  auto operator<=>(const Point&) const = default;
};

enum class SelectionKind : std::uint8_t { Simple, Word, Line, Block };

struct Selection {
  SelectionKind kind = SelectionKind::Simple;
  Point start, end;  // as given, not ordered
};

class Terminal : public Handler {
 public:
  Terminal(int cols, int rows, Options options = {}, Listener* listener = nullptr);

  void set_listener(Listener* l) { listener_ = l; }
  // Bytes from the program. Returns how many were read (fewer when a
  // synchronized update begins and pause_on_sync is set).
  std::size_t feed(std::string_view bytes);
  void set_pause_on_sync(bool on) { pause_on_sync_ = on; }
  // Drops a sequence left half read (its stream ended mid-way).
  void abort_sequence() {
    parser_.reset();
    dcs_rqss_ = false;
  }

  int cols() const { return cols_; }
  int rows() const { return rows_; }
  void resize(int cols, int rows);
  void set_options(const Options& o);
  const Options& options() const { return options_; }
  // Cell size in pixels, for the size reports.
  void set_cell_size(std::uint16_t w, std::uint16_t h) { cell_w_ = w, cell_h_ = h; }

  const Grid& grid() const { return alt_active_ ? alt_ : main_; }
  Grid& grid() { return alt_active_ ? alt_ : main_; }
  bool alt_screen() const { return alt_active_; }
  const CursorPos& cursor() const { return cursor_.pos; }
  const Modes& modes() const { return modes_; }
  CursorShape cursor_shape() const { return shape_; }
  bool cursor_blinking() const { return blinking_; }
  const std::string& title() const { return title_; }

  // The text of a cell: its character and any joined ones, as UTF-8 ("" for
  // a spacer).
  std::string cell_text(const Cell& c) const;
  void append_cell_text(std::string& out, const Cell& c) const;
  const Hyperlink* hyperlink(std::uint16_t id) const;
  // A cell's underline colour (SGR 58); the default means the text's colour.
  Color underline_colour(const Cell& c) const;
  // Colour overrides set by OSC 4/10/11/12, for painting (256: fg, 257: bg,
  // 258: cursor).
  std::optional<Rgb> colour_override(int index) const;

  // Selection.
  const std::optional<Selection>& selection() const { return selection_; }
  void set_selection(std::optional<Selection> s) { selection_ = std::move(s); }
  bool selected(int line, int col) const;
  std::string selection_text() const;

  // Handler.
  void print(char32_t c) override;
  void print_ascii(std::string_view run) override;
  void execute(std::uint8_t c) override;
  void esc_dispatch(const Intermediates& in, char final) override;
  void csi_dispatch(const Params& p, const Intermediates& in, char final) override;
  void osc_dispatch(std::string_view data) override;
  void osc_end_kind(bool bel) override { osc_bel_ = bel; }
  void dcs_hook(const Params& p, const Intermediates& in, char final) override;
  void dcs_put(std::string_view data) override;
  void dcs_unhook() override;
  bool paused() const override { return pause_on_sync_ && sync_began_; }
  // Cleared by the processor once it has seen the pause.
  bool take_sync_began() {
    bool b = sync_began_;
    sync_began_ = false;
    return b;
  }

 private:
  struct Charsets {
    std::array<bool, 4> dec{};  // G0..G3 hold DEC line drawing
    int gl = 0;
  };
  struct Cursor {
    CursorPos pos;
    Style style;
    Charsets charsets;
  };
  struct Saved {
    Cursor cursor;
    bool origin = false;
  };

  void reply(std::string s);
  void put_char(char32_t c, int width);
  void attach_zero_width(char32_t c);
  void linefeed();
  void reverse_index();
  void carriage_return() { cursor_.pos.col = 0, cursor_.pos.pending_wrap = false; }
  void move_to(int row, int col);  // absolute screen row
  int row_cols(int row) const;
  void hold_to_row();
  void move_to_origin(int row, int col);
  void scroll_up(int n);
  void scroll_down(int n);
  void erase_display(int mode, bool selective);
  void erase_line(int mode, bool selective);
  int keep_screen_in_history();
  void insert_chars(int n);
  void delete_chars(int n);
  void erase_chars(int n);
  void insert_lines(int n);
  void delete_lines(int n);
  void tab_forward(int n);
  void tab_back(int n);
  void set_mode(const Params& p, bool priv, bool on);
  int mode_state(int mode, bool priv) const;
  void sgr(const Params& p);
  void window_op(const Params& p);
  void save_cursor();
  void restore_cursor();
  void switch_screen(bool alt, bool clear_alt);
  void full_reset();
  void soft_reset();
  void set_title(std::string_view raw);
  void set_link(std::string_view params, std::string_view uri);
  template <class F>
  void for_each_style(F mark) const;
  void collect_links();
  std::uint16_t underline_id(Color c);
  void lines_left_history(std::size_t n);
  void touch(int row, int col);
  std::uint16_t intern_extra(std::u32string s);
  Color bg() const { return cursor_.style.bg; }

  int cols_, rows_;
  Options options_;
  Listener* listener_;
  Parser parser_;
  Grid main_, alt_;
  bool alt_active_ = false;
  Cursor cursor_;
  Saved saved_main_, saved_alt_;
  int top_ = 0, bottom_;
  std::vector<bool> tabs_;
  Modes modes_;
  CursorShape shape_;
  bool blinking_;
  std::uint16_t cell_w_ = 8, cell_h_ = 16;
  std::string title_;
  std::vector<std::string> title_stack_;
  std::array<std::optional<Rgb>, 259> overrides_{};
  std::vector<Hyperlink> links_;  // id − 1
  std::vector<std::uint16_t> free_links_;
  std::size_t links_at_collect_ = 64;
  std::vector<std::u32string> extras_;
  std::vector<Color> ul_colours_;  // id − 1
  std::unordered_map<std::uint32_t, std::uint16_t> ul_ids_;
  std::vector<std::uint16_t> free_ul_;
  char32_t last_char_ = 0;
  // A zero-width joiner is held until the next character it joins (print).
  bool zwj_pending_ = false;
  bool osc_bel_ = false;
  bool pause_on_sync_ = false;
  bool sync_began_ = false;
  std::string dcs_kind_;
  bool dcs_rqss_ = false;
  std::optional<Selection> selection_;
};

}  // namespace term

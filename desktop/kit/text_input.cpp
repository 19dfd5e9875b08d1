#include "desktop/kit/text_input.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "desktop/kit/input.hpp"
#include "desktop/ui/core/utf16.hpp"

UI_UNIT_ACTION(input, Left)
UI_UNIT_ACTION(input, Right)
UI_UNIT_ACTION(input, Home)
UI_UNIT_ACTION(input, End)
UI_UNIT_ACTION(input, WordLeft)
UI_UNIT_ACTION(input, WordRight)
UI_UNIT_ACTION(input, SelectLeft)
UI_UNIT_ACTION(input, SelectRight)
UI_UNIT_ACTION(input, SelectUp)
UI_UNIT_ACTION(input, SelectDown)
UI_UNIT_ACTION(input, SelectHome)
UI_UNIT_ACTION(input, SelectEnd)
UI_UNIT_ACTION(input, SelectWordLeft)
UI_UNIT_ACTION(input, SelectWordRight)
UI_UNIT_ACTION(input, Backspace)
UI_UNIT_ACTION(input, Delete)
UI_UNIT_ACTION(input, BackspaceWord)
UI_UNIT_ACTION(input, DeleteWord)
UI_UNIT_ACTION(input, SelectAll)
UI_UNIT_ACTION(input, Copy)
UI_UNIT_ACTION(input, Cut)
UI_UNIT_ACTION(input, Paste)
UI_UNIT_ACTION(input, Undo)
UI_UNIT_ACTION(input, Redo)
UI_UNIT_ACTION(input, Tab)

UI_REGISTER_UNIT_ACTION(input, Left);
UI_REGISTER_UNIT_ACTION(input, Right);
UI_REGISTER_UNIT_ACTION(input, Up);
UI_REGISTER_UNIT_ACTION(input, Down);
UI_REGISTER_UNIT_ACTION(input, Home);
UI_REGISTER_UNIT_ACTION(input, End);
UI_REGISTER_UNIT_ACTION(input, WordLeft);
UI_REGISTER_UNIT_ACTION(input, WordRight);
UI_REGISTER_UNIT_ACTION(input, SelectLeft);
UI_REGISTER_UNIT_ACTION(input, SelectRight);
UI_REGISTER_UNIT_ACTION(input, SelectUp);
UI_REGISTER_UNIT_ACTION(input, SelectDown);
UI_REGISTER_UNIT_ACTION(input, SelectHome);
UI_REGISTER_UNIT_ACTION(input, SelectEnd);
UI_REGISTER_UNIT_ACTION(input, SelectWordLeft);
UI_REGISTER_UNIT_ACTION(input, SelectWordRight);
UI_REGISTER_UNIT_ACTION(input, Backspace);
UI_REGISTER_UNIT_ACTION(input, Delete);
UI_REGISTER_UNIT_ACTION(input, BackspaceWord);
UI_REGISTER_UNIT_ACTION(input, DeleteWord);
UI_REGISTER_UNIT_ACTION(input, SelectAll);
UI_REGISTER_UNIT_ACTION(input, Copy);
UI_REGISTER_UNIT_ACTION(input, Cut);
UI_REGISTER_UNIT_ACTION(input, Paste);
UI_REGISTER_UNIT_ACTION(input, Undo);
UI_REGISTER_UNIT_ACTION(input, Redo);
UI_REGISTER_UNIT_ACTION(input, Tab);
UI_REGISTER_UNIT_ACTION(input, Escape);

namespace kit {

using namespace ui;
namespace ev = input_event;

std::string clean_input_text(std::string_view in, bool multi_line) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c == '\r') {
      if (i + 1 < in.size() && in[i + 1] == '\n') i++;
      c = '\n';
    }
    if (c == '\n' || c == '\t') {
      out += multi_line ? char(c) : ' ';
      continue;
    }
    if (c < 0x20 || c == 0x7f) continue;
    // C1 controls are U+0080..U+009F: C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(in[i + 1]) <= 0x9f) {
      i++;
      continue;
    }
    out += char(c);
  }
  return out;
}

std::vector<KeyBindingSpec> text_input_bindings() {
  std::vector<KeyBindingSpec> out;
  auto add = [&](std::string_view key, ActionBox a) { out.push_back({key, std::move(a), "Input"}); };
  add("enter", input_enter(false));
  add("escape", input::Escape::boxed());
  add("tab", input::Tab::boxed());
  add("left", input::Left::boxed());
  add("right", input::Right::boxed());
  add("up", input::Up::boxed());
  add("down", input::Down::boxed());
  add("home", input::Home::boxed());
  add("end", input::End::boxed());
  add("ctrl-left", input::WordLeft::boxed());
  add("ctrl-right", input::WordRight::boxed());
  add("shift-left", input::SelectLeft::boxed());
  add("shift-right", input::SelectRight::boxed());
  add("shift-up", input::SelectUp::boxed());
  add("shift-down", input::SelectDown::boxed());
  add("shift-home", input::SelectHome::boxed());
  add("shift-end", input::SelectEnd::boxed());
  add("ctrl-shift-left", input::SelectWordLeft::boxed());
  add("ctrl-shift-right", input::SelectWordRight::boxed());
  add("backspace", input::Backspace::boxed());
  add("shift-backspace", input::Backspace::boxed());
  add("delete", input::Delete::boxed());
  add("ctrl-backspace", input::BackspaceWord::boxed());
  add("ctrl-delete", input::DeleteWord::boxed());
  add("ctrl-a", input::SelectAll::boxed());
  add("ctrl-c", input::Copy::boxed());
  add("ctrl-x", input::Cut::boxed());
  add("ctrl-v", input::Paste::boxed());
  add("ctrl-z", input::Undo::boxed());
  add("ctrl-shift-z", input::Redo::boxed());
  return out;
}

struct TextInput::Data {
  App* app;
  TextInputOptions o;
  // The text, shared with the Change events that carry it until they are
  // handed on: a key typed into megabytes gives its listeners no copy of
  // them, and an edit copies the text only while such an event holds it.
  std::shared_ptr<std::string> held = std::make_shared<std::string>();
  const std::string& text() const { return *held; }
  // Counts the edits; the last one's place and sizes go with its Change.
  std::uint64_t revision = 0;
  size_t edit_at = 0, edit_removed = 0, edit_inserted = 0;

  // Offsets in UTF-16 units, as the input method asks in, counted from the
  // last place counted to rather than from the text's start: the questions
  // after each key cost what lies between, not the text before the caret.
  // The answers are ui::byte_to_utf16's and ui::utf16_to_byte's, for text
  // that is not UTF-8 too.
  struct Utf16Cursor {
    Utf16Place at;  // of the text

    // Whether every count from the start passes byte y of s, whatever
    // precedes it: no character read in the three bytes before y reaches
    // past it.
    static bool passed(std::string_view s, size_t y) {
      static constexpr unsigned char below[] = {0x80, 0xe0, 0xf0};
      for (size_t k = 1; k <= 3 && k <= y; k++)
        if (static_cast<unsigned char>(s[y - k]) >= below[k - 1]) return false;
      return true;
    }
    // A place at or before x with its count, from one known: that one, one
    // close before x counted back from it, or the start. `same` is how far
    // s agrees with the text the known place was counted in.
    static Utf16Place before(std::string_view s, Utf16Place known, size_t x, size_t same) {
      if (known.byte > same) return {};
      if (known.byte <= x) return known;
      for (size_t y = x;; y--) {
        if (passed(s, y)) {
          if (y < known.byte - y) return {};  // nearer the start
          return {y, known.units - utf16_count(s, {y, 0}, known.byte).units};
        }
        if (y == 0 || x - y >= 64) return {};
      }
    }
    size_t units_at(std::string_view s, size_t byte, size_t same) {
      byte = std::min(byte, s.size());
      Utf16Place p = utf16_count(s, before(s, at, byte, same), byte);
      if (p.byte == byte && p.byte <= same) at = p;
      return p.units;
    }
    // The byte where `units` end, and the units counted to it (those of
    // the whole text past its end).
    std::pair<size_t, size_t> byte_at(std::string_view s, size_t units, size_t same) {
      // Each unit takes a byte or more: the place is at least as many bytes
      // before one counted past it as the units it is short of that one's.
      Utf16Place p = before(s, at, at.byte, same);
      while (p.units > units) p = before(s, p, p.byte - (p.units - units), same);
      p = utf16_seek(s, p, units);
      if (p.byte <= std::min(same, s.size())) at = p;
      return {std::min(p.byte, s.size()), p.units};
    }
    // Before bytes of the text from `from` on change.
    void edited(std::string_view s, size_t from) { at = before(s, at, from, s.size()); }
  };
  Utf16Cursor u16;
  std::vector<size_t> starts{0};  // where each line of text starts
  size_t anchor = 0, caret = 0;
  std::string marked;
  size_t marked_caret = 0;
  struct Edit {
    size_t at;
    std::string removed, inserted;
    size_t anchor, caret;  // before it
    bool typing;
  };
  std::vector<Edit> undo, redo;

  // The view: the first line and wrapped row shown, the horizontal offset of
  // one line, and whether the next layout brings the caret into view.
  size_t top_line = 0;
  size_t top_row = 0;
  float x_off = 0;
  bool reveal = true;
  std::optional<float> goal_x;

  // The last layout, in the shown text (the composition in place of the
  // selection).
  struct Row {
    size_t start, end;
    float y;
    std::shared_ptr<const ShapedLine> line;
    // A piece of a one-line input's line: where it starts in the line, and
    // whether the line goes on in the next row.
    float x = 0;
    bool continues = false;
  };
  std::vector<Row> rows;
  Rect bounds;
  float width = 0, line_h = 16, size = 13;
  int rows_shown = 1;
  std::string family = "Geist";
  bool focused = false;

  // The shown text while composing. It is brought up to date from what it
  // was for the last composition (that one's composing string put back,
  // the edits of the text since made again in it) rather than built again
  // from the text, so a composing key costs what a typed key does.
  std::string composed;
  struct Mirror {
    bool valid = false;
    // composed is the text with its bytes `removed` at `at` replaced by
    // `marked` bytes, but for the edits made to the text since.
    size_t at = 0, marked = 0;
    std::string removed;
    struct Edit {
      size_t at, removed;
      std::string inserted;
    };
    std::vector<Edit> since;
    size_t since_bytes = 0;
  };
  Mirror mirror;
  // Past this, making the edits again costs more than a copy of the text.
  static constexpr size_t kMirrorEdits = 64, kMirrorBytes = 1 << 20;

  // --- the text and its lines
  bool composing() const { return !marked.empty(); }
  size_t lo() const { return std::min(anchor, caret); }
  size_t hi() const { return std::max(anchor, caret); }
  const std::string& shown() const { return composing() ? composed : text(); }
  // Where the lines of the shown text start: the text's, the lines of the
  // selection a composition stands for one line (it holds no line feed),
  // those after it moved by what it adds.
  struct Starts {
    const std::vector<size_t>* st;
    size_t first = size_t(-1), gone = 0, grew = 0, shrank = 0;
    size_t size() const { return st->size() - gone; }
    size_t operator[](size_t l) const { return l <= first ? (*st)[l] : (*st)[l + gone] - shrank + grew; }
  };
  Starts shown_starts() const {
    if (!composing()) return {&starts};
    size_t first = line_of(lo(), starts);
    return {&starts, first, line_of(hi(), starts) - first, marked.size(), hi() - lo()};
  }
  size_t shown_caret() const { return composing() ? lo() + marked_caret : caret; }
  // How far the shown text is the text.
  size_t same() const { return composing() ? lo() : text().size(); }

  void recompose() {
    composed_wrap = {};
    composed_pieces = {};
    if (!composing()) return;
    Mirror& m = mirror;
    if (m.valid && m.since.empty() && m.at == lo() && m.removed.size() == hi() - lo()) {
      // The next key of the same composition.
      composed.replace(m.at, m.marked, marked);
    } else {
      if (!m.valid) {
        composed.assign(text());
      } else {
        composed.replace(m.at, m.marked, m.removed);
        for (const auto& e : m.since) composed.replace(e.at, e.removed, e.inserted);
      }
      m.removed.assign(text(), lo(), hi() - lo());
      composed.replace(lo(), hi() - lo(), marked);
    }
    m.valid = true;
    m.at = lo(), m.marked = marked.size();
    m.since.clear();
    m.since_bytes = 0;
  }
  // Of an edit of the text: kept for the next composition's shown text.
  void mirror_edit(size_t a, size_t b, std::string_view ins) {
    Mirror& m = mirror;
    if (!m.valid) return;
    if (m.since.size() >= kMirrorEdits || m.since_bytes + ins.size() > kMirrorBytes) {
      m = {};
      return;
    }
    m.since.push_back({a, b - a, std::string(ins)});
    m.since_bytes += ins.size();
  }
  template <class S>
  size_t line_of(size_t byte, const S& st) const {
    // The last line starting at or before byte.
    size_t first = 0, n = st.size();
    while (n > 0) {
      size_t half = n / 2;
      if (st[first + half] <= byte) first += half + 1, n -= half + 1;
      else n = half;
    }
    return first - 1;
  }
  template <class S>
  std::pair<size_t, size_t> line_span(size_t line, const std::string& s, const S& st) const {
    size_t a = st[line], b = line + 1 < st.size() ? st[line + 1] - 1 : s.size();
    return {a, b};
  }

  // --- shaping
  std::vector<TextRun> runs(size_t len, Color c) const { return {TextRun{len, Font{family, {}, 400, FontStyle::upright}, c}}; }
  // Rows are laid out in the colour they are painted in, so that painting
  // shapes nothing again (a one-line input of 64 KB is one row).
  Color ink{1, 1, 1, 1};
  std::vector<TextRun> layout_runs(size_t len) const { return runs(len, ink); }

  // Each line's rows as the text system wrapped them (offsets from the
  // line's start), kept across frames and edits: an edit wraps again only
  // the lines it touched, and in them the rows near it. They hold for the
  // width, size and family they were made at.
  // A long line's rows are made as far as they are asked for: the rows
  // from its start to those in view, so opening a line of megabytes wraps
  // what is shown of it, not all of it.
  struct Wrap {
    bool valid = false;
    bool complete = true;
    std::vector<WrappedLine> rows;
  };
  static constexpr size_t kAll = size_t(-1);
  // How much of a line is handed to the text system for some rows of it:
  // a start, and far more than a row of the narrowest characters holds.
  static constexpr size_t kWrapWindow = 4096, kRowBytes = 1024;
  static size_t clip_at_char(std::string_view t, size_t at) {
    if (at >= t.size()) return t.size();
    while (at > 0 && (static_cast<unsigned char>(t[at]) & 0xc0) == 0x80) at--;
    return at;
  }
  std::vector<Wrap> wraps = std::vector<Wrap>(1);  // by line of the text
  Wrap composed_wrap;                               // of the line holding the composition
  float wrapped_width = -1, wrapped_size = 0;
  std::string wrapped_family;
  Color wrapped_ink;

  bool wraps_lines() const { return o.multi_line && width > 0; }
  bool wraps_hold() const {
    return wrapped_width == width && wrapped_size == size && wrapped_family == family && wrapped_ink == ink;
  }
  void check_wraps() {
    if (wraps_hold()) return;
    wrapped_width = width, wrapped_size = size, wrapped_family = family, wrapped_ink = ink;
    for (auto& w : wraps) w = {};
    composed_wrap = {};
  }
  // The rows of line t, from its rows before an edit when it had them. The
  // spaces that end the line belong to its last row, so that the caret
  // after them is drawn there and End and a click reach it. Given
  // `complete`, the rows stop a view or so past the edit when every row
  // after it moved (a key in a long line of even words), and the rest are
  // made as they are asked for, as for a line not wrapped to its end yet.
  std::vector<WrappedLine> wrap_line(TextSystem& ts, std::string_view t, std::span<const WrappedLine> before, size_t at,
                                     size_t removed, size_t inserted, bool* complete = nullptr) const {
    bool whole = true;
    auto rows = ts.rewrap(t, size, layout_runs(t.size()), width, before, at, removed, inserted,
                          complete ? rewrap_rows() : size_t(-1), &whole, false);
    if (complete) *complete = whole;
    if (whole && !rows.empty() && rows.back().end < t.size()) {
      WrappedLine& last = rows.back();
      last.end = t.size();
      last.line.reset();
    }
    return rows;
  }
  // The rows of line t, at least `need` of them (or all it has) and those
  // up to the one holding byte `upto` of it and the one after.
  std::vector<WrappedLine>& text_rows(TextSystem& ts, size_t line, size_t need = kAll, size_t upto = kAll) {
    Wrap& w = wraps[line];
    if (w.valid && w.complete) return w.rows;
    auto [a, b] = line_span(line, text(), starts);
    std::string_view t(text().data() + a, b - a);
    if (!w.valid) w = {true, false, {}};
    auto enough = [&] {
      if (need != kAll && w.rows.size() < need) return false;
      if (upto == kAll) return need != kAll;
      // The row holding upto is known once a later row starts past it.
      return w.rows.size() >= 2 && w.rows[w.rows.size() - 2].start > upto;
    };
    while (!w.complete && !enough()) {
      // The last row of a piece is made again with the next piece: only
      // rows followed by another are known to end where the whole wrap's do.
      size_t from = w.rows.empty() ? 0 : w.rows.back().start;
      if (!w.rows.empty()) w.rows.pop_back();
      size_t most = std::max<size_t>(64, need == kAll ? 64 : need - std::min(need, w.rows.size())) + 1;
      // The text system reads all it is given, so it is given about what
      // those rows can hold; a window too small for two rows grows.
      std::vector<WrappedLine> more;
      size_t to = from;
      for (size_t window = kWrapWindow + most * kRowBytes;; window *= 2) {
        to = clip_at_char(t, from + window);
        more = ts.wrap_first(t.substr(from, to - from), size, layout_runs(to - from), width, most, false);
        if (to == t.size() || more.size() >= 2) break;
      }
      bool last = to == t.size() && more.size() < most;
      for (auto& r : more) w.rows.push_back({r.start + from, r.end + from, r.line});
      if (more.empty()) w.rows.push_back({from, t.size(), nullptr});
      if (last) {
        w.complete = true;
        WrappedLine& end = w.rows.back();
        if (end.end < t.size()) {
          end.end = t.size();
          end.line.reset();
        }
      }
    }
    return w.rows;
  }

  // A wrapped row's line, shaped as the text system's wrap shapes it.
  std::shared_ptr<const ShapedLine> row_line(TextSystem& ts, std::string_view t) const {
    auto r = layout_runs(t.size());
    return ts.layout_line(t, size, t.empty() ? std::span<const TextRun>() : std::span<const TextRun>(r));
  }
  // The rows of one line of the shown text, offsets absolute. A wrapped row
  // ends where the next starts: the spaces at its break belong to it.
  // Wrapping shapes the line in pieces to break it; a row is shaped on its
  // own only when it is asked for, so a line of megabytes wrapped to its
  // end shapes again only the rows shown.
  struct LineRows {
    std::vector<WrappedLine>* wrapped = nullptr;
    size_t a = 0, b = 0;                      // the line
    std::shared_ptr<const ShapedLine> whole;  // the line as one row
    const Data* d = nullptr;
    TextSystem* ts = nullptr;
    std::string_view t;  // of the line
    size_t size() const { return wrapped ? wrapped->size() : 1; }
    Row operator[](size_t i) const {
      if (!wrapped) return {a, b, 0, whole};
      WrappedLine& w = (*wrapped)[i];
      if (!w.line) [[unlikely]]
        shape(w);
      return {a + w.start, i + 1 < wrapped->size() ? a + (*wrapped)[i + 1].start : a + w.end, 0, w.line};
    }
    // Kept out of the walk over rows shaped already.
    [[gnu::noinline]] void shape(WrappedLine& w) const { w.line = d->row_line(*ts, t.substr(w.start, w.end - w.start)); }
    Row back() const { return (*this)[size() - 1]; }
    // The row holding a byte of the line.
    size_t row_of(size_t byte) const {
      if (!wrapped) return 0;
      auto it = std::upper_bound(wrapped->begin(), wrapped->end(), byte - a,
                                 [](size_t v, const WrappedLine& w) { return v < w.start; });
      return it == wrapped->begin() ? 0 : size_t(it - wrapped->begin()) - 1;
    }
  };
  LineRows line_rows(TextSystem& ts, size_t line, size_t need = kAll, size_t upto = kAll) {
    const std::string& s = shown();
    auto [a, b] = line_span(line, s, shown_starts());
    std::string_view t(s.data() + a, b - a);
    LineRows out{nullptr, a, b, nullptr, this, &ts, t};
    if (!wraps_lines() || t.empty()) {
      out.whole = ts.layout_line(t, size, layout_runs(t.size()));
      return out;
    }
    check_wraps();
    if (!composing()) {
      out.wrapped = &text_rows(ts, line, need, upto == kAll ? kAll : upto - a);
      return out;
    }
    // Composing: the lines before the composition's are the text's, and
    // those after it the text's past the selection it stands for.
    size_t first = line_of(lo(), starts), last = line_of(hi(), starts);
    if (line != first) {
      out.wrapped = &text_rows(ts, line < first ? line : line + last - first);
      return out;
    }
    if (!composed_wrap.valid) {
      std::span<const WrappedLine> before;
      if (first == last && wraps[first].valid && wraps[first].complete) before = wraps[first].rows;
      composed_wrap.rows = wrap_line(ts, t, before, lo() - starts[first], hi() - lo(), marked.size());
      composed_wrap.valid = true;
    }
    out.wrapped = &composed_wrap.rows;
    return out;
  }

  // A one-line input's line in pieces shaped on their own, each with where
  // it starts in x, kept across frames and edits: an edit shapes again the
  // pieces it touched, and a frame lays out and paints the pieces in view,
  // so a line of megabytes costs a key what lies near it. A line of up to
  // two pieces is one piece, shaped whole.
  struct Piece {
    size_t start, end;
    float x;
    std::shared_ptr<const ShapedLine> line;
  };
  struct Pieces {
    bool valid = false;
    std::vector<Piece> list;
  };
  Pieces pieces, composed_pieces;  // of the text, and of the shown text while composing
  float pieced_size = 0;
  std::string pieced_family;
  Color pieced_ink;

  // The pieces of s[a, b), a stretch that starts a piece and ends one.
  void shape_pieces(TextSystem& ts, std::string_view s, size_t a, size_t b, std::vector<Piece>& out) const {
    std::string_view part = s.substr(a, b - a);
    for (size_t p = 0;;) {
      size_t q = part.size() <= 2 * kLinePiece ? part.size() : line_piece_end(part, p);
      std::string_view t = part.substr(p, q - p);
      out.push_back({a + p, a + q, 0, std::make_shared<const ShapedLine>(ts.shape_line(t, size, layout_runs(t.size())))});
      p = q;
      if (p >= part.size()) break;
    }
  }
  // Where in the list the piece holding a byte stands: the one it ends, at
  // a joint; the last past the line's end.
  static size_t piece_index(const std::vector<Piece>& list, size_t byte) {
    auto it = std::lower_bound(list.begin(), list.end(), byte, [](const Piece& p, size_t v) { return p.end < v; });
    return it == list.end() ? list.size() - 1 : size_t(it - list.begin());
  }
  static void place_pieces(std::vector<Piece>& list, size_t from) {
    for (size_t i = from; i < list.size(); i++) list[i].x = i == 0 ? 0 : list[i - 1].x + list[i - 1].line->width;
  }
  // s[a, a + inserted) took the place of `removed` bytes: the pieces it
  // touched are shaped again, with a neighbour when they would come out
  // short, and those after it move.
  void repiece(TextSystem& ts, Pieces& ps, std::string_view s, size_t a, size_t removed, size_t inserted) const {
    auto& list = ps.list;
    size_t i = piece_index(list, a), j = piece_index(list, a + removed);
    // An edit that ends on a joint joins what it left with the next piece's
    // first word: that piece is shaped again too, so no word is shaped in
    // two halves.
    if (list[j].end == a + removed && j + 1 < list.size()) j++;
    long delta = long(inserted) - long(removed);
    size_t b = size_t(long(list[j].end) + delta);
    if (s.size() <= 2 * kLinePiece) {
      i = 0, j = list.size() - 1, b = s.size();
    } else {
      while (b - list[i].start < kLinePiece / 2 && j + 1 < list.size()) b = size_t(long(list[++j].end) + delta);
      while (b - list[i].start < kLinePiece / 2 && i > 0) i--;
    }
    std::vector<Piece> made;
    shape_pieces(ts, s, list[i].start, b, made);
    for (size_t k = j + 1; k < list.size(); k++) {
      list[k].start = size_t(long(list[k].start) + delta);
      list[k].end = size_t(long(list[k].end) + delta);
    }
    list.erase(list.begin() + long(i), list.begin() + long(j) + 1);
    list.insert(list.begin() + long(i), made.begin(), made.end());
    place_pieces(list, i);
  }
  const std::vector<Piece>& line_pieces(TextSystem& ts) {
    if (pieced_size != size || pieced_family != family || !(pieced_ink == ink)) {
      pieced_size = size, pieced_family = family, pieced_ink = ink;
      pieces = {}, composed_pieces = {};
    }
    if (!pieces.valid) {
      shape_pieces(ts, text(), 0, text().size(), pieces.list);
      place_pieces(pieces.list, 0);
      pieces.valid = true;
    }
    if (!composing()) return pieces.list;
    if (!composed_pieces.valid) {
      composed_pieces = pieces;
      repiece(ts, composed_pieces, composed, lo(), hi() - lo(), marked.size());
    }
    return composed_pieces.list;
  }
  const Pieces& shown_pieces() const { return composing() ? composed_pieces : pieces; }
  // The piece of the shown line holding a byte (the one it ends, at a
  // joint), and the one at x.
  static const Piece& piece_of(const std::vector<Piece>& list, size_t byte) { return list[piece_index(list, byte)]; }
  static const Piece& piece_at(const std::vector<Piece>& list, float x) {
    auto it = std::upper_bound(list.begin(), list.end(), x, [](float v, const Piece& p) { return v < p.x; });
    return it == list.begin() ? list.front() : *std::prev(it);
  }
  static float x_of(const std::vector<Piece>& list, size_t byte) {
    const Piece& p = piece_of(list, byte);
    return p.x + p.line->x_for_index(byte - p.start);
  }

  void layout_one_line(TextSystem& ts) {
    rows_shown = 1;
    top_line = top_row = 0;
    const auto& list = line_pieces(ts);
    if (reveal) {
      float cx = x_of(list, shown_caret());
      if (cx < x_off) x_off = cx;
      if (cx > x_off + width - 2) x_off = cx - width + 2;
      float full = list.back().x + list.back().line->width;
      x_off = std::max(0.0f, std::min(x_off, std::max(0.0f, full - width + 2)));
    }
    reveal = false;
    rows.clear();
    for (auto it = &piece_at(list, x_off); it != list.data() + list.size() && it->x <= x_off + width; ++it)
      rows.push_back({it->start, it->end, 0, it->line, it->x, it + 1 != list.data() + list.size()});
  }

  // The rows of the height a filling input was last given.
  std::optional<size_t> fit_rows;
  size_t max_rows() const {
    if (!o.multi_line) return 1;
    size_t most = size_t(std::max(o.max_rows, 1));
    return fit_rows ? std::min(most, *fit_rows) : most;
  }
  // How many rows past an edit are wrapped again before the rest of its
  // line is left to be made when asked for: the view's and a few more.
  size_t rewrap_rows() const { return std::max<size_t>(16, max_rows() + 4); }
  size_t min_rows() const { return o.multi_line ? size_t(std::clamp(o.min_rows, 1, int(max_rows()))) : 1; }
  // Each line's row count at the width measures last asked for, kept like
  // the rows: a measure after an edit counts again only the lines it
  // touched. A count stopped at the most rows needed is only a least one.
  struct Count {
    size_t rows = 0;
    bool whole = false;
  };
  std::vector<Count> measured = std::vector<Count>(1);
  float measured_width = -1, measured_size = 0;
  std::string measured_family;
  // Of an input whose rows are counted (see counted()): the sum of every
  // line's whole count, kept across edits; the lines one edit made are
  // added at the next measure.
  size_t measured_sum = 0;
  bool measured_summed = false;
  size_t unsummed_from = 0, unsummed_to = 0;

  // The rows a layout at width w would show, the view left as it is.
  size_t rows_at(TextSystem& ts, float w) {
    if (!o.multi_line) return 1;
    const size_t lines = shown_starts().size();
    if (w == width && counted()) {
      settle_counts(ts);
      return std::clamp(shown_rows_before(lines), min_rows(), max_rows());
    }
    if (w == width) {
      size_t total = 0;
      for (size_t l = 0; l < lines && total <= max_rows(); l++)
        total += line_rows(ts, l, max_rows() + 1 - total).size();
      return std::clamp(total, min_rows(), max_rows());
    }
    if (measured_width != w || measured_size != size || measured_family != family) {
      measured_width = w, measured_size = size, measured_family = family;
      measured.assign(starts.size(), Count{});
      measured_summed = false;
    }
    if (counted()) {
      auto whole = [&](size_t l) {
        Count& c = measured[l];
        if (!c.whole) {
          auto [a, b] = line_span(l, text(), starts);
          std::string_view t(text().data() + a, b - a);
          c = {t.empty() || w <= 0 ? 1 : ts.wrap_first(t, size, layout_runs(t.size()), w, size_t(-1), false).size(), true};
        }
        return c.rows;
      };
      if (!measured_summed) {
        measured_sum = 0;
        for (size_t l = 0; l < starts.size(); l++) measured_sum += whole(l);
        measured_summed = true;
      } else {
        for (size_t l = unsummed_from; l < unsummed_to; l++) measured_sum += whole(l);
      }
      unsummed_from = unsummed_to = 0;
      size_t sum = measured_sum;
      if (composing()) {
        // The composition's line in place of those its selection spans.
        size_t first = line_of(lo(), starts), last = line_of(hi(), starts);
        for (size_t l = first; l <= last; l++) sum -= whole(l);
        auto [a, b] = line_span(first, composed, shown_starts());
        std::string_view t(composed.data() + a, b - a);
        sum += t.empty() || w <= 0 ? 1 : ts.wrap_first(t, size, layout_runs(t.size()), w, size_t(-1), false).size();
      }
      return std::clamp(sum, min_rows(), max_rows());
    }
    const std::string& s = shown();
    const Starts st = shown_starts();
    size_t total = 0;
    for (size_t l = 0; l < lines && total <= max_rows(); l++) {
      size_t need = max_rows() + 1 - total;
      auto count = [&] {
        auto [a, b] = line_span(l, s, st);
        std::string_view t(s.data() + a, b - a);
        if (t.empty() || w <= 0) return Count{1, true};
        // Counted over a window, as rows are made: a count cut short by it
        // is only a least one.
        std::string_view part = t.substr(0, clip_at_char(t, need == 0 ? t.size() : kWrapWindow + need * kRowBytes));
        size_t n = ts.wrap_first(part, size, layout_runs(part.size()), w, need, false).size();
        return Count{n, n < need && part.size() == t.size()};
      };
      // The composition's lines are counted afresh.
      if (composing()) {
        total += count().rows;
        continue;
      }
      Count& c = measured[l];
      if (!c.whole && c.rows < need) c = count();
      total += c.whole ? c.rows : std::max(c.rows, need);
    }
    return std::clamp(total, min_rows(), max_rows());
  }

  // An input whose rows are not bounded by a view of a few (one as tall
  // as its text, clipped by a scrolled pane): each line's row count kept
  // in a tree of sums across frames and edits, so that a frame counts the
  // height and finds the rows at an offset without walking every line,
  // and lays out only the rows seen. While composing, the line holding the
  // composition is laid out afresh in place of the lines its selection
  // spans, and the counts give the rest.
  static constexpr size_t kCountedRows = 256;
  bool counted() const { return o.multi_line && max_rows() > kCountedRows; }
  std::vector<uint32_t> counts;  // by line of the text; 0 while it is to be counted
  std::vector<size_t> sums;      // the counts' tree of sums, from 1
  bool sums_stale = true;
  std::vector<size_t> recount;  // lines whose rows an edit changed
  // What the counts hold for (as the rows they come from).
  float counted_width = -1, counted_size = 0;
  std::string counted_family;
  Color counted_ink;
  size_t top_rows = 0;              // the rows above the view
  size_t rows_from = 0, rows_to = 0;  // the rows of the view laid out, from its top
  size_t seen_from = 0, seen_to = 0;  // and those seen at the last paint
  static constexpr size_t kRowsAround = 16;
  size_t composed_rows = 0;  // of the composition's line, as the counts settle

  size_t rows_before(size_t line) const {
    size_t n = 0;
    for (size_t i = line; i > 0; i &= i - 1) n += sums[i];
    return n;
  }
  // The line holding row `row` of the text, and the row in it.
  std::pair<size_t, size_t> line_at(size_t row) const {
    size_t l = 0, step = std::bit_floor(counts.size());
    for (; step > 0; step >>= 1)
      if (l + step <= counts.size() && sums[l + step] <= row) l += step, row -= sums[l];
    if (l >= counts.size()) return {counts.size() - 1, counts.back() - 1};
    return {l, row};
  }
  // The same of the shown text: while composing, the text's lines from the
  // selection's first to its last are the composition's one line, and the
  // lines after them are shown that many lines earlier.
  struct ComposedSpan {
    size_t first, gone, rows;  // the text's rows of those lines
  };
  ComposedSpan composed_span() const {
    size_t first = line_of(lo(), starts), last = line_of(hi(), starts);
    return {first, last - first, rows_before(last + 1) - rows_before(first)};
  }
  size_t shown_rows_before(size_t line) const {
    if (!composing()) return rows_before(line);
    ComposedSpan c = composed_span();
    if (line <= c.first) return rows_before(line);
    return rows_before(line + c.gone) - c.rows + composed_rows;
  }
  size_t shown_rows(size_t line) const {
    if (!composing()) return counts[line];
    ComposedSpan c = composed_span();
    return line < c.first ? counts[line] : line == c.first ? composed_rows : counts[line + c.gone];
  }
  std::pair<size_t, size_t> shown_line_at(size_t row) const {
    if (!composing()) return line_at(row);
    ComposedSpan c = composed_span();
    size_t lines = counts.size() - c.gone, total = rows_before(counts.size()) - c.rows + composed_rows;
    if (row >= total) return {lines - 1, shown_rows(lines - 1) - 1};
    size_t above = rows_before(c.first);
    if (row < above) return line_at(row);
    if (row < above + composed_rows) return {c.first, row - above};
    auto [l, r] = line_at(row - composed_rows + c.rows);
    return {l - c.gone, r};
  }
  void settle_counts(TextSystem& ts) {
    if (wraps_lines()) check_wraps();
    if (counted_width != width || counted_size != size || counted_family != family || !(counted_ink == ink) ||
        counts.size() != starts.size()) {
      counted_width = width, counted_size = size, counted_family = family, counted_ink = ink;
      counts.assign(starts.size(), 0);
      sums_stale = true;
    }
    auto count = [&](size_t l) {
      const Wrap& w = wraps[l];
      if (!wraps_lines() || starts[l] == (l + 1 < starts.size() ? starts[l + 1] - 1 : text().size())) return uint32_t(1);
      if (w.valid && w.complete) return uint32_t(w.rows.size());
      return uint32_t(text_rows(ts, l).size());
    };
    if (sums_stale) {
      size_t n = counts.size();
      sums.assign(n + 1, 0);
      for (size_t l = 0; l < n; l++) {
        if (counts[l] == 0) counts[l] = count(l);
        sums[l + 1] += counts[l];
        size_t up = (l + 1) + ((l + 1) & (~(l + 1) + 1));
        if (up <= n) sums[up] += sums[l + 1];
      }
      sums_stale = false;
    } else {
      for (size_t l : recount) {
        uint32_t c = count(l);
        for (size_t i = l + 1; i < sums.size(); i += i & (~i + 1)) sums[i] += size_t(c) - counts[l];
        counts[l] = c;
      }
    }
    recount.clear();
    composed_rows = composing() ? line_rows(ts, line_of(lo(), starts)).size() : 0;
  }
  // Row k of the view, from its top.
  Row view_row(TextSystem& ts, size_t k) {
    auto [l, r] = shown_line_at(top_rows + k);
    Row row = line_rows(ts, l, r + 1)[r];
    row.y = float(k) * line_h;
    return row;
  }
  size_t rows_in_view() const {
    size_t total = shown_rows_before(shown_starts().size());
    return total > top_rows ? std::min(size_t(rows_shown), total - top_rows) : 0;
  }
  // Lays out rows a to z of the view (and a few around them).
  void lay_out_rows(TextSystem& ts, size_t a, size_t z) {
    size_t n = rows_in_view();
    a = a > kRowsAround ? a - kRowsAround : 0;
    z = std::min(n, z + kRowsAround);
    rows.clear();
    rows_from = a, rows_to = std::max(a, z);
    if (a >= z) return;
    auto [l, r] = shown_line_at(top_rows + a);
    for (size_t lines = shown_starts().size(); l < lines && rows.size() < z - a; l++, r = 0) {
      auto rs = line_rows(ts, l, r + (z - a) - rows.size());
      for (; r < rs.size() && rows.size() < z - a; r++) {
        Row row = rs[r];
        row.y = float(a + rows.size()) * line_h;
        rows.push_back(std::move(row));
      }
    }
  }
  void layout_counted(TextSystem& ts) {
    settle_counts(ts);
    const Starts st = shown_starts();
    size_t max_rows = this->max_rows(), lines = st.size(), total = shown_rows_before(lines);
    rows_shown = int(std::clamp(total, min_rows(), max_rows));
    if (total <= max_rows) top_line = 0, top_row = 0;
    if (top_line >= lines) top_line = lines - 1, top_row = 0;
    top_row = std::min<size_t>(top_row, shown_rows(top_line) - 1);
    size_t top = shown_rows_before(top_line) + top_row;
    if (reveal && total > max_rows) {
      size_t sc = shown_caret(), cl = line_of(sc, st);
      size_t at = shown_rows_before(cl) + line_rows(ts, cl, kAll, sc).row_of(sc);
      if (at < top) top = at;
      else if (at - top >= max_rows) top = at - (max_rows - 1);
      std::tie(top_line, top_row) = shown_line_at(top);
    }
    top_rows = top;
    reveal = false;
    lay_out_rows(ts, seen_from, seen_to);
  }
  // Of a counted input: where byte b is drawn, from the rows of its line.
  std::optional<Rect> counted_caret_box(size_t b) {
    TextSystem& ts = app->text();
    settle_counts(ts);
    size_t l = line_of(b, shown_starts());
    auto rs = line_rows(ts, l, kAll, b);
    size_t r = rs.row_of(b), above = shown_rows_before(l);
    // A wrapped row ends where the next starts: the first row in view
    // holding the byte draws it.
    if (r > 0 && rs[r].start == b && above + r > top_rows) r--;
    size_t at = above + r;
    if (at < top_rows || at - top_rows >= rows_in_view()) return std::nullopt;
    Row row = rs[r];
    float x = row.x + row.line->x_for_index(b - row.start) - x_off;
    return Rect{bounds.x + x, bounds.y + float(at - top_rows) * line_h, 1.5f, line_h};
  }
  size_t counted_offset_at(Point p) {
    TextSystem& ts = app->text();
    settle_counts(ts);
    size_t n = rows_in_view();
    if (n == 0) return 0;
    float y = p.y - bounds.y;
    if (y < 0) {
      size_t start = view_row(ts, 0).start;
      return start == 0 ? 0 : start - 1;
    }
    if (y >= float(n) * line_h) return std::min(text().size(), view_row(ts, n - 1).end + 1);
    Row row = view_row(ts, std::min(n - 1, size_t(std::floor(y / line_h))));
    return std::min(row.start + row.line->index_for_x(p.x - bounds.x + x_off - row.x), row.end);
  }

  void layout(TextSystem& ts) {
    if (!o.multi_line) return layout_one_line(ts);
    if (counted()) return layout_counted(ts);
    const Starts st = shown_starts();
    size_t max_rows = this->max_rows(), min_rows = this->min_rows();
    // How many rows there are, counted only as far as the most shown.
    size_t total = 0;
    for (size_t l = 0; l < st.size() && total <= max_rows; l++)
      total += o.multi_line ? line_rows(ts, l, max_rows + 1 - total).size() : 1;
    rows_shown = int(std::clamp(total, min_rows, max_rows));
    if (total <= max_rows) top_line = 0, top_row = 0;
    size_t sc = shown_caret();
    if (reveal && total > max_rows) {
      size_t cl = line_of(sc, st);
      size_t cr = line_rows(ts, cl, kAll, sc).row_of(sc);
      if (cl < top_line || (cl == top_line && cr < top_row)) {
        top_line = cl, top_row = cr;
      } else {
        // Rows from the top to the caret, unless it is plainly far below.
        size_t between = 0;
        bool far = cl - top_line > max_rows;
        if (!far)
          for (size_t l = top_line; l <= cl && between <= max_rows; l++) {
            size_t n = l == cl ? cr + 1 : line_rows(ts, l, max_rows + 1).size();
            between += n - (l == top_line ? std::min(top_row, n) : 0);
          }
        if (far || between > max_rows) {
          // Walk back from the caret's row until the view is full.
          size_t l = cl, r = cr, left = max_rows - 1;
          while (left > 0) {
            if (r >= left) {
              r -= left;
              left = 0;
            } else if (l == 0) {
              r = 0;
              left = 0;
            } else {
              left -= r + 1;
              l--;
              r = line_rows(ts, l).size() - 1;
            }
          }
          top_line = l, top_row = r;
        }
      }
    }
    if (top_line >= st.size()) top_line = st.size() - 1, top_row = 0;
    rows.clear();
    rows_from = 0;
    for (size_t l = top_line; l < st.size() && rows.size() < size_t(rows_shown); l++) {
      auto rs = line_rows(ts, l, (l == top_line ? top_row : 0) + size_t(rows_shown) - rows.size());
      for (size_t r = l == top_line ? std::min(top_row, rs.size() - 1) : 0; r < rs.size() && rows.size() < size_t(rows_shown); r++) {
        Row row = rs[r];
        row.y = float(rows.size()) * line_h;
        rows.push_back(std::move(row));
      }
    }
    reveal = false;
  }

  // Where in the text (not the composition) a point of the window lies.
  size_t offset_at(Point p) {
    if (counted()) return counted_offset_at(p);
    if (!o.multi_line) {
      const Pieces& ps = shown_pieces();
      if (!ps.valid) return 0;
      float x = p.x - bounds.x + x_off;
      const Piece& at = piece_at(ps.list, x);
      return std::min(at.start + at.line->index_for_x(x - at.x), at.end);
    }
    if (rows.empty()) return 0;
    float y = p.y - bounds.y;
    if (y < 0 && o.multi_line) return rows.front().start == 0 ? 0 : rows.front().start - 1;
    if (y >= rows.size() * line_h && o.multi_line) return std::min(text().size(), rows.back().end + 1);
    size_t r = size_t(std::clamp(int(std::floor(y / line_h)), 0, int(rows.size()) - 1));
    const Row& row = rows[r];
    return std::min(row.start + row.line->index_for_x(p.x - bounds.x + x_off - row.x), row.end);
  }
  std::optional<Rect> caret_box(size_t shown_byte) {
    if (counted()) return counted_caret_box(shown_byte);
    if (!o.multi_line && shown_pieces().valid)
      return Rect{bounds.x + x_of(shown_pieces().list, shown_byte) - x_off, bounds.y, 1.5f, line_h};
    for (size_t i = 0; i < rows.size(); i++) {
      const Row& r = rows[i];
      if (shown_byte < r.start || shown_byte > r.end) continue;
      float x = r.x + r.line->x_for_index(shown_byte - r.start) - x_off;
      return Rect{bounds.x + x, bounds.y + r.y, 1.5f, line_h};
    }
    return std::nullopt;
  }

  // --- editing
  void set_caret(size_t c, bool select) {
    caret = std::min(c, text().size());
    if (!select) anchor = caret;
    reveal = true;
    selection_moved();
  }
  // The composition stands in place of the selection wherever it goes.
  void selection_moved() {
    if (composing()) recompose();
  }
  void replace(size_t a, size_t b, std::string_view ins, bool typing, bool record = true) {
    // Text given from the input's own would move with the room made below.
    std::string own;
    if (std::less_equal<const char*>()(held->data(), ins.data()) && std::less<const char*>()(ins.data(), held->data() + held->size()))
      ins = own = ins;
    if (record) {
      redo.clear();
      bool join = typing && !undo.empty() && undo.back().typing && undo.back().removed.empty() && a == b &&
                  undo.back().at + undo.back().inserted.size() == a;
      if (join) undo.back().inserted += ins;
      else undo.push_back({a, text().substr(a, b - a), std::string(ins), anchor, caret, typing && a == b});
      if (undo.size() > 200) undo.erase(undo.begin());
    }
    size_t first = line_of(a, starts), last = line_of(b, starts);
    size_t first_at = starts[first], last_at = starts[last];
    size_t first_len = line_span(first, text(), starts).second - first_at;
    std::vector<size_t> feeds;  // where the inserted line feeds are
    for (size_t i = 0; (i = ins.find('\n', i)) != std::string_view::npos; i++) feeds.push_back(i);
    u16.edited(text(), a);
    mirror_edit(a, b, ins);
    // Grown, the text takes room to type into past what it needs: a text of
    // megabytes set whole and then typed into moves to new room once, when
    // it is set, not again within its first key's frame.
    size_t need = held->size() - (b - a) + ins.size();
    size_t room = std::max(need + need / 8, 2 * held->capacity());
    if (held.use_count() > 1) {
      auto next = std::make_shared<std::string>();
      next->reserve(need > held->capacity() ? room : held->capacity());
      next->append(*held, 0, a).append(ins).append(*held, b, std::string::npos);
      held = std::move(next);
    } else {
      if (need > held->capacity()) held->reserve(room);
      held->replace(a, b - a, ins);
    }
    revision++;
    edit_at = a, edit_removed = b - a, edit_inserted = ins.size();
    // The lines the edit spans become those it made; the lines after it
    // move, and keep their rows.
    starts.erase(starts.begin() + long(first) + 1, starts.begin() + long(last) + 1);
    for (size_t i = first + 1; i < starts.size(); i++) starts[i] = starts[i] - (b - a) + ins.size();
    std::vector<size_t> made;
    for (size_t f : feeds) made.push_back(a + f + 1);
    starts.insert(starts.begin() + long(first) + 1, made.begin(), made.end());
    Wrap head = std::move(wraps[first]), tail;
    if (!feeds.empty()) tail = first == last ? head : std::move(wraps[last]);
    wraps.erase(wraps.begin() + long(first) + 1, wraps.begin() + long(last) + 1);
    wraps.insert(wraps.begin() + long(first) + 1, feeds.size(), Wrap{});
    if (measured_summed) {
      // A second edit before a measure: the next one counts every line.
      if (unsummed_to > unsummed_from) measured_summed = false;
      for (size_t l = first; l <= last; l++) measured_sum -= measured[l].rows;
      unsummed_from = first, unsummed_to = first + feeds.size() + 1;
    }
    measured.erase(measured.begin() + long(first) + 1, measured.begin() + long(last) + 1);
    measured.insert(measured.begin() + long(first) + 1, feeds.size(), Count{});
    measured[first] = {};
    wraps[first] = {};
    if (counts.size() == starts.size() - feeds.size() + (last - first)) {
      if (first == last && feeds.empty()) {
        if (sums_stale) counts[first] = 0;
        else recount.push_back(first);
      } else {
        for (size_t l : recount) counts[l] = 0;
        recount.clear();
        counts.erase(counts.begin() + long(first) + 1, counts.begin() + long(last) + 1);
        counts.insert(counts.begin() + long(first) + 1, feeds.size(), 0);
        counts[first] = 0;
        sums_stale = true;
      }
    }
    composed_wrap = {};
    composed_pieces = {};
    if (!o.multi_line && pieces.valid) repiece(app->text(), pieces, text(), a, b - a, ins.size());
    if (wraps_lines() && wraps_hold()) {
      TextSystem& ts = app->text();
      // The first line keeps its rows before the edit; within one line the
      // rows after it are kept too, once its breaking meets them again.
      auto [fa, fb] = line_span(first, text(), starts);
      std::string_view t(text().data() + fa, fb - fa);
      bool within = first == last && feeds.empty();
      size_t at = a - first_at;
      size_t removed = within ? b - a : first_len - at, inserted = within ? ins.size() : fb - a;
      if (head.valid && !head.complete) {
        // Of rows made only so far, those before the edit stand, and those
        // after it the breaking meets again; the rest are made when asked
        // for. An edit past them keeps the rows a row or more before it.
        if (!head.rows.empty() && head.rows.back().start > at) {
          head.rows =
              ts.rewrap(t, size, layout_runs(t.size()), width, head.rows, at, removed, inserted, rewrap_rows(), nullptr, false);
        } else {
          size_t keep = 0;
          while (keep < head.rows.size() && head.rows[keep].start <= at) keep++;
          head.rows.resize(keep >= 2 ? keep - 2 : 0);
        }
        wraps[first] = {true, false, std::move(head.rows)};
      } else if (head.valid) {
        bool whole = true;
        wraps[first].rows = wrap_line(ts, t, head.rows, at, removed, inserted, &whole);
        wraps[first].valid = true;
        wraps[first].complete = whole;
      }
      // The last line made keeps the rows of what followed the edit.
      if (tail.valid && tail.complete) {
        size_t line = first + feeds.size();
        auto [la, lb] = line_span(line, text(), starts);
        std::string_view t(text().data() + la, lb - la);
        bool whole = true;
        wraps[line].rows = wrap_line(ts, t, tail.rows, 0, b - last_at, ins.size() - feeds.back() - 1, &whole);
        wraps[line].valid = true;
        wraps[line].complete = whole;
      }
    }
    anchor = caret = a + ins.size();
    goal_x.reset();
    reveal = true;
    // An edit while composing (a paste, an undo) moves the composition.
    selection_moved();
  }
  bool apply(Edit& e, bool forward) {
    if (forward) {
      replace(e.at, e.at + e.removed.size(), e.inserted, false, false);
    } else {
      replace(e.at, e.at + e.inserted.size(), e.removed, false, false);
      anchor = e.anchor, caret = e.caret;
      selection_moved();
    }
    return true;
  }

  // --- moves
  // ICU's character or word iterator over one line, reading the text in
  // place: a move looks at the characters around the caret, not at the
  // whole line.
  mutable std::unique_ptr<icu::BreakIterator> char_breaks, word_breaks;
  icu::BreakIterator* breaks_in(size_t a, size_t b, bool words) const {
    auto& bi = words ? word_breaks : char_breaks;
    UErrorCode err = U_ZERO_ERROR;
    if (!bi) {
      bi.reset(words ? icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), err)
                     : icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), err));
      if (U_FAILURE(err)) {
        bi.reset();
        return nullptr;
      }
    }
    UText* ut = utext_openUTF8(nullptr, text().data() + a, int64_t(b - a), &err);
    if (U_FAILURE(err)) return nullptr;
    bi->setText(ut, err);  // keeps a shallow clone of ut
    utext_close(ut);
    return U_FAILURE(err) ? nullptr : bi.get();
  }
  bool wordish(size_t a, size_t b) const {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text().data() + a, int32_t(b - a)));
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1))
      if (u_isalnum(u.char32At(i)) || u.char32At(i) == '_') return true;
    return false;
  }
  size_t grapheme(size_t from, int dir) const {
    if (dir < 0 && from == 0) return 0;
    if (dir > 0 && from >= text().size()) return text().size();
    size_t l = line_of(from, starts);
    auto [a, b] = line_span(l, text(), starts);
    if (dir < 0 && from == a) return from - 1;  // over the line feed
    if (dir > 0 && from == b) return from + 1;
    icu::BreakIterator* bi = breaks_in(a, b, false);
    if (!bi) return dir < 0 ? a : b;
    int32_t p = dir < 0 ? bi->preceding(int32_t(from - a)) : bi->following(int32_t(from - a));
    if (p == icu::BreakIterator::DONE) return dir < 0 ? a : b;
    return a + size_t(p);
  }
  size_t word(size_t from, int dir) const {
    size_t l = line_of(from, starts);
    auto [a, b] = line_span(l, text(), starts);
    if (dir < 0 && from == a) return from == 0 ? 0 : from - 1;
    if (dir > 0 && from == b) return std::min(from + 1, text().size());
    icu::BreakIterator* bi = breaks_in(a, b, true);
    if (!bi) return dir < 0 ? a : b;
    // Segment by segment away from the caret, to the nearest start (or
    // end) of one that holds a letter, a digit or an underscore.
    if (dir < 0) {
      for (int32_t p = int32_t(from - a); p > 0;) {
        int32_t s = bi->preceding(p);
        if (s == icu::BreakIterator::DONE) break;
        int32_t e = bi->following(s);
        if (wordish(a + size_t(s), a + size_t(e))) return a + size_t(s);
        p = s;
      }
      return a;
    }
    int32_t s = int32_t(from - a);
    if (!bi->isBoundary(s)) s = bi->preceding(s);
    for (; s != icu::BreakIterator::DONE;) {
      int32_t e = bi->following(s);
      if (e == icu::BreakIterator::DONE) break;
      if (wordish(a + size_t(s), a + size_t(e))) return a + size_t(e);
      s = e;
    }
    return b;
  }
  std::pair<size_t, size_t> word_at(size_t at) const {
    auto [a, b] = line_span(line_of(at, starts), text(), starts);
    icu::BreakIterator* bi = at < b ? breaks_in(a, b, true) : nullptr;
    if (!bi) return {at, at};
    int32_t s = int32_t(at - a);
    if (!bi->isBoundary(s)) s = bi->preceding(s);
    int32_t e = bi->following(s);
    if (s == icu::BreakIterator::DONE || e == icu::BreakIterator::DONE) return {at, at};
    return {a + size_t(s), a + size_t(e)};
  }
  // Up or down by one visual row; past the first or last row: to the start
  // or the end.
  size_t vertical(TextSystem& ts, int dir) {
    if (!o.multi_line) return dir < 0 ? 0 : text().size();
    size_t l = line_of(caret, starts);
    auto rs = line_rows(ts, l, kAll, caret);
    size_t r = rs.row_of(caret);
    Row here = rs[r];
    float x = goal_x.value_or(here.line->x_for_index(caret - here.start));
    goal_x = x;
    std::optional<Row> target;
    if (dir < 0 && r > 0) target = rs[r - 1];
    else if (dir > 0 && r + 1 < rs.size()) target = rs[r + 1];
    else if (dir < 0 && l > 0) target = line_rows(ts, l - 1).back();
    else if (dir > 0 && l + 1 < starts.size()) target = line_rows(ts, l + 1, 1)[0];
    if (!target) return dir < 0 ? 0 : text().size();
    size_t i = target->start + target->line->index_for_x(x);
    return std::min(i, target->end);
  }
};

TextInput::TextInput(App& app, TextInputOptions o) : focus_(app.focus_handle()), d_(std::make_shared<Data>()) {
  d_->app = &app;
  if (!o.multi_line) o.min_rows = o.max_rows = 1;
  d_->o = std::move(o);
}

const std::string& TextInput::text() const { return d_->text(); }
size_t TextInput::anchor() const { return d_->anchor; }
size_t TextInput::caret() const { return d_->caret; }
const std::string& TextInput::marked() const { return d_->marked; }
const TextInputOptions& TextInput::options() const { return d_->o; }
int TextInput::rows_shown() const { return d_->rows_shown; }

namespace {
using Data = TextInput::Data;
using Cx = Context<TextInput>;
void changed(Data& d, Cx& cx);
}  // namespace

void TextInput::set_text(std::string text, Context<TextInput>& cx) { set_text(std::string_view(text), cx); }

void TextInput::set_text(std::string_view text, Context<TextInput>& cx) {
  d_->marked.clear();
  d_->recompose();
  // Only what differs is replaced, so that the lines the two texts share
  // keep their layout (another pane's edit reaches a view this way).
  const std::string& was = d_->text();
  size_t n = std::min(was.size(), text.size()), head = 0, tail = 0;
  // A block at a time while they agree: a long document set again after
  // one key is compared at memory's pace, not a byte per step.
  constexpr size_t block = 4096;
  while (head + block <= n && std::memcmp(was.data() + head, text.data() + head, block) == 0) head += block;
  while (head < n && was[head] == text[head]) head++;
  while (tail + block <= n - head &&
         std::memcmp(was.data() + was.size() - tail - block, text.data() + text.size() - tail - block, block) == 0)
    tail += block;
  while (tail < n - head && was[was.size() - 1 - tail] == text[text.size() - 1 - tail]) tail++;
  // The bytes that agree can end or start inside a character ("é" and "ĩ"
  // share their second byte): the edit then keeps whole characters, as its
  // undoing and redoing put the caret at its ends.
  auto inside = [](std::string_view s, size_t at) { return at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80; };
  while (head > 0 && (inside(was, head) || inside(text, head))) head--;
  while (tail > 0 && inside(text, text.size() - tail)) tail--;
  d_->replace(head, was.size() - tail, std::string_view(text).substr(head, text.size() - tail - head), false);
  d_->anchor = d_->caret = d_->text().size();
  changed(*d_, cx);
}

void TextInput::replace_text(size_t at, size_t removed, std::string_view text, Context<TextInput>& cx) {
  Data& d = *d_;
  at = std::min(at, d.text().size());
  removed = std::min(removed, d.text().size() - at);
  d.marked.clear();
  d.recompose();
  size_t anchor = d.anchor, caret = d.caret;
  bool reveal = d.reveal;
  d.replace(at, at + removed, text, false);
  // A place in what went ends where the new text does.
  auto moved = [&](size_t p) { return p <= at ? p : p >= at + removed ? p - removed + text.size() : at + text.size(); };
  d.anchor = moved(anchor);
  d.caret = moved(caret);
  d.reveal = reveal;
  changed(d, cx);
}

std::uint64_t TextInput::revision() const { return d_->revision; }

void TextInput::forget_history() {
  d_->undo.clear();
  d_->redo.clear();
}

namespace {

void changed(Data& d, Cx& cx) {
  cx.emit(ev::Change{.held = d.held, .revision = d.revision, .at = d.edit_at, .removed = d.edit_removed, .inserted = d.edit_inserted});
  cx.notify();
}

void insert(Data& d, Cx& cx, std::string_view s, bool typing) {
  std::string clean = clean_input_text(s, d.o.multi_line);
  if (clean.empty() && d.anchor == d.caret) return;
  d.replace(d.lo(), d.hi(), clean, typing);
  changed(d, cx);
}

void to_primary(Data& d) {
  if (d.anchor != d.caret)
    d.app->platform().write_clipboard(Selection::primary, {ClipboardItem{d.text().substr(d.lo(), d.hi() - d.lo()), std::nullopt}});
}

void paste(const Entity<TextInput>& self, App& app, Selection which, std::optional<Point> at) {
  WeakEntity<TextInput> weak = self.downgrade();
  app.platform().read_clipboard(which, [weak, &app, at](kelm::Result<std::vector<ClipboardItem>> r) {
    if (!r) return;
    for (auto& item : *r)
      if (item.text) {
        weak.update(app, [&](TextInput& t, Cx& cx) {
          Data& d = *t.d_;
          if (at) d.set_caret(d.offset_at(*at), false);
          insert(d, cx, *item.text, false);
        });
        return;
      }
  });
}

class Handler : public InputHandler {
 public:
  Handler(Entity<TextInput> e, std::shared_ptr<Data> d) : e_(e.downgrade()), d_(std::move(d)) {}
  std::optional<std::string> text_for_range(Utf16Range r, Utf16Range& adjusted, EventContext&) override {
    const std::string& s = d_->shown();
    // A range past the end ends where the text does.
    auto [b, counted] = d_->u16.byte_at(s, r.end, d_->same());
    adjusted.end = b < s.size() ? r.end : std::min(r.end, counted);
    adjusted.start = std::min(r.start, adjusted.end);
    size_t a = d_->u16.byte_at(s, adjusted.start, d_->same()).first;
    return s.substr(a, b - a);
  }
  std::optional<Selected> selected_range(EventContext&) override {
    const std::string& s = d_->shown();
    if (d_->composing()) {
      size_t c = d_->u16.units_at(s, d_->shown_caret(), d_->same());
      return Selected{{c, c}, false};
    }
    size_t a = d_->u16.units_at(s, d_->lo(), s.size());
    size_t b = d_->u16.units_at(s, d_->hi(), s.size());
    return Selected{{a, b}, d_->caret < d_->anchor};
  }
  std::optional<Utf16Range> marked_range(EventContext&) override {
    if (!d_->composing()) return std::nullopt;
    size_t a = d_->u16.units_at(d_->text(), d_->lo(), d_->text().size());
    return Utf16Range{a, a + utf16_length(d_->marked)};
  }
  void unmark(EventContext& cx) override {
    e_.update(cx.app, [](TextInput& t, Cx& c) {
      t.d_->marked.clear();
      t.d_->reveal = true;
      c.notify();
    });
  }
  void replace_text(std::optional<Utf16Range> r, const std::string& text, EventContext& cx) override {
    e_.update(cx.app, [&](TextInput& t, Cx& c) {
      Data& d = *t.d_;
      if (r && !d.composing()) {
        d.anchor = d.u16.byte_at(d.text(), r->start, d.text().size()).first;
        d.caret = d.u16.byte_at(d.text(), r->end, d.text().size()).first;
      }
      d.marked.clear();
      insert(d, c, text, true);
      c.notify();
    });
  }
  void replace_and_mark(std::optional<Utf16Range> r, const std::string& text, std::optional<Utf16Range> sel,
                        EventContext& cx) override {
    e_.update(cx.app, [&](TextInput& t, Cx& c) {
      Data& d = *t.d_;
      if (r && !d.composing()) {
        d.anchor = d.u16.byte_at(d.text(), r->start, d.text().size()).first;
        d.caret = d.u16.byte_at(d.text(), r->end, d.text().size()).first;
      }
      d.marked = clean_input_text(text, false);
      d.marked_caret = sel ? utf16_to_byte(d.marked, sel->end) : d.marked.size();
      d.recompose();
      d.reveal = true;
      c.notify();
    });
  }
  std::optional<Rect> bounds_for_range(Utf16Range r, EventContext&) override {
    return d_->caret_box(d_->u16.byte_at(d_->shown(), r.start, d_->same()).first);
  }

 private:
  WeakEntity<TextInput> e_;
  std::shared_ptr<Data> d_;
};

}  // namespace

void TextInput::insert_text(std::string_view text, Context<TextInput>& cx) {
  d_->marked.clear();
  insert(*d_, cx, text, false);
}

void TextInput::set_caret(size_t at, Context<TextInput>& cx) {
  Data& d = *d_;
  at = std::min(at, d.text().size());
  while (at > 0 && at < d.text().size() && (static_cast<unsigned char>(d.text()[at]) & 0xc0) == 0x80) at--;
  d.set_caret(at, false);
  d.goal_x.reset();
  cx.notify();
}

void TextInput::commit_marked(Context<TextInput>& cx) {
  if (!d_->composing()) return;
  std::string m = std::move(d_->marked);
  d_->marked.clear();
  d_->replace(d_->lo(), d_->hi(), m, true);
  changed(*d_, cx);
}

std::shared_ptr<InputHandler> TextInput::input_handler(const Entity<TextInput>& self, const App& app) {
  return std::make_shared<Handler>(self, self.read(app).d_);
}

namespace {

// Lays out only the rows in view, and paints them with the selection, the
// composition underlined and the caret.
class Box final : public CustomElement {
 public:
  Box(std::shared_ptr<Data> d, const Theme& t)
      : d_(std::move(d)), fg_(t.foreground), muted_(t.muted_foreground), sel_(t.selection), caret_(t.caret) {}
  Size request_layout(const LayoutInput& in, TextSystem& ts) override {
    float w = in.width.value_or(200);
    // Taken from a measure too: the measure for the least width that
    // follows one with a height counts no further than those rows.
    bool fills = d_->o.multi_line && d_->o.fill;
    if (fills && in.height) {
      d_->fit_rows = size_t(std::max(1.0f, std::floor(*in.height / d_->line_h)));
      if (in.measure) return {w, *in.height};
    }
    // A measure at another width must not wrap every line again there.
    if (in.measure) return {w, float(d_->rows_at(ts, w)) * d_->line_h};
    d_->width = w;
    d_->layout(ts);
    return {d_->width, fills && in.height ? *in.height : float(d_->rows_shown) * d_->line_h};
  }
  void paint(const Rect& b, PaintContext& cx) override {
    Data& d = *d_;
    d.bounds = b;
    cx.scene.push_clip(b);
    if (d.text().empty() && !d.composing() && !d.o.placeholder.empty()) {
      auto line = cx.text.layout_line(d.o.placeholder, d.size, d.runs(d.o.placeholder.size(), muted_));
      cx.text.paint_in_box(cx.scene, cx.mono, cx.color, *line, {b.x, b.y}, d.line_h);
    }
    size_t lo = d.lo(), hi = d.hi();
    // Rows the clip hides are not painted: an input taller than its pane
    // (the documents' source) costs what can be seen of it.
    Rect seen = cx.scene.clip();
    float s = cx.scene.scale(), top = seen.y / s, bottom = (seen.y + seen.h) / s;
    if (d.counted()) {
      // The counts first: the rows are found from them. Rows past the
      // text's are none to lay out, so a view down to its end lays out
      // nothing more frame after frame.
      d.settle_counts(cx.text);
      d.seen_from = size_t(std::max(0.0f, std::floor((top - b.y) / d.line_h)));
      d.seen_to = std::min(d.rows_in_view(), size_t(std::max(0.0f, std::ceil((bottom - b.y) / d.line_h))) + 1);
      if (d.seen_from < d.rows_from || d.seen_to > d.rows_to) d.lay_out_rows(cx.text, d.seen_from, d.seen_to);
    }
    for (auto& r : d.rows) {
      float y = b.y + r.y, x0 = b.x - d.x_off + r.x;
      if (y + d.line_h < top || y > bottom) continue;
      // A row's end is a line feed unless its line goes on in the next row.
      if (!d.composing() && hi > lo && lo <= r.end && hi >= r.start && !(hi == r.start && r.start != lo) &&
          !(r.continues && lo == r.end)) {
        float a = r.line->x_for_index(std::max(lo, r.start) - r.start);
        float z = hi > r.end ? r.line->width + (r.continues ? 0 : 4) : r.line->x_for_index(hi - r.start);
        cx.scene.add(Quad{{x0 + a, y, z - a, d.line_h}, sel_});
      }
      if (r.end > r.start) {
        std::string_view t(d.shown().data() + r.start, r.end - r.start);
        while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
        std::shared_ptr<const ShapedLine> line = r.line;
        if (line->text != t || line->runs.size() != 1 || !(line->runs[0].color == fg_))
          line = cx.text.layout_line(t, d.size, d.runs(t.size(), fg_));
        cx.text.paint_in_box(cx.scene, cx.mono, cx.color, *line, {x0, y}, d.line_h);
      }
      if (d.composing()) {
        size_t ma = lo, mz = lo + d.marked.size();
        if (mz > r.start && ma < r.end) {
          float a = r.line->x_for_index(std::max(ma, r.start) - r.start), z = r.line->x_for_index(std::min(mz, r.end) - r.start);
          cx.scene.add(Decoration{{x0 + a, y + d.line_h - 2}, z - a, 1, fg_});
        }
      }
    }
    if (d.focused)
      if (auto c = d.caret_box(d.shown_caret())) cx.scene.add(Quad{*c, caret_});
    cx.scene.pop_clip();
  }

 private:
  std::shared_ptr<Data> d_;
  Color fg_, muted_, sel_, caret_;
};

// The handler an input's element holds, and with it what the element's
// listeners reach the input through: each listener is then a pointer and a
// function, which the element keeps without an allocation of its own (a
// frame of many inputs made some ninety per input otherwise). One listener
// owns it too, so that it lasts as long as the element's listeners do.
class Listened final : public Handler {
 public:
  Listened(const Entity<TextInput>& self, std::shared_ptr<Data> d, FocusHandle fh, bool multi)
      : Handler(self, std::move(d)), self(self), fh(fh), multi(multi) {}
  const Entity<TextInput> self;
  const FocusHandle fh;
  const bool multi;
};

using Run = void (*)(const Entity<TextInput>&, const Action&, EventContext&);

struct Reach {
  const Listened* h;
  Run run;
  void operator()(const Action& a, EventContext& cx) const {
    // The listener may end the frame that holds the handler.
    Entity<TextInput> self = h->self;
    run(self, a, cx);
  }
};

template <class A, bool (*fn)(Data&, Cx&)>
void edit(const Entity<TextInput>& self, const Action&, EventContext& cx) {
  self.update(cx.app, [&](TextInput& t, Cx& c) {
    fn(*t.d_, c);
    c.notify();
  });
}

template <class A, bool select, size_t (*to)(Data&, TextSystem&)>
void move(const Entity<TextInput>& self, const Action&, EventContext& cx) {
  self.update(cx.app, [&](TextInput& t, Cx& c) {
    Data& d = *t.d_;
    if (d.composing()) return;
    size_t at = to(d, cx.app.text());
    bool keep_goal = std::is_same_v<A, input::Up> || std::is_same_v<A, input::Down> ||
                     std::is_same_v<A, input::SelectUp> || std::is_same_v<A, input::SelectDown>;
    auto goal = d.goal_x;
    d.set_caret(at, select);
    if (keep_goal) d.goal_x = goal;
    else d.goal_x.reset();
    if (select) to_primary(d);
    c.notify();
  });
}

size_t left(Data& d, TextSystem&) { return d.anchor != d.caret ? d.lo() : d.grapheme(d.caret, -1); }
size_t right(Data& d, TextSystem&) { return d.anchor != d.caret ? d.hi() : d.grapheme(d.caret, 1); }
size_t grapheme_left(Data& d, TextSystem&) { return d.grapheme(d.caret, -1); }
size_t grapheme_right(Data& d, TextSystem&) { return d.grapheme(d.caret, 1); }
size_t word_left(Data& d, TextSystem&) { return d.word(d.caret, -1); }
size_t word_right(Data& d, TextSystem&) { return d.word(d.caret, 1); }
size_t row_up(Data& d, TextSystem& ts) { return d.vertical(ts, -1); }
size_t row_down(Data& d, TextSystem& ts) { return d.vertical(ts, 1); }
size_t home(Data& d, TextSystem& ts) {
  if (!d.o.multi_line) return size_t(0);
  auto rs = d.line_rows(ts, d.line_of(d.caret, d.starts), Data::kAll, d.caret);
  return rs[rs.row_of(d.caret)].start;
}
size_t end(Data& d, TextSystem& ts) {
  if (!d.o.multi_line) return d.text().size();
  size_t l = d.line_of(d.caret, d.starts);
  auto rs = d.line_rows(ts, l, Data::kAll, d.caret);
  size_t r = rs.row_of(d.caret);
  // A wrapped row's end is the next row's start: stop before its space.
  size_t at = rs[r].end;
  if (r + 1 < rs.size() && at > rs[r].start) at = d.grapheme(at, -1);
  return at;
}

void select_all(const Entity<TextInput>& self, const Action&, EventContext& cx) {
  self.update(cx.app, [](TextInput& t, Cx& c) {
    t.d_->anchor = 0;
    t.d_->caret = t.d_->text().size();
    t.d_->selection_moved();
    to_primary(*t.d_);
    c.notify();
  });
}

template <size_t (*other)(Data&)>
bool erase(Data& d, Cx& c) {
  if (d.composing()) return true;
  if (d.anchor == d.caret) d.anchor = other(d);
  if (d.anchor == d.caret) return true;
  d.replace(d.lo(), d.hi(), "", false);
  changed(d, c);
  return true;
}
size_t grapheme_before(Data& d) { return d.grapheme(d.caret, -1); }
size_t grapheme_after(Data& d) { return d.grapheme(d.caret, 1); }
size_t word_before(Data& d) { return d.word(d.caret, -1); }
size_t word_after(Data& d) { return d.word(d.caret, 1); }

void copy_out(Data& d) {
  if (d.anchor != d.caret)
    d.app->platform().write_clipboard(Selection::clipboard, {ClipboardItem{d.text().substr(d.lo(), d.hi() - d.lo()), std::nullopt}});
}
bool copy(Data& d, Cx&) { return copy_out(d), true; }
bool cut(Data& d, Cx& c) {
  copy_out(d);
  if (d.anchor == d.caret) return true;
  d.replace(d.lo(), d.hi(), "", false);
  changed(d, c);
  return true;
}
void paste_clipboard(const Entity<TextInput>& self, const Action&, EventContext& cx) {
  paste(self, cx.app, Selection::clipboard, std::nullopt);
}
bool undo(Data& d, Cx& c) {
  if (d.undo.empty()) return true;
  Data::Edit ed = d.undo.back();
  d.undo.pop_back();
  d.apply(ed, false);
  d.redo.push_back(ed);
  changed(d, c);
  return true;
}
bool redo(Data& d, Cx& c) {
  if (d.redo.empty()) return true;
  Data::Edit ed = d.redo.back();
  d.redo.pop_back();
  d.apply(ed, true);
  ed.typing = false;
  d.undo.push_back(ed);
  changed(d, c);
  return true;
}
bool tab(Data& d, Cx& c) {
  d.replace(d.lo(), d.hi(), "\t", false);
  changed(d, c);
  return true;
}
void enter(const Entity<TextInput>& self, const Action& action, EventContext& cx) {
  const auto& a = static_cast<const ::input::Enter&>(action);
  self.update(cx.app, [&](TextInput& t, Cx& c) {
    Data& d = *t.d_;
    if (d.o.multi_line && (a.secondary || !d.o.submit_on_enter)) {
      d.replace(d.lo(), d.hi(), "\n", false);
      changed(d, c);
    }
    c.emit(ev::Enter{a.secondary});
  });
}

// The input's actions in the order its element listens to them, all as
// bubbling listeners; a tab is text only in an input of many lines.
struct Listen {
  const std::type_info* type;
  Run run;
  bool multi_only = false;
};
const std::vector<Listen>& listens() {
  using namespace input;
  static const std::vector<Listen> table = {
      {&typeid(Left), move<Left, false, left>},
      {&typeid(Right), move<Right, false, right>},
      {&typeid(SelectLeft), move<SelectLeft, true, grapheme_left>},
      {&typeid(SelectRight), move<SelectRight, true, grapheme_right>},
      {&typeid(WordLeft), move<WordLeft, false, word_left>},
      {&typeid(WordRight), move<WordRight, false, word_right>},
      {&typeid(SelectWordLeft), move<SelectWordLeft, true, word_left>},
      {&typeid(SelectWordRight), move<SelectWordRight, true, word_right>},
      {&typeid(Up), move<Up, false, row_up>},
      {&typeid(Down), move<Down, false, row_down>},
      {&typeid(SelectUp), move<SelectUp, true, row_up>},
      {&typeid(SelectDown), move<SelectDown, true, row_down>},
      {&typeid(Home), move<Home, false, home>},
      {&typeid(End), move<End, false, end>},
      {&typeid(SelectHome), move<SelectHome, true, home>},
      {&typeid(SelectEnd), move<SelectEnd, true, end>},
      {&typeid(SelectAll), select_all},
      {&typeid(Backspace), edit<Backspace, erase<grapheme_before>>},
      {&typeid(Delete), edit<Delete, erase<grapheme_after>>},
      {&typeid(BackspaceWord), edit<BackspaceWord, erase<word_before>>},
      {&typeid(DeleteWord), edit<DeleteWord, erase<word_after>>},
      {&typeid(Copy), edit<Copy, copy>},
      {&typeid(Cut), edit<Cut, cut>},
      {&typeid(Paste), paste_clipboard},
      {&typeid(Undo), edit<Undo, undo>},
      {&typeid(Redo), edit<Redo, redo>},
      {&typeid(Tab), edit<Tab, tab>, true},
      {&typeid(::input::Enter), enter},
  };
  return table;
}

// The pointer: a press places the caret (shift extends, two select a
// word, three the line), a drag selects and scrolls, the middle button
// pastes the primary selection there.
void press(const Entity<TextInput>& self, const FocusHandle& fh, const MouseEvent& me, EventContext& cx) {
  cx.window.focus(fh);
  if (me.button == MouseButton::middle) {
    paste(self, cx.app, Selection::primary, me.position);
    return;
  }
  if (me.button != MouseButton::left) return;
  self.update(cx.app, [&](TextInput& t, Cx& c) {
    Data& d = *t.d_;
    if (d.composing()) return;
    size_t at = d.offset_at(me.position);
    if (me.click_count == 2) {
      auto [a, b] = d.word_at(at);
      d.anchor = a, d.caret = b;
    } else if (me.click_count >= 3) {
      auto [a, b] = d.line_span(d.line_of(at, d.starts), d.text(), d.starts);
      d.anchor = a, d.caret = b;
    } else {
      d.set_caret(at, (me.mods & mod_shift) != 0);
    }
    d.goal_x.reset();
    to_primary(d);
    c.notify();
  });
  // Held past an edge, the pointer keeps the selection growing: each
  // step reveals one row (or some characters) more, until it comes back.
  struct DragScroll {
    Point at;
    std::shared_ptr<void> timer;
    std::function<void(AppWindow&)> step;
  };
  auto drag = std::make_shared<DragScroll>();
  std::weak_ptr<DragScroll> weak = drag;
  drag->step = [self, weak](AppWindow& win) {
    auto dr = weak.lock();
    if (!dr) return;
    bool outside = false;
    self.update(win.app(), [&](TextInput& t, Cx& c) {
      Data& d = *t.d_;
      d.set_caret(d.offset_at(dr->at), true);
      const Rect& b = d.bounds;
      outside = d.o.multi_line ? dr->at.y < b.y || dr->at.y >= b.y + b.h : dr->at.x < b.x || dr->at.x >= b.x + b.w;
      c.notify();
    });
    if (!outside) dr->timer.reset();
    else if (!dr->timer && win.schedule)
      dr->timer = win.schedule(std::chrono::milliseconds(50), [weak, &win] {
        if (auto d2 = weak.lock()) {
          d2->timer.reset();
          d2->step(win);
        }
      });
  };
  cx.window.capture_pointer(
      [drag](const MouseEvent& m, AppWindow& win) {
        drag->at = m.position;
        drag->step(win);
      },
      [self, drag](const MouseEvent&, AppWindow& win) {
        drag->timer.reset();
        self.update(win.app(), [](TextInput& t, Cx&) { to_primary(*t.d_); });
      });
}

}  // namespace

Element TextInput::render(const Entity<TextInput>& self, AppWindow& w, const std::string& id) {
  App& app = w.app();
  const Theme& th = theme(app);
  const TextInput& me = self.read(app);
  std::shared_ptr<Data> d = me.d_;
  FocusHandle fh = me.focus_;
  d->family = th.font_family;
  d->ink = th.foreground;
  d->size = d->o.font_size > 0 ? d->o.font_size : th.font_size;
  d->line_h = std::round(d->size * (d->o.line_height > 0 ? d->o.line_height : 1.25f));
  bool has_focus = w.is_focused(fh);
  if (has_focus != d->focused) {
    d->focused = has_focus;
    app.defer([self, has_focus](App& a) {
      self.update(a, [&](TextInput&, Cx& c) {
        if (has_focus) c.emit(ev::Focus{});
        else c.emit(ev::Blur{});
      });
    });
  }
  bool multi = d->o.multi_line;
  auto listened = std::make_shared<Listened>(self, d, fh, multi);
  const Listened* h = listened.get();
  // The press listener holds the handler as well: a view may put a handler
  // of its own in front of the input's (compose does), and the element's
  // listeners still reach the input through this one.
  std::shared_ptr<const Listened> keep = listened;

  Element e = div().id(id).key_context("Input").track_focus(fh).flex_row().rounded(4).border(1, th.input_border)
                  .bg(th.background).cursor(CursorShape::ibeam).overflow_hidden()
                  .with([](Style& s) {
                    s.padding.left = s.padding.right = px(8);
                    s.padding.top = s.padding.bottom = px(4);
                  })
                  .focused([c = th.ring](Style& s) { s.border_color = c; })
                  .input_handler(std::move(listened))
                  .child(custom(std::make_shared<Box>(d, th)).grow());

  // The handler made the element's listeners; room for the actions at once.
  e.listeners->actions.reserve(e.listeners->actions.size() + listens().size());
  for (const Listen& l : listens())
    if (!l.multi_only || multi) e.on_action_of(*l.type, Reach{h, l.run});

  e.on_mouse(PointerEvent::down, Phase::bubble, [keep = std::move(keep)](const MouseEvent& me, EventContext& cx) {
    Entity<TextInput> self = keep->self;
    press(self, keep->fh, me, cx);
  });
  e.on_scroll_wheel([h](Point delta, EventContext& cx) {
    if (!h->multi) return;
    Entity<TextInput> self = h->self;
    self.update(cx.app, [&](TextInput& t, Cx& c) {
      Data& d = *t.d_;
      int rows = int(std::lround(-delta.y / d.line_h));
      if (rows > 0) d.top_line = std::min(d.starts.size() - 1, d.top_line + size_t(rows)), d.top_row = 0;
      if (rows < 0) d.top_line -= std::min(d.top_line, size_t(-rows)), d.top_row = 0;
      c.notify();
    });
  });
  return e;
}

}  // namespace kit

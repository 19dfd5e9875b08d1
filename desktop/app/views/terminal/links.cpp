/*
 * Finds the link under a terminal cell, decides whether it may open, and opens or copies it.
 * link_under_pointer tries the program's own hyperlink, then a URL broken over several rows, then
 * a URL on the logical line, then a file path, and the first match wins. The hovered link is
 * stored on the view, which is notified only when it changes. The menu works on its own stored
 * link, and opening, copying or closing clears it.
 */
#include <algorithm>

#include "desktop/app/shell/links.hpp"

#include "desktop/app/shell/opener.hpp"
#include "desktop/app/views/terminal/pointer.hpp"
#include "desktop/app/views/terminal/shells.hpp"
#include "fmt/format.h"

namespace varlith::terminal {

namespace {

// Rows looked at on each side of the pointer's, so at most nine in all.
constexpr int kBrokenUrlRows = 4;

// A program's hyperlink target may hold anything; one with a control
// character or white space would not be the link it shows.
bool clean_target(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return false;
  // These characters take two bytes in UTF-8, so the test of single bytes above cannot see them.
  for (std::size_t i = 0; i + 1 < s.size(); i++)
    if (static_cast<unsigned char>(s[i]) == 0xc2 && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0xa0)
      return false;  // C1 controls and no-break space
  return true;
}

// Two different indexes are one link only when both have the same non-empty id and the same
// address; separate links that merely share an address stay apart. Two zeros compare equal, so the
// caller must pass a real link's index, as link_under_pointer does.
bool same_hyperlink(const term::Terminal& t, std::uint16_t a, std::uint16_t b) {
  if (a == b) return true;
  if (a == 0 || b == 0) return false;
  const term::Hyperlink *x = t.hyperlink(a), *y = t.hyperlink(b);
  return x && y && !x->id.empty() && x->id == y->id && x->uri == y->uri;
}

}  // namespace

// Spacer cells are left out, so an index into the text is not a column; columns, when given, maps
// one to the other. A wide character at column 0 followed by "a" gives two characters and columns
// {0, 2}. The line must exist in the grid.
std::u32string row_text(const term::Terminal& t, int line, std::vector<int>* columns) {
  const term::Row& row = t.grid().line(line);
  std::u32string out;
  const int cols = std::min<int>(static_cast<int>(row.cells.size()), t.cols());
  for (int c = 0; c < cols; c++) {
    const term::Cell& cell = row.cells[static_cast<std::size_t>(c)];
    if (cell.spacer()) continue;
    out.push_back(cell.ch);
    if (columns) columns->push_back(c);
  }
  return out;
}

// Returns the reason a path does not open, not a target; link_under_pointer takes an empty result
// as openable.
std::optional<std::string> file_link_target(const TerminalView& v, const std::string& path) {
  if (!v.on_this_computer)
    return v.machine_name.empty() ? std::string("a file on another machine") : fmt::format("a file on {}", v.machine_name);
  std::optional<std::string> full;
  // Only the "~" is replaced and the slash stays: with the home folder /home/u, "~/a.md" becomes
  // /home/u/a.md.
  if (path.starts_with("/")) full = path;
  else if (path.starts_with("~/"))
    if (auto home = home_folder()) full = *home + path.substr(1);
  if (!full) return std::nullopt;
  auto checked = links::check_document_file(*full);
  if (auto* why = std::get_if<std::string>(&checked)) return *why;
  return std::nullopt;
}

std::optional<TerminalLink> link_under_pointer(const TerminalView& v, int col, int line) {
  return v.term_session.shared->with_terminal([&](term::Terminal& t, term::Processor&) -> std::optional<TerminalLink> {
    const auto& g = t.grid();
    const int top = -static_cast<int>(g.history_size()), bottom = g.rows() - 1;
    if (line < top || line > bottom || col < 0 || col >= t.cols()) return std::nullopt;

    const term::Row& here = g.line(line);
    // A row may hold fewer cells than the terminal has columns, so the column is checked against
    // the row as well.
    if (col < static_cast<int>(here.cells.size()))
      if (const std::uint16_t id = here.cells[static_cast<std::size_t>(col)].link; id != 0)
        if (const term::Hyperlink* h = t.hyperlink(id)) {
          TerminalLink l;
          l.text = h->uri;
          // The link goes on over the rows next to this one that hold it too
          // (text that wrapped, or a program that named its link's id).
          auto take_row = [&](int n) {
            const term::Row& row = g.line(n);
            bool any = false;
            for (int c = 0; c < static_cast<int>(row.cells.size()) && c < t.cols(); c++)
              if (same_hyperlink(t, id, row.cells[static_cast<std::size_t>(c)].link)) l.cells.push_back({c, n}), any = true;
            return any;
          };
          take_row(line);
          // take_row adds a row's cells and says whether it found any, so each walk ends at the
          // first row without the link.
          for (int n = line - 1; n >= top && take_row(n); n--) {}
          for (int n = line + 1; n <= bottom && take_row(n); n++) {}
          // The pointer's row was collected first; sorting makes the order independent of which
          // row is pointed at.
          std::sort(l.cells.begin(), l.cells.end(),
                    [](const LinkCell& a, const LinkCell& b) { return std::pair{a.line, a.col} < std::pair{b.line, b.col}; });
          l.openable = clean_target(l.text) && links::link_scheme(l.text, v.on_this_computer);
          return l;
        }

    // A URL a program broke over rows of a box it drew, or with hard line
    // breaks where the rows ran out.
    {
      const int first = std::max(top, line - kBrokenUrlRows), last = std::min(bottom, line + kBrokenUrlRows);
      std::vector<std::u32string> rows;
      std::vector<std::vector<int>> columns;
      std::vector<bool> reaches_edge;
      for (int n = first; n <= last; n++) {
        columns.emplace_back();
        rows.push_back(row_text(t, n, &columns.back()));
        // A soft wrap is the logical line's; the last two cells leave room
        // for a program that breaks one short of the edge.
        int last_text = -1;
        for (std::size_t i = rows.back().size(); i-- > 0;)
          if (rows.back()[i] != U' ' && rows.back()[i] != 0) {
            last_text = columns.back()[i];
            break;
          }
        // With 80 columns the last text must stand in column 78 or 79.
        reaches_edge.push_back(!g.line(n).wrapped && last_text >= t.cols() - 2);
      }
      const auto& mine = columns[static_cast<std::size_t>(line - first)];
      // A column that row_text skipped, such as the second half of a wide character, is not found
      // here, nor in the search below, which then returns no link.
      if (auto it = std::find(mine.begin(), mine.end(), col); it != mine.end()) {
        const auto r = static_cast<std::size_t>(line - first), c = static_cast<std::size_t>(it - mine.begin());
        auto broken = links::link_at(rows, r, c);
        if (!broken) broken = links::broken_url_at(rows, reaches_edge, r, c);
        if (broken) {
          TerminalLink l;
          l.text = broken->text;
          // The match gives row and text indexes, which are turned back into columns and terminal
          // lines.
          for (auto [br, bc] : broken->cells) l.cells.push_back({columns[br][bc], first + static_cast<int>(br)});
          l.openable = links::link_scheme(l.text, v.on_this_computer);
          return l;
        }
      }
    }

    // The logical line: rows joined over their soft wraps.
    int first = line, last = line;
    while (first - 1 >= top && g.line(first - 1).wrapped) first--;
    while (last < bottom && g.line(last).wrapped) last++;
    // text and cells grow together, so character i stands in cells[i] and a matched range of text
    // is also a range of cells.
    std::u32string text;
    std::vector<LinkCell> cells;
    std::optional<std::size_t> at;
    for (int n = first; n <= last; n++) {
      std::vector<int> cols;
      std::u32string part = row_text(t, n, &cols);
      for (std::size_t i = 0; i < part.size(); i++) {
        if (n == line && cols[i] == col) at = text.size();
        text.push_back(part[i]);
        cells.push_back({cols[i], n});
      }
    }
    if (!at) return std::nullopt;
    auto range_cells = [&](std::size_t a, std::size_t b) {
      return std::vector<LinkCell>(cells.begin() + static_cast<std::ptrdiff_t>(a),
                                   cells.begin() + static_cast<std::ptrdiff_t>(b));
    };
    if (auto url = links::url_at(text, *at)) {
      TerminalLink l;
      l.text = url->text;
      l.cells = range_cells(url->start, url->end);
      l.openable = links::link_scheme(l.text, v.on_this_computer);
      return l;
    }
    auto path = links::path_link_at(text, *at);
    // A path to something that is not a document is still shown, with why
    // it does not open.
    if (!path) path = links::file_path_at(text, *at);
    if (path) {
      TerminalLink l;
      l.text = path->text;
      l.cells = range_cells(path->start, path->end);
      l.is_file = true;
      l.reason = file_link_target(v, l.text);
      l.openable = !l.reason;
      return l;
    }
    return std::nullopt;
  });
}

void update_hovered_link(TerminalView& v, std::optional<ui::Point> pointer, bool ctrl, Vx& cx) {
  std::optional<TerminalLink> link;
  // Without Ctrl or a pointer the link stays empty, which clears an earlier hover.
  if (ctrl && pointer)
    if (auto p = pixel_to_cell(v, *pointer)) link = link_under_pointer(v, p->col, p->line);
  if (link != v.hovered_link) {
    v.hovered_link = std::move(link);
    cx.notify();
  }
}

void open_link(TerminalView& v, const TerminalLink& link, std::optional<std::pair<int, int>> cell, Vx& cx) {
  if (!link.openable) return;
  if (!link.is_file) {
    // open_url hands back a message when it refuses, and that is shown as the notice.
    if (auto refused = open_url(link.text)) flash_notice(v, std::move(*refused), cx);
    return;
  }
  std::optional<std::string> pane;
  if (cell)
    if (const PaneBox* p = pane_at(v, cell->first, cell->second)) pane = p->id;
  cx.emit(TerminalEvent{event::OpenFile{link.text, std::move(pane)}});
}

void open_menu_link(TerminalView& v, Vx& cx) {
  if (!v.menu_link) return;
  // Moved into a local first, so the link outlives the reset and the menu is already closed when
  // open_link runs.
  AnchoredLink m = std::move(*v.menu_link);
  v.menu_link.reset();
  open_link(v, m.link, std::pair{m.col, m.row}, cx);
  cx.notify();
}

void copy_link_target(TerminalView& v, Vx& cx) {
  if (!v.menu_link) return;
  // Written before the reset, which destroys the link being read.
  cx.app().platform().write_clipboard(ui::Selection::clipboard, {ui::ClipboardItem{v.menu_link->link.text, {}}});
  v.menu_link.reset();
  cx.notify();
}

void close_link_menu(TerminalView& v, Vx& cx) {
  if (!v.menu_link) return;
  v.menu_link.reset();
  cx.notify();
}

}  // namespace varlith::terminal

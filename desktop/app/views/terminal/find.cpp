/*
 * Searches a terminal's screen and history for the text typed in a find bar and shows the match as
 * a selection. Typing starts over from the end of the screen, while Enter steps on from the
 * current match. Short histories are searched at once under the terminal's lock; long ones go to a
 * worker whose answer is posted back and dropped if the query has changed. Both paths end in
 * show_match, which needs an open bar.
 */
#include <unicode/uchar.h>

#include "desktop/app/shell/links.hpp"
#include "desktop/app/views/terminal/pointer.hpp"

namespace varlith::terminal {

namespace {

bool has_uppercase(std::string_view query) {
  for (char32_t c : links::to_cells(query))
    if ((c >= U'A' && c <= U'Z') || u_isUUppercase(static_cast<UChar32>(c))) return true;
  return false;
}

term::Point step_after(const term::Terminal& t, term::Point p) {
  const auto& g = t.grid();
  p.col++;
  if (p.col >= t.cols()) {
    p.col = 0;
    p.line++;
    if (p.line > g.rows() - 1) p.line = -static_cast<int>(g.history_size());
  }
  return p;
}

term::Point step_before(const term::Terminal& t, term::Point p) {
  const auto& g = t.grid();
  p.col--;
  if (p.col < 0) {
    p.col = t.cols() - 1;
    p.line--;
    if (p.line < -static_cast<int>(g.history_size())) p.line = g.rows() - 1;
  }
  return p;
}

}  // namespace

// Case is ignored unless the query holds an uppercase letter: foo becomes (?i)foo, while Foo stays
// as it is. Escaping byte by byte is sound for UTF-8, since bytes of longer characters never equal
// an ASCII sign.
std::string find_pattern(std::string_view query) {
  std::string out = has_uppercase(query) ? "" : "(?i)";
  for (char c : query) {
    if (std::string_view("\\.+*?()|[]{}^$#&-~").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void open_find_bar(TerminalView& v, ui::AppWindow* w, Vx& cx) {
  if (!v.is_local_shell) return;
  if (v.find_bar) {
    if (w) w->focus(v.find_bar->input.read(cx.app()).focus_handle());
    return;
  }
  v.find_bar.reset();
  FindBar bar;
  bar.input = cx.app().create<kit::TextInput>(cx.app(), kit::TextInputOptions{.placeholder = "Find"});
  // The bar holds its subscriptions, so they end with it. Dropping the current match makes a
  // changed query search from the end again.
  bar.events.push_back(cx.subscribe<kit::TextInput, kit::input_event::Change>(
      bar.input, [](TerminalView& tv, const kit::input_event::Change&, Vx& c) {
        if (!tv.find_bar) return;
        tv.find_bar->current.reset();
        find_in_terminal(tv, FindDirection::older, c);
      }));
  bar.events.push_back(cx.subscribe<kit::TextInput, kit::input_event::Enter>(
      bar.input, [](TerminalView& tv, const kit::input_event::Enter& e, Vx& c) {
        find_in_terminal(tv, e.secondary ? FindDirection::newer : FindDirection::older, c);
      }));
  if (w) w->focus(bar.input.read(cx.app()).focus_handle());
  v.find_bar = std::move(bar);
  cx.notify();
}

namespace {

// The match (or none) shown on the view: selected, and scrolled back just far
// enough for its start to be in view.
void show_match(TerminalView& v, std::optional<term::Match> found, Vx& cx) {
  FindBar& bar = *v.find_bar;
  bar.no_match = !found;
  if (found)
    v.term_session.shared->with_terminal([&](term::Terminal& t, term::Processor&) {
      // The end point lies on the right side of its cell, so the last character is included.
      t.set_selection(term::Selection{term::SelectionKind::Simple, {found->start.line, found->start.col, false},
                                      {found->end.line, found->end.col, true}});
      auto& g = t.grid();
      const int off = static_cast<int>(g.display_offset());
      if (found->start.line < -off) g.set_display_offset(static_cast<std::size_t>(-found->start.line));
      else if (found->start.line > g.rows() - 1 - off) g.set_display_offset(static_cast<std::size_t>(
          std::max(0, g.rows() - 1 - found->start.line)));
    });
  bar.current = found;
  cx.notify();
}

}  // namespace

void find_in_terminal(TerminalView& v, FindDirection d, Vx& cx) {
  if (!v.find_bar) return;
  FindBar& bar = *v.find_bar;
  const std::string query = bar.input.read(cx.app()).text();
  const bool older = d == FindDirection::older;
  const auto dir = older ? term::Direction::Older : term::Direction::Newer;
  std::optional<term::Point> origin;
  bool long_history = false;
  v.term_session.shared->with_terminal([&](term::Terminal& t, term::Processor&) {
    if (query.empty()) {
      t.set_selection(std::nullopt);
      return;
    }
    term::Point o{t.rows() - 1, t.cols() - 1, older};
    // Starting one cell beyond the current match keeps the search from finding it again.
    if (bar.current) o = older ? step_before(t, bar.current->start) : step_after(t, bar.current->end);
    o.right = older;
    origin = o;
    long_history = t.grid().history_size() >= term::kFindOnWorkerLines;
  });
  // No origin means the query was empty: the selection is already cleared, and a search still
  // running is cancelled.
  if (!origin) {
    if (bar.finder) bar.finder->cancel();
    bar.current.reset();
    bar.no_match = false;
    cx.notify();
    return;
  }
  // Without an executor there is no way to post an answer back, so even a long history is searched
  // here.
  if (!long_history || !v.exec) {
    std::optional<term::Match> found;
    v.term_session.shared->with_terminal(
        [&](term::Terminal& t, term::Processor&) { found = term::find(t, find_pattern(query), dir, *origin); });
    show_match(v, found, cx);
    return;
  }
  // A long history is searched on the finder's worker, which holds the
  // terminal a batch of rows at a time; the answer comes back on the UI
  // thread and counts only while the query is still the one asked.
  if (!bar.finder)
    bar.finder = std::make_shared<term::Finder>([shared = v.term_session.shared](const auto& fn) {
      shared->with_terminal([&](term::Terminal& t, term::Processor&) { fn(t); });
    });
  bar.finder->find(find_pattern(query), dir, *origin,
                   [poster = v.exec->poster(), weak = cx.weak_entity(), app = &cx.app(), query](
                       std::optional<term::Match> found) {
                     poster.post([weak, app, query, found] {
                       weak.update(*app, [&](TerminalView& tv, Vx& c) {
                         if (!tv.find_bar || tv.find_bar->input.read(c.app()).text() != query) return;
                         show_match(tv, found, c);
                       });
                     });
                   });
}

void close_find_bar(TerminalView& v, ui::AppWindow* w, Vx& cx) {
  // Drops the input, its subscriptions and this hold on the finder; an answer that arrives later
  // finds no bar and is ignored. The selection stays.
  v.find_bar.reset();
  if (w) w->focus(v.focus_handle);
  cx.notify();
}

}  // namespace varlith::terminal

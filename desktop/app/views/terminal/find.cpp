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

void find_in_terminal(TerminalView& v, FindDirection d, Vx& cx) {
  if (!v.find_bar) return;
  FindBar& bar = *v.find_bar;
  const std::string query = bar.input.read(cx.app()).text();
  const bool older = d == FindDirection::older;
  v.term_session.shared->with_terminal([&](term::Terminal& t, term::Processor&) {
    if (query.empty()) {
      t.set_selection(std::nullopt);
      bar.current.reset();
      bar.no_match = false;
      return;
    }
    term::Point origin{t.rows() - 1, t.cols() - 1, older};
    if (bar.current) origin = older ? step_before(t, bar.current->start) : step_after(t, bar.current->end);
    origin.right = older;
    auto found = term::find(t, find_pattern(query), older ? term::Direction::Older : term::Direction::Newer, origin);
    bar.no_match = !found;
    if (found) {
      t.set_selection(term::Selection{term::SelectionKind::Simple, {found->start.line, found->start.col, false},
                                      {found->end.line, found->end.col, true}});
      // The match's start in view: scrolled back just far enough.
      auto& g = t.grid();
      const int off = static_cast<int>(g.display_offset());
      if (found->start.line < -off) g.set_display_offset(static_cast<std::size_t>(-found->start.line));
      else if (found->start.line > g.rows() - 1 - off) g.set_display_offset(static_cast<std::size_t>(
          std::max(0, g.rows() - 1 - found->start.line)));
    }
    bar.current = found;
  });
  cx.notify();
}

void close_find_bar(TerminalView& v, ui::AppWindow* w, Vx& cx) {
  v.find_bar.reset();
  if (w) w->focus(v.focus_handle);
  cx.notify();
}

}  // namespace varlith::terminal

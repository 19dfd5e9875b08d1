/*
 * Lets the user select and scroll the text of one pane by fetching its history, building a
 * separate terminal from it and drawing that in the pane's place. request_pane_history parks the
 * press in pending_press and starts the fetch; apply_pane_history then either opens selection_mode
 * or passes the gesture on to the program as mouse reports. While the mode is open, presses,
 * moves, releases and the wheel act on the snapshot, and place_snapshot_cells puts its cells into
 * the drawn rows. A request number ties an answer to its press, and leave_selection_mode drops
 * both the snapshot and the parked press.
 */
#include <algorithm>

#include "desktop/app/shell/log.hpp"
#include "desktop/app/views/terminal/pointer.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/core/api.hpp"
#include "desktop/core/http.hpp"
#include "desktop/core/net.hpp"
#include "desktop/core/records/calls.hpp"
#include "desktop/core/session.hpp"
#include "fmt/format.h"

namespace varlith::terminal {

namespace {

using namespace std::chrono_literals;
using varlith::core::mux::PaneHistory;
// How long a pane is remembered as one whose history could not be used.
constexpr auto kUnusableFor = 5s;
// 16 MiB, widened to 64 bits before the shift.
constexpr std::uint64_t kHistoryBodyLimit = std::uint64_t(16) << 20;
// Upper bound on the wheel reports sent for one parked scroll.
constexpr int kMostReports = 10;

// The marks in history_unusable_at are both made and compared through this function, so the two
// times come from the same clock.
Clock::time_point selection_now(const TerminalView& v) { return v.exec ? v.exec->clock().now() : Clock::now(); }

// Four or more clicks count as a simple selection again, like a single one.
term::SelectionKind kind_for_clicks(int count) {
  return count == 2 ? term::SelectionKind::Word : count == 3 ? term::SelectionKind::Line : term::SelectionKind::Simple;
}

std::optional<term::Point> snapshot_point(const SelectionMode& m, int col, int row, bool right) {
  if (!m.rect.contains(col, row)) return std::nullopt;
  const term::Terminal& s = *m.snapshot;
  const int c = std::min(col - m.rect.left, s.cols() - 1);
  return term::Point{row - m.rect.top - static_cast<int>(s.grid().display_offset()), c, right};
}

// Both the id and the rectangle must match, so a pane that was moved or resized while the answer
// was on its way counts as gone.
bool pane_still_there(const TerminalView& v, const std::string& id, const PaneRect& r) {
  return std::any_of(v.pane_boxes.begin(), v.pane_boxes.end(), [&](const PaneBox& p) {
    return p.id == id && p.left == r.left && p.top == r.top && p.width == r.width && p.height == r.height;
  });
}

// The arguments are taken by value because the coroutine can outlive the call that started it. A
// failure at any step ends the job with an error, which apply_pane_history treats like an unusable
// history.
varlith::core::Task<varlith::core::Result<PaneHistory>> fetch_pane_history(varlith::core::Connector c, std::string session,
                                                                   std::string pane, std::size_t lines) {
  auto target = co_await varlith::core::connect_target(c, false);
  if (!target) co_return varlith::core::fail(target.error());
  auto rq = varlith::core::build_api_request(
      "GET", *target,
      "/api/panes/history?" + varlith::core::form_encode({{"session", session}, {"pane", pane}, {"lines", std::to_string(lines)}}));
  // A history is the pane's text: far below this, whatever the record claims.
  rq.body_limit = kHistoryBodyLimit;
  auto r = co_await varlith::core::http_send(std::move(rq));
  if (!r) co_return varlith::core::fail(r.error());
  // The status is checked before the body, so a refusal keeps its own error even if the body
  // failed too.
  if (auto e = varlith::core::check_api_status(*r)) co_return varlith::core::fail(*e);
  if (r->body_error) co_return varlith::core::fail(std::string("no answer"));
  auto h = varlith::core::answers::decode_pane_history(r->body);
  if (!h) co_return varlith::core::fail(h.error().text());
  co_return std::move(*h);
}

}  // namespace

// A clock that reads earlier than the mark still counts as recent. After exactly five seconds the
// pane may be tried again.
bool history_recently_unusable(const TerminalView& v, const std::string& pane) {
  auto it = v.history_unusable_at.find(pane);
  if (it == v.history_unusable_at.end()) return false;
  const auto now = selection_now(v);
  return now < it->second || now - it->second < kUnusableFor;
}

// A scrollback setting of 0 still asks for 100 lines, and one of 50000 asks for 10000.
std::size_t history_lines(std::size_t scrollback) { return std::clamp<std::size_t>(scrollback, 100, 10000); }

// Further scrolling on a pane whose scroll is already parked is added to it and starts no second
// fetch. Any other press replaces the parked one, whose answer then no longer matches.
void request_pane_history(TerminalView& v, PendingPanePress press, Vx& cx) {
  if (v.pending_press && v.pending_press->kind == PendingPanePress::Kind::scroll &&
      press.kind == PendingPanePress::Kind::scroll && v.pending_press->pane == press.pane) {
    // Added in 64 bits and then held to the 32-bit range, so that long scrolling saturates instead
    // of overflowing.
    const std::int64_t sum = std::int64_t(v.pending_press->scroll_total) + press.scroll_total;
    v.pending_press->scroll_total = static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, INT32_MIN, INT32_MAX));
    return;
  }
  press.request = ++v.history_requests;
  const std::uint64_t request = press.request;
  const std::string pane = press.pane;
  v.pending_press = std::move(press);
  // Without an executor no fetch starts, and the press stays parked.
  if (!v.exec) return;
  auto rx = varlith::core::spawn_job(fetch_pane_history(v.connector, v.session_name, pane,
                                                    history_lines(varlith::settings(cx.app()).scrollback)));
  // The answer is taken in a task posted to the executor, and the view is held weakly because it
  // may close first. A job that ended without a value becomes the error "stopped", so the parked
  // press is still settled.
  rx.on_ready([rx, poster = v.exec->poster(), weak = cx.weak_entity(), app = &cx.app(), request]() mutable {
    poster.post([rx, weak, app, request]() mutable {
      auto value = rx.try_take();
      varlith::core::Result<PaneHistory> r = value ? std::move(*value) : varlith::core::fail(std::string("stopped"));
      weak.update(*app, [&](TerminalView& tv, Vx& c) { apply_pane_history(tv, request, std::move(r), c); });
    });
  });
}

void apply_pane_history(TerminalView& v, std::uint64_t request, varlith::core::Result<PaneHistory> r, Vx& cx) {
  // An answer to a press that was since replaced or dropped is ignored here.
  if (!v.pending_press || v.pending_press->request != request) return;
  PendingPanePress press = std::move(*v.pending_press);
  // Taken out before anything else is decided, so one press cannot be applied twice.
  v.pending_press.reset();
  if (!pane_still_there(v, press.pane, press.rect)) return;
  const bool click = press.kind == PendingPanePress::Kind::click;
  // A failed fetch and a history with one of these flags set end alike: the pane is marked and the
  // gesture goes to the program instead.
  if (!r || r->alt || r->mouse || r->inMode) {
    if (!r) log(Level::Debug, kTarget, fmt::format("pane history {}: {}", press.pane, r.error().chain()));
    v.history_unusable_at[press.pane] = selection_now(v);
    if (click) {
      // Replays the gesture in the order it happened: the press where it began, one motion to the
      // latest cell if the pointer moved, then the release if there was one.
      send_mouse_report(v, 0, press.press.col, press.press.row, true);
      if (press.moved) send_mouse_report(v, 32, press.current.col, press.current.row, true);
      if (press.released) {
        send_mouse_report(v, 0, press.current.col, press.current.row, false);
        cx.emit(TerminalEvent{event::ReportedClick{}});
      } else {
        // The button is still down, so the view is left in the state of a drag that is being
        // reported.
        v.drag_reporting = true;
        v.button_held = true;
      }
    } else {
      // Widened before abs because the merged total can be INT32_MIN, whose absolute value does
      // not fit in 32 bits. A total of 25 sends 10 reports.
      const int n = static_cast<int>(std::min<std::int64_t>(std::abs(std::int64_t(press.scroll_total)), kMostReports));
      std::string bytes;
      for (int i = 0; i < n; i++) bytes += mouse_report(64, press.press.col, press.press.row, true);
      varlith::core::write_session(v.term_session, std::move(bytes));
    }
    cx.notify();
    return;
  }
  // The mode and this local share one terminal, so the selection or offset set below is also the
  // mode's.
  std::shared_ptr<term::Terminal> snapshot = varlith::core::pane_snapshot(*r, varlith::settings(cx.app()).scrollback);
  SelectionMode m;
  m.pane = press.pane;
  m.rect = press.rect;
  m.snapshot = snapshot;
  m.press_col = press.press.col;
  m.press_row = press.press.row;
  if (click) {
    // A single click that is still held and has not moved may yet turn out to be a plain click,
    // which selection_release reports to the program. A double click selects at once.
    const bool pending = !press.released && !press.moved && press.click_count == 1;
    m.kind = pending ? SelectionMode::Kind::PendingClick : SelectionMode::Kind::Selecting;
    m.dragging = !press.released;
    if (auto start = snapshot_point(m, press.press.col, press.press.row, press.press.right)) {
      // If the pointer has left the pane by now, the selection begins and ends at the pressed
      // cell.
      auto end = snapshot_point(m, press.current.col, press.current.row, press.current.right);
      snapshot->set_selection(term::Selection{kind_for_clicks(press.click_count), *start, end.value_or(*start)});
    }
    v.selection_mode = std::move(m);
    // The release has already happened, so the selection is finished here. This must follow the
    // move into the view, where finish_snapshot_selection looks for it.
    if (press.released) finish_snapshot_selection(v, cx);
  } else {
    // The offset is read back after it is set, and if it is zero there is nothing scrolled to
    // show, so the mode is not opened.
    snapshot->grid().set_display_offset(static_cast<std::size_t>(std::max(press.scroll_total, 0)));
    if (snapshot->grid().display_offset() > 0) {
      m.kind = SelectionMode::Kind::Selecting;
      v.selection_mode = std::move(m);
    }
  }
  cx.notify();
}

// Ends the drag but keeps the mode open, so the selected text stays on show. A selection without
// text is removed and leaves the clipboard as it was.
void finish_snapshot_selection(TerminalView& v, Vx& cx) {
  if (!v.selection_mode) return;
  v.selection_mode->dragging = false;
  term::Terminal& s = *v.selection_mode->snapshot;
  const std::string text = s.selection() ? s.selection_text() : std::string();
  if (text.empty()) s.set_selection(std::nullopt);
  else if (varlith::settings(cx.app()).copyOnSelect)
    cx.app().platform().write_clipboard(ui::Selection::clipboard, {ui::ClipboardItem{text, {}}});
}

// Dropping the parked press also makes a fetch still under way harmless to the view, as its answer
// finds no matching request.
void leave_selection_mode(TerminalView& v, Vx& cx) {
  if (!v.selection_mode && !v.pending_press) return;
  v.selection_mode.reset();
  v.pending_press.reset();
  cx.notify();
}

// Switching on changes only the flag, while switching off also closes an open snapshot.
void set_ui_mode(TerminalView& v, bool on, Vx& cx) {
  v.ui_mode = on;
  if (!on) leave_selection_mode(v, cx);
}

// Needs an open selection_mode, as do selection_move, selection_release and selection_wheel. A
// press outside the pane closes the mode and returns false, which tells the caller that it was not
// used here. The reference m is dead after that.
bool selection_press(TerminalView& v, const GridPoint& p, int click_count, Vx& cx) {
  SelectionMode& m = *v.selection_mode;
  auto at = snapshot_point(m, p.col, p.row, p.right);
  if (!at) {
    leave_selection_mode(v, cx);
    return false;
  }
  m.snapshot->set_selection(term::Selection{kind_for_clicks(click_count), *at, *at});
  m.dragging = true;
  cx.notify();
  return true;
}

// A pending click becomes a selection as soon as the pointer reaches another cell, and from then
// on the snapshot is drawn.
void selection_move(TerminalView& v, const GridPoint& p, Vx& cx) {
  SelectionMode& m = *v.selection_mode;
  if (m.kind == SelectionMode::Kind::PendingClick && (p.col != m.press_col || p.row != m.press_row))
    m.kind = SelectionMode::Kind::Selecting;
  // A drag beyond the pane goes on at its edge: with left 10 and width 20, column 40 is taken as
  // 29.
  const int col = std::clamp<int>(p.col, m.rect.left, m.rect.left + m.rect.width - 1);
  const int row = std::clamp<int>(p.row, m.rect.top, m.rect.top + m.rect.height - 1);
  auto at = snapshot_point(m, col, row, p.right);
  if (auto s = m.snapshot->selection(); s && at) {
    s->end = *at;
    m.snapshot->set_selection(s);
  }
  cx.notify();
}

// Returns whether the release was used. It is false when no button was held on the snapshot, as
// after a mode opened by scrolling.
bool selection_release(TerminalView& v, Vx& cx) {
  SelectionMode& m = *v.selection_mode;
  if (m.kind == SelectionMode::Kind::PendingClick) {
    // Copied first, because leave_selection_mode destroys the object that m refers to.
    const int col = m.press_col, row = m.press_row;
    leave_selection_mode(v, cx);
    send_mouse_report(v, 0, col, row, true);
    send_mouse_report(v, 0, col, row, false);
    cx.emit(TerminalEvent{event::ReportedClick{}});
    return true;
  }
  if (m.dragging) {
    finish_snapshot_selection(v, cx);
    cx.notify();
    return true;
  }
  return false;
}

// Positive lines go back into the history. The sum is made in 64 bits and held at zero, so a large
// step down stops at the bottom.
void selection_wheel(TerminalView& v, std::int32_t lines, Vx& cx) {
  auto& g = v.selection_mode->snapshot->grid();
  const std::int64_t off = std::int64_t(g.display_offset()) + lines;
  g.set_display_offset(static_cast<std::size_t>(std::max<std::int64_t>(off, 0)));
  // Scrolling down to the bottom closes the mode and brings the live pane back. The reference g
  // must not be used after this.
  if (lines < 0 && g.display_offset() == 0) leave_selection_mode(v, cx);
  cx.notify();
}

// None while a click is pending, even though the snapshot may already hold a selection by then.
std::optional<std::string> snapshot_selected_text(const TerminalView& v) {
  if (!v.selection_mode || v.selection_mode->kind != SelectionMode::Kind::Selecting) return std::nullopt;
  const term::Terminal& s = *v.selection_mode->snapshot;
  if (!s.selection()) return std::nullopt;
  std::string text = s.selection_text();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace varlith::terminal

namespace varlith::terminal {

// While a click is pending the live pane stays on show, so a plain click does not make the screen
// change.
void place_snapshot_cells(const TerminalView& v, std::vector<std::vector<StyledCell>>& rows, const ThemeColours& theme,
                          std::optional<std::pair<int, int>>& cursor) {
  if (!v.selection_mode || v.selection_mode->kind != SelectionMode::Kind::Selecting) return;
  const SelectionMode& m = *v.selection_mode;
  const term::Terminal& s = *m.snapshot;
  const auto& g = s.grid();
  const int off = static_cast<int>(g.display_offset());
  const ColourOverrides none{};
  const int left = m.rect.left, right = m.rect.left + m.rect.width;
  for (int r = 0; r < m.rect.height && r < g.rows(); r++) {
    const int on_grid = m.rect.top + r;
    if (on_grid >= static_cast<int>(rows.size())) break;
    auto& row = rows[static_cast<std::size_t>(on_grid)];
    // The live cells in the pane's columns go first, so that none shows through where the snapshot
    // gives no cell. Cells of neighbouring panes in the row are kept.
    std::erase_if(row, [&](const StyledCell& c) { return c.column >= left && c.column < right; });
    // The same mapping as in snapshot_point: with an offset of 5, the pane's top row shows line
    // -5.
    const int line = r - off;
    const term::Row& sr = g.line(line);
    const bool any = s.selection().has_value();
    for (int c = 0; c < m.rect.width && c < static_cast<int>(sr.cells.size()) && c < s.cols(); c++)
      if (auto cell = resolve_cell_style(s, sr.cells[static_cast<std::size_t>(c)], c + left, none, theme,
                                         any && s.selected(line, c)))
        row.push_back(std::move(*cell));
    // The new cells were appended behind those of panes further right, so the row is put back in
    // column order.
    std::stable_sort(row.begin(), row.end(), [](const StyledCell& a, const StyledCell& b) { return a.column < b.column; });
  }
  // The cursor pair is row first, hence the swapped arguments. The live cursor has no place over
  // the snapshot's text.
  if (cursor && m.rect.contains(cursor->second, cursor->first)) cursor.reset();
}

}  // namespace varlith::terminal

/*
 * Turns pointer events in window pixels into grid cells and passes them on by a fixed priority: to
 * links and pane marks, to a pane history request, to the program on the session as SGR reports,
 * or to the emulator's own selection and scrollback. The press picks the route and leaves it in
 * the view (pressed_link, pending_press, drag_reporting, button_held, dragged_divider), and the
 * held moves and the release follow that state instead of choosing again. Wheel turns are first
 * gathered into whole lines and then take a similar choice of routes on their own.
 */
#include <cmath>
#include <limits>

#include "desktop/app/views/terminal/pointer.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/shell/features.hpp"
#include "fmt/format.h"

namespace varlith::terminal {

namespace {

using namespace std::chrono_literals;
constexpr auto kClaimEvery = 2s;
constexpr auto kDividerEvery = 80ms;
// Bounds the reports or arrow keys one wheel event can write; scrolling the emulator's own history
// is not bound by it.
constexpr int kMouseMostReports = 10;

// With an executor the time comes from its clock, so the size claim and divider intervals follow
// that clock and not the real one.
Clock::time_point mouse_now_of(const TerminalView& v) { return v.exec ? v.exec->clock().now() : Clock::now(); }

bool reports_mouse(const ModeBits& m) { return m.sgr && m.mouse; }

// A divider is the column just past a pane's right edge or the row just past its bottom: a pane at
// left 0 with width 40 has its divider in column 40. The first pane that matches wins, and the
// marker holds the column or the row according to its kind.
DividerMarker divider_at(const TerminalView& v, int col, int row) {
  if (v.pane_boxes.size() < 2 || !v.divider_drag) return {};
  for (const auto& p : v.pane_boxes) {
    if (col == p.left + p.width && row >= p.top && row < p.top + p.height)
      return {DividerKind::vertical, static_cast<std::uint16_t>(col)};
    if (row == p.top + p.height && col >= p.left && col < p.left + p.width)
      return {DividerKind::horizontal, static_cast<std::uint16_t>(row)};
  }
  return {};
}

// The mark takes the last two columns of a pane's top row: with left 10 and width 20 these are
// columns 28 and 29. Panes narrower than 4 columns have none.
std::optional<std::string> close_mark_at(const TerminalView& v, int col, int row) {
  if (!v.on_this_computer || v.pane_boxes.size() < 2) return std::nullopt;
  for (const auto& p : v.pane_boxes)
    if (p.width >= 4 && row == p.top && col >= p.left + p.width - 2 && col < p.left + p.width) return p.id;
  return std::nullopt;
}

// Counts above 3 fall back to Simple, so a fourth quick click starts a plain selection again.
term::SelectionKind mouse_kind_for_clicks(int count) {
  return count == 2 ? term::SelectionKind::Word : count == 3 ? term::SelectionKind::Line : term::SelectionKind::Simple;
}

bool mouse_motion_or_drag(const TerminalView& v) {
  return v.term_session.shared->with_terminal([](term::Terminal& t, term::Processor&) {
    return t.modes().mouse == term::MouseMode::Drag || t.modes().mouse == term::MouseMode::Motion;
  });
}

}  // namespace

// The result points into v.pane_boxes and is valid only until that vector changes, so copy what
// must outlive it, as the pending presses do with the id and rectangle.
const PaneBox* pane_at(const TerminalView& v, int col, int row) {
  for (const auto& p : v.pane_boxes)
    if (col >= p.left && col < p.left + p.width && row >= p.top && row < p.top + p.height) return &p;
  return nullptr;
}

// Gives nothing until the cell metrics are known. Points outside the grid are pulled to its
// nearest edge cell, so a drag that leaves the grid still has a cell. The line counts from the
// live screen: row 3 with the display scrolled back by 10 is line -7.
std::optional<GridPoint> pixel_to_cell(const TerminalView& v, ui::Point p) {
  if (!v.cell_metrics) return std::nullopt;
  const float cw = v.cell_metrics->cell_width, ch = v.cell_metrics->cell_height;
  const float x = std::max(0.0f, p.x - v.grid_origin.x) / cw, y = std::max(0.0f, p.y - v.grid_origin.y) / ch;
  return v.term_session.shared->with_terminal([&](term::Terminal& t, term::Processor&) {
    GridPoint g;
    // The limit is applied before the cast, since a float too large for an int has no defined
    // conversion.
    g.col = static_cast<int>(std::min<double>(std::floor(x), t.cols() - 1));
    g.row = static_cast<int>(std::min<double>(std::floor(y), t.rows() - 1));
    g.line = g.row - static_cast<int>(t.grid().display_offset());
    // True in the right half of the cell, which tells a selection on which side of the character
    // it starts or ends.
    g.right = x - std::floor(x) >= 0.5f;
    return g;
  });
}

std::string mouse_report(int button, int col, int row, bool pressed) {
  // Cells count from 0 here and from 1 in the report: button 0 pressed at column 4, row 2 gives
  // ESC [ < 0 ; 5 ; 3 M.
  return fmt::format("\x1b[<{};{};{}{}", button, col + 1, row + 1, pressed ? 'M' : 'm');
}

void send_mouse_report(TerminalView& v, int button, int col, int row, bool pressed) {
  varlith::core::write_session(v.term_session, mouse_report(button, col, row, pressed));
}

// Rounds down and not towards zero, so the remainder kept is not negative. From an empty
// remainder, 1.5 gives 1 line and keeps 0.5, while -0.25 gives -1 and keeps 0.75, which the next
// three turns of -0.25 use up without another line.
std::int32_t take_wheel_lines(float& remainder, float lines) {
  const double sum = double(remainder) + double(lines);
  // The remainder is cleared too, as a NaN left in it would spoil the later sums.
  if (!std::isfinite(sum)) {
    remainder = 0;
    return 0;
  }
  const double whole = std::floor(sum);
  constexpr double lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  // Checked before the cast below, which is undefined for a double outside the 32-bit range.
  if (whole < lo || whole > hi) {
    remainder = 0;
    return whole < lo ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
  }
  if (whole == 0) {
    remainder = static_cast<float>(sum);
    return 0;
  }
  remainder = static_cast<float>(sum - whole);
  return static_cast<std::int32_t>(whole);
}

// The order of the cases is their priority, and a case that takes the press returns: selection
// mode, a link with control held, a close mark, a pane history, a report to the program, and last
// the emulator's own selection. Dismissing the menu or the notice does not use up the press.
void on_mouse_down(TerminalView& v, const ui::MouseEvent& e, ui::AppWindow* w, Vx& cx) {
  if (w) w->focus(v.focus_handle);
  v.pointer_mods = e.mods;
  cx.emit(TerminalEvent{event::Pressed{}});
  if (v.menu_link) {
    v.menu_link.reset();
    cx.notify();
  } else if (v.notice) {
    v.notice.reset();
    cx.notify();
  }
  auto p = pixel_to_cell(v, e.position);
  if (!p) return;
  if (v.selection_mode && selection_press(v, *p, e.click_count, cx)) return;
  const bool ctrl = e.mods & ui::mod_control, shift = e.mods & ui::mod_shift;
  v.pressed_link.reset();
  // A plain click on a link is only remembered here and the press goes on below; on_mouse_up opens
  // the menu if the button is released on the same cell.
  if (e.click_count == 1 && !ctrl && !shift && !feature_disabled("linkMenu"))
    if (auto link = link_under_pointer(v, p->col, p->line)) v.pressed_link = AnchoredLink{*link, e.position, p->col, p->row};
  if (ctrl)
    if (auto link = link_under_pointer(v, p->col, p->line)) {
      open_link(v, *link, std::pair{p->col, p->row}, cx);
      return;
    }
  if (auto pane = close_mark_at(v, p->col, p->row)) {
    cx.emit(TerminalEvent{event::ClosePane{*pane}});
    return;
  }
  const ModeBits m = terminal_mode(v);
  // The press is held back until it is clear whether it is a click for the program or the start of
  // a selection, so no report goes out yet. Divider cells are left out because dragging them has
  // to reach the program as reports. Shift skips this case and the next, which leaves the press to
  // the local selection.
  if (v.ui_mode && !shift && divider_at(v, p->col, p->row).kind == DividerKind::none && reports_mouse(m))
    if (const PaneBox* pane = pane_at(v, p->col, p->row); pane && !history_recently_unusable(v, pane->id)) {
      PendingPanePress press;
      press.kind = PendingPanePress::Kind::click;
      press.pane = pane->id;
      press.rect = {pane->left, pane->top, pane->width, pane->height};
      press.click_count = e.click_count;
      press.press = press.current = *p;
      request_pane_history(v, std::move(press), cx);
      return;
    }
  if (m.mouse && !shift) {
    // A program that asked for the mouse without SGR coordinates gets no report, and the press
    // falls through to the local selection.
    v.drag_reporting = m.sgr;
    if (m.sgr) {
      if (v.pane_boxes.size() >= 2) {
        v.dragged_divider = divider_at(v, p->col, p->row);
        cx.notify();
      }
      send_mouse_report(v, 0, p->col, p->row, true);
      v.button_held = true;
      return;
    }
  }
  v.drag_reporting = false;
  // Anchor and end start on the same point; on_mouse_move then moves the end alone.
  const term::Point at{p->line, p->col, p->right};
  v.term_session.shared->with_terminal([&](term::Terminal& t, term::Processor&) {
    t.set_selection(term::Selection{mouse_kind_for_clicks(e.click_count), at, at});
  });
  v.button_held = true;
  cx.notify();
}

void on_mouse_up(TerminalView& v, const ui::MouseEvent& e, Vx& cx) {
  auto p = pixel_to_cell(v, e.position);
  // The exchange clears the remembered link whatever the outcome, so it cannot match a later
  // release. The release still runs through the cases below.
  if (auto pressed = std::exchange(v.pressed_link, std::nullopt); pressed && p && p->col == pressed->col &&
                                                                  p->row == pressed->row) {
    v.menu_link = std::move(*pressed);
    cx.notify();
  }
  if (v.pending_press && v.pending_press->kind == PendingPanePress::Kind::click) {
    auto& press = *v.pending_press;
    press.released = true;
    // A single click that stayed on its cell goes to the program late, as a press and a release
    // together. Otherwise the pending press stays, marked released, for the history to be applied
    // to.
    if (!press.moved && press.click_count == 1) {
      // Copied first because press refers into pending_press, which the reset destroys.
      const GridPoint at = press.press;
      v.pending_press.reset();
      send_mouse_report(v, 0, at.col, at.row, true);
      send_mouse_report(v, 0, at.col, at.row, false);
      cx.emit(TerminalEvent{event::ReportedClick{}});
    }
    return;
  }
  if (v.selection_mode && selection_release(v, cx)) return;
  if (!v.button_held) return;
  v.button_held = false;
  if (v.dragged_divider.kind != DividerKind::none) {
    v.dragged_divider = {};
    cx.notify();
  }
  if (v.drag_reporting) {
    if (p) send_mouse_report(v, 0, p->col, p->row, false);
    cx.emit(TerminalEvent{event::ReportedClick{}});
    return;
  }
  // A release that leaves no selected text, such as a plain click, drops the selection; otherwise
  // it stays visible whether or not it is copied.
  if (auto text = selected_text(v)) {
    if (varlith::settings(cx.app()).copyOnSelect)
      cx.app().platform().write_clipboard(ui::Selection::clipboard, {ui::ClipboardItem{std::move(*text), {}}});
    cx.notify();
  } else {
    clear_selection(v, cx);
  }
}

void on_mouse_move(TerminalView& v, const ui::MouseEvent& e, bool left_held, Vx& cx) {
  v.last_pointer = e.position;
  v.pointer_mods = e.mods;
  const bool shift = e.mods & ui::mod_shift;
  auto p = pixel_to_cell(v, e.position);
  if (!left_held) {
    const auto now = mouse_now_of(v);
    // The first eligible move claims at once, and later ones only when more than 2 s have passed.
    // The other hover moves send no report.
    if (v.window_active && !v.is_local_shell && !shift && p &&
        (!v.last_size_claim_at || now - *v.last_size_claim_at > kClaimEvery) && reports_mouse(terminal_mode(v)) &&
        !feature_disabled("claimSize")) {
      v.last_size_claim_at = now;
      send_mouse_report(v, 35, p->col, p->row, true);
      cx.emit(TerminalEvent{event::ClaimedSize{}});
    }
    update_hovered_link(v, e.position, e.mods & ui::mod_control, cx);
    DividerMarker divider;
    std::optional<std::string> close;
    if (v.pane_boxes.size() >= 2 && p) {
      divider = divider_at(v, p->col, p->row);
      close = close_mark_at(v, p->col, p->row);
    }
    // Both values are empty when there is no cell or fewer than two panes, so a stale highlight
    // goes away. Comparing first avoids a repaint for moves that change nothing.
    if (divider != v.hovered_divider || close != v.hovered_close) {
      v.hovered_divider = divider;
      v.hovered_close = std::move(close);
      cx.notify();
    }
    if (v.on_this_computer && p)
      if (const PaneBox* pane = pane_at(v, p->col, p->row); pane && !pane->active) {
        const std::string id = pane->id;
        // The flags change here at once, so the next move over this pane finds it active and does
        // not emit FocusPane again.
        for (auto& b : v.pane_boxes) b.active = b.id == id;
        cx.emit(TerminalEvent{event::FocusPane{id}});
      }
    return;
  }
  if (v.pending_press && v.pending_press->kind == PendingPanePress::Kind::click && !v.pending_press->released) {
    // Moving within one cell still counts as a click. Once moved is set, going back to the first
    // cell does not undo it.
    if (p && (p->col != v.pending_press->current.col || p->row != v.pending_press->current.row)) {
      v.pending_press->moved = true;
      v.pending_press->current = *p;
    }
    return;
  }
  if (v.selection_mode && v.selection_mode->dragging) {
    if (p) selection_move(v, *p, cx);
    return;
  }
  if (!v.button_held || !p) return;
  if (!v.drag_reporting) {
    v.term_session.shared->with_terminal([&](term::Terminal& t, term::Processor&) {
      if (auto s = t.selection()) {
        s->end = term::Point{p->line, p->col, p->right};
        t.set_selection(s);
      }
    });
    cx.notify();
    return;
  }
  // Programs that asked for clicks alone get no motion reports.
  if (mouse_motion_or_drag(v)) send_mouse_report(v, 32, p->col, p->row, true);
  if (v.dragged_divider.kind != DividerKind::none) {
    const auto now = mouse_now_of(v);
    // This limits the event and not the reports above, which go out for every move.
    if (now - v.last_divider_event_at > kDividerEvery) {
      v.last_divider_event_at = now;
      cx.emit(TerminalEvent{event::DividerDragged{}});
    }
  }
}

void on_wheel(TerminalView& v, ui::Point position, float delta, bool pixels, std::uint8_t mods, Vx& cx) {
  if (!v.cell_metrics) return;
  const float lines_in = pixels ? delta / v.cell_metrics->cell_height : delta;
  const std::int32_t lines = take_wheel_lines(v.wheel_remainder, lines_in);
  if (lines == 0) return;
  if (v.selection_mode) {
    selection_wheel(v, lines, cx);
    return;
  }
  // Turns made while the history is awaited add to the waiting request instead of starting
  // another; the sum is made in 64 bits and then clamped.
  if (v.pending_press && v.pending_press->kind == PendingPanePress::Kind::scroll) {
    const std::int64_t sum = std::int64_t(v.pending_press->scroll_total) + lines;
    v.pending_press->scroll_total = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    return;
  }
  const bool shift = mods & ui::mod_shift;
  auto p = pixel_to_cell(v, position);
  // Only an upward turn asks for a pane's history; a downward one goes on to the cases below.
  if (v.ui_mode && !shift && lines > 0 && p)
    if (const PaneBox* pane = pane_at(v, p->col, p->row); pane && !history_recently_unusable(v, pane->id)) {
      PendingPanePress press;
      press.kind = PendingPanePress::Kind::scroll;
      press.pane = pane->id;
      press.rect = {pane->left, pane->top, pane->width, pane->height};
      press.scroll_total = lines;
      press.press = press.current = *p;
      request_pane_history(v, std::move(press), cx);
      return;
    }
  // The absolute value is taken in 64 bits because the lowest 32-bit number has no positive
  // counterpart there.
  const int n = static_cast<int>(std::min<std::int64_t>(std::abs(std::int64_t(lines)), kMouseMostReports));
  const ModeBits m = terminal_mode(v);
  if (!shift && reports_mouse(m)) {
    if (!p) return;
    std::string bytes;
    for (int i = 0; i < n; i++) bytes += mouse_report(lines > 0 ? 64 : 65, p->col, p->row, true);
    varlith::core::write_session(v.term_session, std::move(bytes));
    return;
  }
  if (!(m.alt && m.alt_scroll)) {
    v.term_session.shared->with_terminal([&](term::Terminal& t, term::Processor&) {
      auto& g = t.grid();
      // Up is positive and adds to the offset, and going below the live screen stops at 0: offset
      // 2 with -5 lines gives 0.
      const std::int64_t off = std::int64_t(g.display_offset()) + lines;
      g.set_display_offset(static_cast<std::size_t>(std::max<std::int64_t>(off, 0)));
    });
    cx.notify();
    return;
  }
  // On the alternate screen with alternate scroll on, the wheel becomes cursor up and down keys,
  // so full-screen programs such as pagers scroll without mouse support.
  std::string keys;
  for (int i = 0; i < n; i++) keys += lines > 0 ? "\x1bOA" : "\x1bOB";
  varlith::core::write_session(v.term_session, std::move(keys));
}

void on_modifiers_changed(TerminalView& v, std::uint8_t mods, Vx& cx) {
  v.pointer_mods = mods;
  // A key change carries no position, so the last one seen is used; pressing control over a link
  // takes effect without moving the pointer.
  update_hovered_link(v, v.last_pointer, mods & ui::mod_control, cx);
}

}  // namespace varlith::terminal

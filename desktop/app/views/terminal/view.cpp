#include "desktop/app/views/terminal/view.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "desktop/app/views/terminal/keys.hpp"
#include "desktop/app/views/terminal/pointer.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/core/shell.hpp"
#include "desktop/core/ttyd.hpp"
#include "fmt/format.h"

namespace varlith::terminal {

namespace {

using namespace std::chrono_literals;
constexpr auto kBlink = 530ms;
constexpr auto kNotice = 5000ms;
constexpr auto kFlash = 450ms;
constexpr auto kFlashTimer = 470ms;

Clock::time_point now_of(const TerminalView& v) {
  return v.exec ? v.exec->clock().now() : Clock::now();
}

// The session calls its wake function from its own thread; the view hears it
// on the UI thread, once per batch however many wakes came meanwhile.
std::function<void()> view_waker(ui::App& app, ui::Executor& exec, std::shared_ptr<std::atomic<bool>> queued,
                                 std::shared_ptr<ui::WeakEntity<TerminalView>> self) {
  return [&app, poster = exec.poster(), queued, self]() mutable {
    if (queued->exchange(true)) return;
    poster.post([&app, queued, self] {
      queued->store(false);
      self->update(app, [](TerminalView& v, Vx& cx) { on_session_wakeup(v, cx); });
    });
  };
}

// Whether the last painted frame of its window drew the view (a frame
// that only moves pulsing dots shows what that one did): one in a tab in
// the background keeps the focus it had when it was last drawn.
bool shown(const TerminalView& v, ui::App& app) {
  for (const ui::AppWindow* w : app.windows())
    if (w == v.drawn_window) return w->painted() == v.drawn_frame + 1;
  return false;
}

// Whether the cursor may blink at all: a view that is not focused in the
// active window, or with blinking off, shows a steady cursor.
bool blink_wanted(const TerminalView& v, ui::App& app) {
  return v.focused && v.window_active && varlith::settings(app).cursorBlink;
}

// ...and one that is not shown blinks for nobody.
bool may_blink(const TerminalView& v, ui::App& app) { return blink_wanted(v, app) && shown(v, app); }

// Ticks while the cursor may blink; then it parks, so that a view with a
// steady cursor wakes nobody, until the render sees it may blink again.
ui::Task blink_loop(ui::Executor& exec, ui::App& app, ui::WeakEntity<TerminalView> self) {
  for (;;) {
    co_await exec.sleep(kBlink);
    bool parked = false;
    if (!self.update(app, [&](TerminalView& v, Vx& cx) {
          update_cursor_blink(v, cx);
          parked = v.blink_parked = !may_blink(v, cx.app());
        }))
      co_return;
    if (parked) co_return;
  }
}

term::CursorShape cursor_shape_of(varlith::core::state::Cursor c) {
  switch (c) {
    case varlith::core::state::Cursor::Beam: return term::CursorShape::Beam;
    case varlith::core::state::Cursor::Underline: return term::CursorShape::Underline;
    case varlith::core::state::Cursor::Block: break;
  }
  return term::CursorShape::Block;
}

template <class Start>
TerminalViewEntity make_view(ui::App& app, ui::Executor& exec, Start start) {
  auto self = std::make_shared<ui::WeakEntity<TerminalView>>();
  TerminalViewEntity e = app.create<TerminalView>();
  *self = e.downgrade();
  e.update(app, [&](TerminalView& v, Vx&) {
    v.exec = &exec;
    v.focus_handle = app.focus_handle();
    v.term_session = start(view_waker(app, exec, v.wake_queued, self));
    v.last_input_at = v.last_divider_event_at = now_of(v);
    v.blink_task = exec.spawn(blink_loop(exec, app, e.downgrade()));
  });
  return e;
}

}  // namespace

std::string_view event_name(const TerminalEvent& e) {
  static constexpr std::array<std::string_view, 14> names{
      "Changed",     "Bell",      "Connected",         "ReportedClick", "FocusPane", "DividerDragged", "ClosePane",
      "OpenFile",    "Pressed",   "ClaimedSize",       "OutOfPtys",     "ReviewGhostShells", "ShellExited", "Attached"};
  return names[e.index()];
}

TerminalView::~TerminalView() {
  if (term_session.shared) term_session.input.send(varlith::core::session_input::Close{});
}

EmulationOptions emulation_options(ui::App& app) {
  const auto& s = varlith::settings(app);
  return {static_cast<std::size_t>(s.scrollback), cursor_shape_of(s.cursor)};
}

varlith::core::Connector local_shell_connector() {
  return varlith::core::make_connector([](bool) -> varlith::core::Task<varlith::core::Result<varlith::core::ApiTarget>> {
    co_return varlith::core::fail(std::string(kLocalShellNoKelm));
  });
}

TerminalViewEntity new_session_view(ui::App& app, ui::Executor& exec, varlith::core::Connector connector,
                                    std::string session, std::string client, bool on_this_computer) {
  EmulationOptions o = emulation_options(app);
  auto e = make_view(app, exec, [&](std::function<void()> wake) {
    varlith::core::SessionOptions so{session, client, {100, 30, 8, 16}, o.scrollback, o.cursor};
    return varlith::core::start_remote_session(connector, std::move(so), std::move(wake));
  });
  e.update(app, [&](TerminalView& v, Vx&) {
    v.connector = std::move(connector);
    v.session_name = std::move(session);
    v.client_id = std::move(client);
    v.on_this_computer = on_this_computer;
  });
  return e;
}

TerminalViewEntity start_local_shell(ui::App& app, ui::Executor& exec, std::optional<std::string> folder) {
  EmulationOptions o = emulation_options(app);
  auto e = make_view(app, exec, [&](std::function<void()> wake) {
    varlith::core::LocalShellOptions lo;
    lo.working_directory = std::move(folder);
    lo.scrollback = o.scrollback;
    lo.cursor = o.cursor;
    return varlith::core::start_local_shell_session(std::move(lo), std::move(wake));
  });
  e.update(app, [&](TerminalView& v, Vx&) {
    v.connector = local_shell_connector();
    v.on_this_computer = true;
    v.is_local_shell = true;
  });
  return e;
}

void on_session_wakeup(TerminalView& v, Vx& cx) {
  auto& sh = *v.term_session.shared;
  v.last_input_at = now_of(v);
  v.cursor_blink_off = false;
  sh.clear_redraw();
  if (auto clip = sh.take_clipboard(); clip && v.focused)
    cx.app().platform().write_clipboard(ui::Selection::clipboard, {ui::ClipboardItem{std::move(*clip), {}}});
  if (sh.take_bell()) cx.emit(TerminalEvent{event::Bell{}});
  SessionStatus s = sh.session_status();
  const bool live = std::holds_alternative<ss::Live>(s);
  if (live && !v.was_live) cx.emit(TerminalEvent{event::Connected{}});
  v.was_live = live;
  if (sh.take_attached()) cx.emit(TerminalEvent{event::Attached{}});
  if (v.is_local_shell) {
    auto* ended = std::get_if<ss::Ended>(&s);
    const bool exited = ended && ended->message == "the shell exited";
    if (exited && !v.shell_exit_reported) cx.emit(TerminalEvent{event::ShellExited{}});
    v.shell_exit_reported = exited;
  }
  const bool no_pty = std::holds_alternative<ss::NoFreePty>(s);
  if (no_pty && !v.had_no_pty) cx.emit(TerminalEvent{event::OutOfPtys{}});
  v.had_no_pty = no_pty;
  cx.emit(TerminalEvent{event::Changed{}});
  // Output alone changes only what the grid element paints; a new status
  // shows a box, and the find bar and the selection mode read the text.
  const bool only_grid = v.woken_status == s && !v.find_bar && !v.selection_mode;
  v.woken_status = s;
  if (only_grid) cx.notify_paint();
  else cx.notify();
}

void resume_cursor_blink(const TerminalView& v, ui::App& app, ui::WeakEntity<TerminalView> self) {
  // Called while the view is being drawn: it is shown.
  if (!v.blink_parked || !v.exec || !blink_wanted(v, app)) return;
  v.blink_parked = false;
  v.blink_task = v.exec->spawn(blink_loop(*v.exec, app, std::move(self)));
}

void update_cursor_blink(TerminalView& v, Vx& cx) {
  bool hidden = false;
  const auto now = now_of(v);
  if (may_blink(v, cx.app()) && now >= v.last_input_at && now - v.last_input_at >= kBlink)
    hidden = !v.cursor_blink_off;
  if (hidden != v.cursor_blink_off) {
    v.cursor_blink_off = hidden;
    // A view no frame draws shows the change when it is drawn again. The
    // cursor's colours are live in the frame the window last painted, so
    // the blink draws that frame again with them alone, and its damage is
    // the cursor's cell.
    if (shown(v, cx.app()))
      for (ui::AppWindow* w : cx.app().windows())
        if (w == v.drawn_window) w->animate();
  }
}

void flash_notice(TerminalView& v, std::string text, Vx& cx) {
  v.notice = text;
  cx.notify();
  if (!v.exec) return;
  v.notice_timer = v.exec->after(kNotice, [app = &cx.app(), w = cx.weak_entity(), text] {
    w.update(*app, [&](TerminalView& view, Vx& c) { clear_notice_if_same(view, text, c); });
  });
}

void clear_notice_if_same(TerminalView& v, const std::string& text, Vx& cx) {
  if (v.notice != text) return;
  v.notice.reset();
  cx.notify();
}

void show_open_failure(TerminalView& v, std::string_view error, Vx& cx) {
  flash_notice(v, fmt::format("not opened: {}", error), cx);
}

void set_session_panes(TerminalView& v, std::vector<PaneBox> panes, Vx& cx) {
  if (panes != v.pane_boxes) {
    v.pane_boxes = std::move(panes);
    if (v.selection_mode && !std::any_of(v.pane_boxes.begin(), v.pane_boxes.end(), [&](const PaneBox& p) {
          const PaneRect& r = v.selection_mode->rect;
          return p.id == v.selection_mode->pane && p.left == r.left && p.top == r.top && p.width == r.width &&
                 p.height == r.height;
        }))
      leave_selection_mode(v, cx);
    cx.notify();
  }
  const bool flash = std::exchange(v.flash_pending, false);
  if (flash && v.pane_boxes.size() > 1) {
    v.flash_until = now_of(v) + kFlash;
    cx.notify();
    if (v.exec)
      v.flash_timer = v.exec->after(kFlashTimer, [app = &cx.app(), w = cx.weak_entity()] {
        w.update(*app, [](TerminalView& view, Vx& c) { end_pane_flash(view, c); });
      });
  }
}

void end_pane_flash(TerminalView& v, Vx& cx) {
  v.flash_until.reset();
  cx.notify();
}

void set_divider_drag(TerminalView& v, bool on, Vx& cx) {
  if (v.divider_drag == on) return;
  v.divider_drag = on;
  if (!on && (v.hovered_divider.kind != DividerKind::none || v.dragged_divider.kind != DividerKind::none)) {
    v.hovered_divider = v.dragged_divider = {};
    cx.notify();
  }
}

ModeBits terminal_mode(const TerminalView& v) {
  return v.term_session.shared->with_terminal([](term::Terminal& t, term::Processor&) {
    const auto& m = t.modes();
    return ModeBits{m.cursor_keys,
                    m.bracketed_paste,
                    m.mouse != term::MouseMode::None,
                    m.mouse_encoding == term::MouseEncoding::Sgr,
                    t.alt_screen(),
                    m.alternate_scroll};
  });
}

void write_input(TerminalView& v, std::string bytes, Vx& cx) {
  leave_selection_mode(v, cx);
  const bool moved = v.term_session.shared->with_terminal([](term::Terminal& t, term::Processor&) {
    bool changed = t.selection().has_value() || t.grid().display_offset() != 0;
    t.set_selection(std::nullopt);
    if (t.grid().display_offset() != 0) t.grid().set_display_offset(0);
    return changed;
  });
  varlith::core::write_session(v.term_session, std::move(bytes));
  // Typing changes nothing on screen until the echo comes: a frame drawn
  // now would only hold the echo's frame back by its own length.
  if (moved) cx.notify();
}

bool on_key_down(TerminalView& v, const ui::KeyEvent& e, Vx& cx) {
  v.last_input_at = now_of(v);
  if (v.cursor_blink_off) {
    v.cursor_blink_off = false;
    cx.notify();
  }
  if (v.marked_text) return false;
  if (e.mods & ui::mod_super) return false;
  auto bytes = encode_key(e, terminal_mode(v).app_cursor);
  if (!bytes) return false;
  write_input(v, std::move(*bytes), cx);
  return true;
}

void commit_text(TerminalView& v, const std::string& text, Vx& cx) {
  const bool composing = v.marked_text.has_value();
  v.marked_text.reset();
  if (!text.empty()) write_input(v, text, cx);
  if (composing) cx.notify();
}

void paste_text(TerminalView& v, std::string_view text, Vx& cx) {
  write_input(v, prepare_paste(text, terminal_mode(v).bracketed), cx);
}

void paste_clipboard(TerminalView&, ui::AppWindow&, Vx& cx) {
  // The platform may answer at once; the view is inside its update now.
  cx.app().defer([self = cx.weak_entity()](ui::App& app) {
    app.platform().read_clipboard(ui::Selection::clipboard,
                                  [self, &app](kelm::Result<std::vector<ui::ClipboardItem>> r) {
                                    if (!r) return;
                                    for (auto& item : *r)
                                      if (item.text && !item.text->empty()) {
                                        self.update(app, [&](TerminalView& v, Vx& c) { paste_text(v, *item.text, c); });
                                        return;
                                      }
                                  });
  });
}

std::optional<std::string> selected_text(const TerminalView& v) {
  return v.term_session.shared->with_terminal([](term::Terminal& t, term::Processor&) -> std::optional<std::string> {
    if (!t.selection()) return std::nullopt;
    std::string s = t.selection_text();
    if (s.empty()) return std::nullopt;
    return s;
  });
}

void copy_selection(TerminalView& v, ui::App& app) {
  if (auto text = v.selection_mode ? snapshot_selected_text(v) : selected_text(v))
    app.platform().write_clipboard(ui::Selection::clipboard, {ui::ClipboardItem{std::move(*text), {}}});
}

void clear_selection(TerminalView& v, Vx& cx) {
  v.term_session.shared->with_terminal([](term::Terminal& t, term::Processor&) { t.set_selection(std::nullopt); });
  cx.notify();
}

void scroll_page(TerminalView& v, bool up, Vx& cx) {
  v.term_session.shared->with_terminal([up](term::Terminal& t, term::Processor&) {
    auto& g = t.grid();
    const std::size_t page = static_cast<std::size_t>(t.rows());
    const std::size_t off = g.display_offset();
    g.set_display_offset(up ? off + page : (off > page ? off - page : 0));
  });
  cx.notify();
}

void clear_terminal_buffer(TerminalView& v, Vx& cx) {
  if (!v.is_local_shell) return;
  v.term_session.shared->with_terminal([](term::Terminal& t, term::Processor&) {
    auto& g = t.grid();
    const auto cur = t.cursor();
    term::Row keep = g.row(cur.row);
    t.set_selection(std::nullopt);
    g.fill_all({});
    g.clear_history();
    g.row(0) = std::move(keep);
    // Straight to the handler: the parser may hold half a sequence of the
    // program's output, which must not swallow ours.
    term::Params p;
    p.value[0] = 1;
    p.value[1] = static_cast<std::uint16_t>(std::min(cur.col, t.cols() - 1) + 1);
    p.count = 2;
    t.csi_dispatch(p, {}, 'H');
  });
  cx.notify();
}

void select_all_in_terminal(TerminalView& v, Vx& cx) {
  v.term_session.shared->with_terminal([](term::Terminal& t, term::Processor&) {
    const int top = -static_cast<int>(t.grid().history_size());
    t.set_selection(term::Selection{term::SelectionKind::Simple, {top, 0, false}, {t.rows() - 1, t.cols() - 1, true}});
  });
  cx.notify();
}

void retry_session(TerminalView& v, Vx& cx) {
  v.term_session.input.send(varlith::core::session_input::Reconnect{});
  cx.notify();
}

void review_ghost_shells(TerminalView&, Vx& cx) { cx.emit(TerminalEvent{event::ReviewGhostShells{}}); }

void drop_paths_on_terminal(TerminalView& v, const std::vector<std::string>& paths, ui::AppWindow* w, Vx& cx) {
  if (paths.empty()) return;
  for (const auto& p : paths)
    if (has_control_characters(p)) {
      flash_notice(v, "not dropped: a file name holds control characters", cx);
      return;
    }
  paste_text(v, quote_dropped_paths(paths), cx);
  if (w) w->focus(v.focus_handle);
  cx.notify();
}

void store_cell_metrics(const TerminalView& v, CellMetrics m, ui::Point origin, std::optional<ui::Rect> cursor) {
  v.cell_metrics = m;
  v.grid_origin = origin;
  v.cursor_cell = cursor;
}

void apply_emulation_options(TerminalView& v, const EmulationOptions& o) {
  v.term_session.shared->apply_terminal_options(o.scrollback, o.cursor);
}

std::vector<std::string> screen_lines(const TerminalView& v) {
  return v.term_session.shared->with_terminal([](term::Terminal& t, term::Processor&) {
    std::vector<std::string> out;
    const auto& g = t.grid();
    for (int r = 0; r < g.rows(); r++) {
      std::string line;
      for (const auto& c : g.row(r).cells) t.append_cell_text(line, c);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out.push_back(std::move(line));
    }
    return out;
  });
}

}  // namespace varlith::terminal

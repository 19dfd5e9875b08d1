// The pointer drags of a main window: a divider between the children of a
// split, the sidebar's edge, and a tab torn off the strip; and the drops of
// sidebar rows onto panes.
#include <algorithm>

#include "desktop/app/machine/localjobs.hpp"
#include "desktop/app/shell/start.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/panes.hpp"

namespace varlith::workspace {

// The focus moves only to a view of the active tab; an id not found there leaves it where it was.
void focus_pressed_view(PaneGroup& group, std::uint32_t view, Cx& cx) {
  auto* t = group.active_term();
  if (!t || t->focused == view) return;
  for (auto& v : t->views)
    if (v.id == view) {
      t->focused = view;
      cx.notify();
      return;
    }
}

// Here i is the child after the divider, so i = 2 drags divider 1, between children 1 and 2. The
// ratios are kept as they stood at the press, and every step is worked out from them.
void start_divider_drag(PaneGroup& group, std::size_t tab, std::vector<std::uint64_t> path, std::vector<float> ratios,
                        std::size_t i, bool row, ui::Point p) {
  // The first child has no divider before it, and i - 1 would wrap round to a huge index.
  if (i == 0) return;
  PaneState& s = panes_of(group);
  s.left_held = true;
  s.split_drag = DividerDrag{tab, std::move(path), std::move(ratios), i - 1, row ? p.y : p.x};
}

void start_sidebar_drag(PaneGroup& group) {
  PaneState& s = panes_of(group);
  s.left_held = true;
  s.split_drag = SidebarDrag{};
}

// Moves share from one neighbour to the other, so their sum and the other children stay the same,
// and neither falls below 0.08. With {0.5, 0.3, 0.2}, divider 0 and delta 0.4, the delta is held
// to 0.22 and the result is {0.72, 0.08, 0.2}.
std::optional<std::vector<float>> dragged_ratios(const std::vector<float>& copy, std::size_t divider, float delta) {
  if (divider + 1 >= copy.size() || !std::isfinite(delta)) return std::nullopt;
  float x = copy[divider], y = copy[divider + 1];
  float lo = 0.08f - x, hi = y - 0.08f;
  // Two neighbours that share less than 0.16 cannot both keep the minimum, and std::clamp is
  // undefined when its low bound exceeds its high one.
  if (lo > hi) return std::nullopt;
  float d = std::clamp(delta, lo, hi);
  std::vector<float> out = copy;
  out[divider] = x + d;
  out[divider + 1] = y - d;
  return out;
}

void drag_step(Workspace& ws, ui::Point p, bool left_held, Cx& cx) {
  PaneState& s = panes_of(ws.group);
  if (std::holds_alternative<std::monostate>(s.split_drag)) return;
  // A move with the button no longer held ends the drag as its release would have.
  if (!left_held) return end_drag(ws, cx);
  if (std::holds_alternative<SidebarDrag>(s.split_drag)) {
    ws.dock.drag_to(p.x);
    cx.notify();
    return;
  }
  auto& d = std::get<DividerDrag>(s.split_drag);
  auto b = ws.group.split_bounds->find(SplitKey{d.tab, d.path});
  // No bounds are known for this split, so the step is skipped, but the drag goes on and a later
  // move may find them.
  if (b == ws.group.split_bounds->end()) return;
  SplitNode* split = ws.group.split_at(d.tab, d.path);
  bool horizontal = split && !split->vertical;
  float extent = horizontal ? b->second.w : b->second.h;
  float pos = horizontal ? p.x : p.y;
  // Written this way round to refuse NaN as well as zero, before the division.
  if (!(extent > 0)) return;
  // The delta is the whole way from the press as a part of the split's extent, not the way since
  // the last move: 100 px in a split of 400 is 0.25. Rounding and clamping therefore do not add up
  // over a drag.
  auto ratios = dragged_ratios(d.ratios, d.divider, (pos - d.start) / extent);
  if (!ratios) return;
  if (split) split->ratios = std::move(*ratios);
  cx.notify();
}

void end_drag(Workspace& ws, Cx& cx) {
  PaneState& s = panes_of(ws.group);
  s.left_held = false;
  // Cleared as it is read, so a second call for the same release finds no drag and saves nothing.
  // Settings and tabs are saved here, once per drag, and not on each move.
  SplitDrag d = std::exchange(s.split_drag, std::monostate{});
  if (std::holds_alternative<SidebarDrag>(d)) {
    float width = ws.dock.width;
    update_settings(cx.app(), [&](Settings& st) { st.sidebarWidth = width; });
  } else if (std::holds_alternative<DividerDrag>(d)) {
    save_tabs(ws, cx);
  }
}

// Puts the window 140 left of and 14 above the drop, then pushes it back onto the display. An 800
// by 600 window dropped at 1400, 20 on a 1440 by 900 display at 0, 0 lands at 640, 6.
ui::Rect torn_off_bounds(ui::Rect window, std::optional<ui::Rect> display, ui::Point drop) {
  ui::Rect screen = display.value_or(ui::Rect{0, 0, window.w, window.h});
  // Capped at the display's size, so the upper limits below never fall under the display's own
  // origin.
  float w = std::min(window.w, screen.w), h = std::min(window.h, screen.h);
  // Without a display the window's own size stands in for it, from 0, 0.
  float ox = display ? screen.x : 0, oy = display ? screen.y : 0;
  float x = std::min(std::max(drop.x - 140, ox), ox + screen.w - w);
  float y = std::min(std::max(drop.y - 14, oy), oy + screen.h - h);
  return {x, y, w, h};
}

namespace {

// A window belongs to the display that holds its centre. The far edges are left out, so a centre
// on the border of two adjoining displays matches just one.
std::optional<ui::Display> display_of(ui::App& app, ui::Rect bounds) {
  float cx = bounds.x + bounds.w / 2, cy = bounds.y + bounds.h / 2;
  for (auto& d : app.platform().displays())
    if (d.bounds.x <= cx && cx < d.bounds.x + d.bounds.w && d.bounds.y <= cy && cy < d.bounds.y + d.bounds.h) return d;
  return std::nullopt;
}

bool contains(ui::Rect r, ui::Point p) { return r.x <= p.x && p.x <= r.x + r.w && r.y <= p.y && p.y <= r.y + r.h; }

// Closes the tab here without leaving it among the tabs to reopen.
void close_moved_tab(Workspace& ws, std::size_t index, const SavedTab& saved, Cx& cx) {
  std::size_t before = ws.group.closed_tabs.size();
  close_tab_at(ws, index, cx);
  // Popped only when the last entry equals the tab moved, so that another closed tab's entry is
  // not lost.
  if (!ws.group.closed_tabs.empty() && ws.group.closed_tabs.back() == saved && ws.group.closed_tabs.size() >= before)
    ws.group.closed_tabs.pop_back();
  cx.notify();
}

}  // namespace

void tear_off_tab(Workspace& ws, ui::Point release, bool framework_drag, Cx& cx) {
  FrameState& f = frame_of(ws);
  // Taken and cleared on each release, even one that tears nothing off, so that a later release
  // cannot act on an old press.
  auto pressed = std::exchange(f.pressed_tab_index, std::nullopt);
  if (!pressed || !framework_drag || !ws.window || *pressed >= ws.group.tabs.size()) return;
  // This saved form is what travels to the other window, so it is taken before the tab closes; a
  // tab without one stays where it is.
  auto saved = saved_tab_of(cx.app(), ws.group.tabs[*pressed]);
  if (!saved) return;
  ui::App& app = cx.app();
  ui::Rect here = ws.window->native().bounds();
  // The release is relative to this window, while the other windows' bounds are on the screen.
  ui::Point drop{here.x + release.x, here.y + release.y};
  auto display = display_of(app, here);
  ui::AppWindow* target = nullptr;
  for (ui::AppWindow* w : app.windows()) {
    if (w == ws.window || !workspace_of(app, w)) continue;
    ui::Rect b = w->native().bounds();
    auto d = display_of(app, b);
    // When this window is on no known display, only windows that are on none either can match.
    bool same = display ? (d && d->id == display->id) : !d;
    if (same && contains(b, drop)) {
      target = w;
      break;
    }
  }
  if (target) {
    close_moved_tab(ws, *pressed, *saved, cx);
    // The other window's workspace is updated only once this one is not.
    app.defer([target, tab = *saved](ui::App& a) {
      auto e = workspace_of(a, target);
      if (!e) return;
      e->update(a, [&](Workspace& w, Cx& c) {
        restore_tabs(w, SavedTabs{{tab}, 0}, c);
        save_tabs(w, c);
        c.notify();
      });
    });
    return;
  }
  // The only tab of a window that is not an extra one stays, as moving it would leave that window
  // empty.
  if (ws.group.tabs.size() <= 1 && !ws.extra_window) return;
  ui::Rect bounds = torn_off_bounds(here, display ? std::optional(display->bounds) : std::nullopt, drop);
  close_moved_tab(ws, *pressed, *saved, cx);
  app.defer([bounds, display, tab = *saved](ui::App& a) { open_workspace_window(bounds, false, display, tab, a); });
}

// Both handlers hold the workspace weakly and do nothing once it is gone.
void capture_drag(ui::AppWindow& window, ui::WeakEntity<Workspace> weak) {
  window.capture_pointer(
      [weak](const ui::MouseEvent& m, ui::AppWindow& w) {
        weak.update(w.app(), [&](Workspace& ws, Cx& cx) { drag_step(ws, m.position, panes_of(ws.group).left_held, cx); });
      },
      [weak](const ui::MouseEvent&, ui::AppWindow& w) {
        weak.update(w.app(), [&](Workspace& ws, Cx& cx) { end_drag(ws, cx); });
      });
}

void listen_sidebar_edge(ui::Element& edge, ui::WeakEntity<Workspace> weak) {
  edge.on_mouse(ui::PointerEvent::down, ui::Phase::bubble, [weak](const ui::MouseEvent& m, ui::EventContext& ecx) {
    if (m.button != ui::MouseButton::left) return;
    ecx.stop_propagation();
    // The pointer is captured only when the workspace was still there to start the drag. The press
    // goes no further up, so elements around the edge do not act on it too.
    if (weak.update(ecx.app, [&](Workspace& w, Cx&) { start_sidebar_drag(w.group); })) capture_drag(ecx.window, weak);
  });
}

void listen_drags(ui::Element& root, ui::WeakEntity<Workspace> weak) {
  // Noted in the capture phase, before a child such as the sidebar's edge can stop the press on
  // its way up.
  root.on_mouse(ui::PointerEvent::down, ui::Phase::capture, [weak](const ui::MouseEvent& m, ui::EventContext& ecx) {
    if (m.button != ui::MouseButton::left) return;
    weak.update(ecx.app, [&](Workspace& w, Cx&) { panes_of(w.group).left_held = true; });
  });
  root.on_mouse(ui::PointerEvent::move, ui::Phase::bubble, [weak](const ui::MouseEvent& m, ui::EventContext& ecx) {
    weak.update(ecx.app, [&](Workspace& w, Cx& cx) { drag_step(w, m.position, panes_of(w.group).left_held, cx); });
  });
  root.on_mouse(ui::PointerEvent::up, ui::Phase::bubble, [weak](const ui::MouseEvent& m, ui::EventContext& ecx) {
    if (m.button != ui::MouseButton::left) return;
    weak.update(ecx.app, [&](Workspace& w, Cx& cx) { end_drag(w, cx); });
  });
  root.on_mouse_up_out([weak](const ui::MouseEvent& m, ui::EventContext& ecx) {
    if (m.button != ui::MouseButton::left) return;
    // Read before anything is ended, since tear_off_tab acts only on a release that ends a
    // framework drag.
    bool dragging = ecx.window.dragging();
    weak.update(ecx.app, [&](Workspace& w, Cx& cx) {
      // A release outside ends a drag of a divider or the sidebar too.
      end_drag(w, cx);
      tear_off_tab(w, m.position, dragging, cx);
    });
  });
}

namespace {
void drop_row(Workspace& ws, std::uint32_t view, const SavedTarget& machine, const std::string& session,
              std::int64_t index, Cx& cx) {
  // Cleared before the name is checked, so that a refused drop ends the row's drag as well.
  panes_of(ws.group).row_drag = false;
  // A name outside kelm's rule never becomes a view.
  if (!local_client_target(session, "x")) {
    ws.group.clear_drop();
    cx.notify();
    return;
  }
  drop_session_on_pane(ws, view, DroppedSession{machine, session, index}, cx);
}
}  // namespace

void drop_row_on_pane(Workspace& ws, std::uint32_t view, const DraggedWindowRow& row, Cx& cx) {
  drop_row(ws, view, row.machine, row.session, row.index, cx);
}
void drop_row_on_pane(Workspace& ws, std::uint32_t view, const DraggedAgentRow& row, Cx& cx) {
  drop_row(ws, view, row.machine, row.session, row.index, cx);
}

}  // namespace varlith::workspace

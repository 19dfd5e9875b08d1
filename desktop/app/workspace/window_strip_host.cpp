// The window's side of its headers' window strips (the strip is a view's):
// what a strip is handed each frame, the host its controls reach the window
// through, and what those controls do.
#include <algorithm>

#include "desktop/app/workspace/closing.hpp"
#include "desktop/app/workspace/pane_header.hpp"
#include "desktop/app/workspace/panes.hpp"
#include "desktop/app/workspace/popups.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

namespace {

// Carries each control of the strip into an update of the workspace. The handle is weak because
// the workspace's own pane state keeps this object: a strong one would have the workspace hold
// itself alive.
class StripHost final : public api::WindowStripHost {
 public:
  explicit StripHost(ui::WeakEntity<Workspace> weak) : weak_(std::move(weak)) {}
  void select(ui::App& app, std::uint32_t view, std::int64_t index, std::string name,
              const kit::Click& click) override {
    weak_.update(app, [&](Workspace& w, Cx& cx) { click_window_tab(w, view, index, std::move(name), click, cx); });
  }
  void close(ui::App& app, std::uint32_t view, std::string window_id, std::string name) override {
    weak_.update(app, [&](Workspace& w, Cx& cx) { close_window_tab(w, view, std::move(window_id), std::move(name), cx); });
  }
  void new_window(ui::App& app, std::uint32_t view) override {
    weak_.update(app, [&](Workspace& w, Cx& cx) { new_window_from_header(w, view, cx); });
  }
  void pick(ui::App& app, std::uint32_t view, std::int64_t index) override {
    weak_.update(app, [&](Workspace& w, Cx& cx) { pick_window_list_row(w, view, index, cx); });
  }
  void press_more(ui::App& app, std::uint32_t view, bool open) override {
    // Remembers, between press and click, that the list was already open when the button went
    // down. The press also counts as one outside the list and may close it, so by the time of the
    // click the open flag alone no longer tells.
    weak_.update(app, [&](Workspace& w, Cx&) {
      w.group.window_list_press = open ? std::optional<std::uint32_t>(view) : std::nullopt;
    });
  }
  void click_more(ui::App& app, std::uint32_t view) override {
    weak_.update(app, [&](Workspace& w, Cx& cx) {
      // With view 3's list open, the press stored 3, so the click leaves the list closed where a
      // plain toggle would open it again. With the list closed the press stored nothing, the
      // comparison fails and the toggle opens it. The exchange clears the mark, so it serves one
      // click.
      if (std::exchange(w.group.window_list_press, std::nullopt) == view) {
        w.group.window_list_open = false;
        cx.notify();
        return;
      }
      toggle_window_list(w.group, view, cx);
    });
  }
  ui::Element closed_by_outside_press(ui::Element list) override {
    return close_on_outside_press(std::move(list), weak_, Popup::window_list);
  }

 private:
  ui::WeakEntity<Workspace> weak_;
};

// What the registered strip is handed of the view's header, for one frame.
api::WindowStripShown shown_of(Workspace& ws, ui::WeakEntity<Workspace> weak, const TabView& v, const AgentTree& tree) {
  auto& host = panes_of(ws.group).strip_host;
  // Made at the first frame that needs it and shared by the strips of this window; on later frames
  // the weak handle passed in goes unused.
  if (!host) host = std::make_shared<StripHost>(std::move(weak));
  return {.view = v.id,
          .machine = v.machine,
          .session = v.session,
          .windows = v.windows,
          .model = ws.model,
          .tree = tree,
          .strip = window_strip_of(ws.group, v.id),
          .list_open = ws.group.window_list_open && ws.group.window_list_view == v.id,
          .host = host};
}

}  // namespace

kit::StripState& window_strip_of(PaneGroup& group, std::uint32_t view) { return panes_of(group).window_strips[view]; }

std::optional<ui::Element> render_window_strip(Workspace& ws, ui::WeakEntity<Workspace> weak, const TabView& v,
                                               ui::AppWindow& window, const Palette& p) {
  const api::WindowStrip* strip = api::window_strip(window.app());
  if (!strip || !strip->render) return std::nullopt;
  AgentTree tree = agent_tree_of(ws, window.app());
  return strip->render(window, shown_of(ws, std::move(weak), v, tree), p);
}

std::optional<ui::Element> render_window_list(Workspace& ws, ui::WeakEntity<Workspace> weak, const TabView& v,
                                              ui::AppWindow& window, const Palette& p) {
  // One list is open per window, and only the view that opened it draws it.
  if (!ws.ui_mode || !ws.group.window_list_open || ws.group.window_list_view != v.id) return std::nullopt;
  const api::WindowStrip* strip = api::window_strip(window.app());
  if (!strip || !strip->list) return std::nullopt;
  AgentTree tree = agent_tree_of(ws, window.app());
  return strip->list(window, shown_of(ws, std::move(weak), v, tree), p);
}

void click_window_tab(Workspace& ws, std::uint32_t view, std::int64_t index, std::string name,
                      const kit::Click& click, Cx& cx) {
  TabView* v = ws.group.active_tab_view(view);
  if (!v) return;
  // A window gone since the frame was drawn is not someone else's index.
  bool known = std::any_of(v->windows.begin(), v->windows.end(), [&](auto& w) { return w.index == index; });
  if (!known) return;
  // The focus moves first because the command names no view: it goes to the focused session, which
  // could otherwise be that of a neighbouring pane.
  focus_clicked_view(ws.group, view, cx);
  // A double click on a tab arrives as two clicks: the first has count 1 and switches to the
  // window, the second has count 2 and opens the rename card. A click made without the mouse
  // switches whatever its count.
  if (!click.mouse || click.count < 2) send_mux_command(ws, "goto-window", kc::json::Value{index}, cx);
  else open_rename_card(ws, WindowTarget{view, index}, clean_label(name), "Window name", cx);
}

void close_window_tab(Workspace& ws, std::uint32_t view, std::string window_id, std::string name, Cx& cx) {
  on_window_tab_close(ws, view, std::move(window_id), std::move(name), cx);
}

// Asked for a second view, the list moves instead of closing: open on view 3 and toggled for 5, it
// stays open and now belongs to 5.
void toggle_window_list(PaneGroup& group, std::uint32_t view, Cx& cx) {
  if (group.window_list_open && group.window_list_view == view) {
    group.window_list_open = false;
  } else {
    group.window_list_open = true;
    group.window_list_view = view;
  }
  cx.notify();
}

void pick_window_list_row(Workspace& ws, std::uint32_t view, std::int64_t index, Cx& cx) {
  // Closed before the checks below, so picking a row whose window has gone still puts the list
  // away.
  ws.group.window_list_open = false;
  cx.notify();
  TabView* v = ws.group.active_tab_view(view);
  if (!v) return;
  bool known = std::any_of(v->windows.begin(), v->windows.end(), [&](auto& w) { return w.index == index; });
  if (!known) return;
  focus_clicked_view(ws.group, view, cx);
  send_mux_command(ws, "goto-window", kc::json::Value{index}, cx);
}

void new_window_from_header(Workspace& ws, std::uint32_t view, Cx& cx) {
  // When the view cannot take the focus nothing is sent, since the new window would be made in
  // whichever session has the focus.
  if (!focus_clicked_view(ws.group, view, cx)) return;
  send_mux_command(ws, "new-window", std::nullopt, cx);
}

}  // namespace varlith::workspace

// The render of a main window: the tab strip across the top, the main row
// (the sidebar's column and the active tab's content), the status bar, the
// list of all tabs, and on the root the key context, every workspace action
// and the window's font.
#include <chrono>
#include <type_traits>

#include <fmt/format.h>

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/assets.hpp"
#include "desktop/app/shell/motion.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/workspace/api/window_action.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/kit/input.hpp"
#include "desktop/app/workspace/pane_rows.hpp"
#include "desktop/app/workspace/project.hpp"
#include "desktop/app/workspace/panes.hpp"
#include "desktop/app/workspace/popups.hpp"
#include "desktop/app/workspace/upgrade.hpp"

namespace varlith::workspace {

FrameState& frame_of(Workspace& ws) {
  if (!ws.frame) ws.frame = std::make_shared<FrameState>();
  return *std::static_pointer_cast<FrameState>(ws.frame);
}

namespace {

using ui::px;
using ui::rems;

ui::Color c(Hsla h) { return color_of(h); }
ui::Color rgb(varlith::core::state::Rgb x) { return ui::Color::hex(std::uint32_t(x.r) << 16 | x.g << 8 | x.b); }

// Every action the root listens to, bubble phase only.
template <class... A>
void listen_all(ui::Element& root, ui::WeakEntity<Workspace> weak) {
  (root.on_action<A>(std::function<void(const A&, ui::EventContext&)>([weak](const A& a, ui::EventContext& ecx) {
     weak.update(ecx.app, [&](Workspace& w, Cx& c) { run_workspace_action(w, a, c); });
   })),
   ...);
}

// The actions views carry out, by the types their names were declared
// with: the window knows them by their registrations alone.
std::vector<std::type_index> view_actions(ui::App& app) {
  std::vector<std::type_index> out;
  for (const std::string& name : api::window_action_names(app))
    if (const ui::ActionRegistration* declared = app.actions().by_name(name)) out.push_back(declared->type_id);
  return out;
}

void listen_actions(ui::Element& root, ui::WeakEntity<Workspace> weak, const std::vector<std::type_index>& views) {
  using namespace ::workspace;
  for (const std::type_index& type : views)
    root.on_action_of(type, [weak](const ui::Action& a, ui::EventContext& ecx) {
      weak.update(ecx.app, [&](Workspace& w, Cx& c) { run_workspace_action(w, a, c); });
    });
  listen_all<NewShell, NewWindow, SplitRight, SplitDown, NextPane, PrevPane, PaneLeft, PaneRight, PaneUp, PaneDown,
             ReopenTab, RenameWindow, ShowAgentGraph, CloseWindow, MergeWindows, EqualizeViews, ToggleChat,
             Compose, ResizeLeft, ResizeRight, ResizeUp, ResizeDown, Zoom, NextWindow, PrevWindow, ClosePane,
             NextTab, PrevTab, CloseTab, ToggleMode, NewSession, Goto1, Goto2, Goto3, Goto4, Goto5, Goto6, Goto7,
             Goto8, Goto9, CheckForUpdates, SignIn, SignOut, OpenVault, ToggleSidebar, SplitViewRight,
             SplitViewDown, NextView, PrevView, About, MoveTabLeft, MoveTabRight, ShowQr, FontBigger, FontSmaller,
             FontReset, Minimize, ZoomWindow, FullScreen, SaveProject, ArchiveProject, OpenProject>(root, weak);
  root.on_action<command_palette::Toggle>(std::function<void(const command_palette::Toggle&, ui::EventContext&)>(
      [weak](const command_palette::Toggle&, ui::EventContext& ecx) {
        weak.update(ecx.app, [](Workspace& w, Cx& c) { toggle_command_palette(w, c); });
      }));
  // The machine to reveal comes with the action.
  root.on_action<RevealMachine>(
      std::function<void(const RevealMachine&, ui::EventContext&)>([weak](const RevealMachine& a, ui::EventContext& ecx) {
        weak.update(ecx.app, [&](Workspace& w, Cx& c) { run_workspace_action(w, a, c); });
      }));
  root.on_action<OpenVaultAt>(
      std::function<void(const OpenVaultAt& a, ui::EventContext&)>([weak](const OpenVaultAt& a, ui::EventContext& ecx) {
        weak.update(ecx.app, [&](Workspace& w, Cx& c) { run_workspace_action(w, a, c); });
      }));
}

ui::Element empty_state(const Workspace& ws, const Palette& p) {
  std::string line = "Pick a session on the left, or make a new one.";
  if (auto* m = std::get_if<LocalMessage>(&ws.machine.local_agent)) line = clean_label(m->text);
  return ui::div()
      .id("empty-state")
      .grow()
      .flex_col()
      .items(ui::Align::center)
      .justify(ui::Justify::center)
      .child(ui::text(std::move(line)).max_w(px(520)).text_size(rems(0.875f)).text_color(c(p.muted_text)));
}

ui::Element tab_content(Workspace& ws, ui::WeakEntity<Workspace> weak, const Palette& p, ui::AppWindow& window) {
  if (!ws.group.active || *ws.group.active >= ws.group.tabs.size()) return empty_state(ws, p);
  const Tab& tab = ws.group.tabs[*ws.group.active];
  if (const auto* t = tab.term()) {
    return ui::div().id("pane-area").grow().shrink(1).basis(px(0)).flex_col().min_h(px(0)).bg(
        rgb(current_theme().background)).child(render_pane_area(ws, weak, *ws.group.active, t->layout, {}, window, p));
  }
  return tab_view_element(tab, window, ws.services.get());
}

std::optional<ui::Element> modal_layer(Workspace& ws, ui::AppWindow& window) {
  api::ItemContext icx{window, ws.services.get()};
  return ws.modals.render(icx);
}

ui::Element tab_list(Workspace& ws, ui::AppWindow& window, const Palette& p, ui::WeakEntity<Workspace> weak) {
  std::string here = this_machine_name(ws);
  ui::Element list = close_on_outside_press(ui::div()
                                                .id("tab-list")
                                                .absolute()
                                                .top(px(36))
                                                .right(px(8))
                                                .w(px(340))
                                                .max_h(px(520))
                                                .overflow_scroll()
                                                .p(rems(0.25f))
                                                .rounded(8)
                                                .bg(c(p.background))
                                                .border(1, c(p.border))
                                                .shadow({ui::Color::hex(0, 0.1f), {0, 10}, 15, -3})
                                                .shadow({ui::Color::hex(0, 0.1f), {0, 4}, 6, -4})
                                                .flex_col()
                                                .deferred(1)
                                                .occlude(),
                                            weak, Popup::tab_list);
  for (std::size_t i = 0; i < ws.group.tabs.size(); i++) {
    const Tab& tab = ws.group.tabs[i];
    TabTitle title = tab_title(ws, tab, here, window.app(), p);
    bool active = ws.group.active == i;
    bool attention = false;
    if (auto* t = tab.term())
      for (auto& v : t->views) attention = attention || v.unseen_activity;
    std::string group = ui::element_id("tab-list-row", i);
    ui::Element row = ui::div()
                          .id(ui::element_id("tab-list-item", i))
                          .group(group)
                          .flex_row()
                          .items(ui::Align::center)
                          .gap(8)
                          .with([](ui::Style& s) { s.padding = {rems(0.25f), rems(0.5f), rems(0.25f), rems(0.5f)}; })
                          .rounded(6)
                          .cursor(ui::CursorShape::hand);
    if (active) row.bg(c(p.selection));
    else row.hover([hover = c(p.hover)](ui::Style& s) { s.background = hover; });
    ui::Element slot = ui::div().w(px(7)).shrink(0);
    if (title.dot) slot.child(ui::div().size(px(7), px(7)).rounded(3.5f).bg(c(*title.dot)));
    row.child(std::move(slot));
    row.child(ui::text(title.title).grow().min_w(px(0)).ellipsis().text_size(rems(0.875f)).text_color(
        c(active ? p.text : p.muted_text)));
    if (attention) row.child(ui::div().size(px(7), px(7)).shrink(0).rounded(3.5f).bg(c(p.attention)));
    row.child(ui::text("✕")
                  .id(ui::element_id("tab-list-close", i))
                  .text_size(rems(0.75f))
                  .text_color(c(p.faint_text))
                  .with([](ui::Style& s) { s.padding = {px(0), rems(0.25f), px(0), rems(0.25f)}; })
                  .opacity(0)
                  .group_hover(group, [](ui::Style& s) { s.opacity = 1; })
                  .hover([hover = c(p.text)](ui::Style& s) { s.text.color = hover; })
                  .on_click([weak, i](const ui::MouseEvent&, ui::EventContext& ecx) {
                    ecx.stop_propagation();
                    weak.update(ecx.app, [&](Workspace& w, Cx& c) {
                      close_tab_at(w, i, c);
                      w.group.tab_list_open = true;
                    });
                  }));
    row.on_click([weak, i](const ui::MouseEvent&, ui::EventContext& ecx) {
      weak.update(ecx.app, [&](Workspace& w, Cx& c) { activate_tab_at(w, i, c); });
    });
    list.child(std::move(row));
  }
  return list;
}

// Step 1: the machines the application's menus offer, published when they
// changed (desktop/app/features/account).
void publish_menu_snapshot(Workspace& ws, ui::App& app) {
  if (ws.extra_window) return;
  std::optional<MenuMachine> here;
  if (std::holds_alternative<LocalReady>(ws.machine.local_agent)) here = MenuMachine{"local", this_machine_name(ws), std::nullopt};
  accounts::AccountFlow::publish_menu(app, ws.model, std::move(here));
}

// Step 4: focus follows the active tab when nothing valid holds it. The
// frame's nodes are the last frame's: a focus given since (the input of a
// find bar that opens with it) is on an element not drawn yet, and keeps
// its focus until a frame has drawn it.
void settle_focus(Workspace& ws, ui::AppWindow& window) {
  auto focused = window.focused();
  bool valid = false;
  if (focused) {
    for (auto& n : window.nodes())
      if (n.element->focus && *n.element->focus == *focused) valid = true;
  }
  FrameState& f = frame_of(ws);
  bool fresh = focused && focused != f.settled_focus;
  f.settled_focus = focused;
  bool on_own = focused && *focused == ws.focus_handle;
  if ((valid || fresh) && !(on_own && ws.group.active)) return;
  if (!ws.group.active || *ws.group.active >= ws.group.tabs.size()) {
    if (!on_own) window.focus(ws.focus_handle);
    return;
  }
  const Tab& t = ws.group.tabs[*ws.group.active];
  if (auto* term = t.term()) {
    for (auto& v : term->views)
      if (v.id == term->focused && v.view) window.focus(v.chat() ? v.chat()->focus : v.view->focus);
  } else {
    window.focus(std::get<SideItem>(t.content).focus());
  }
}

// While pulsing dots are painted, the loop goes on: a dot painted at most
// 150 ms ago keeps it going.
bool pulse_fresh() {
  std::uint64_t now = motion_now_ms(), last = last_pulse_paint.load();
  return (now > last ? now - last : 0) <= 150;
}

}  // namespace

ui::Element render_workspace(Workspace& ws, ui::WeakEntity<Workspace> weak, ui::AppWindow& window) {
  ui::App& app = window.app();
  publish_menu_snapshot(ws, app);
  ws.group.sync_chat_slots(window, ws.services.get());
  // Step 2: the document a terminal view opened, once, after this frame.
  if (auto open = std::exchange(ws.pending_open, std::nullopt)) {
    ws.opened_file = *open;
    // It shows in this machine's documents tab, opened or brought forward.
    app.defer([weak, file = std::move(*open)](ui::App& a) {
      weak.update(a, [&](Workspace& w, Cx& c) {
        const TabId docs{api::item_key(c.app(), "docs", machine_args(LocalTarget{}))};
        open_tab_for(w, docs.key, c);
        for (auto& tab : w.group.tabs)
          if (auto* side = std::get_if<SideItem>(&tab.content); side && side->item && tab.id == docs)
            side->item->show_file(file.first, file.second);
      });
    });
  }
  // A terminal's "Review ghost shells": the machine's Ghosts tab, after this frame.
  if (auto machine = std::exchange(ws.group.ghosts_request, std::nullopt))
    app.defer([weak, m = std::move(*machine)](ui::App& a) {
      weak.update(a, [&](Workspace& w, Cx& c) { open_tab(w, "ghosts", machine_args(m), c); });
    });
  settle_focus(ws, window);
  Palette p = palette(app);

  ui::Element root = ui::div()
                         .id("workspace")
                         .key_context("Workspace")
                         .flex_col()
                         .size(ui::pct(100), ui::pct(100))
                         .bg(c(p.background))
                         .text_color(c(p.text))
                         .font("Geist")
                         .with([](ui::Style& s) {
                           static const ui::FontList fallbacks{"Noto Sans CJK KR", "Noto Sans KR", "NanumGothic",
                                                               "DejaVu Sans", "Noto Color Emoji"};
                           s.text.weight = 400;
                           s.text.fallbacks = fallbacks;
                         });
  // Some seventy listeners, the same every frame: made once while the
  // views' actions hold.
  FrameState& frame = frame_of(ws);
  if (auto views = view_actions(app); !frame.root_listeners || views != frame.root_actions) {
    ui::Element made = ui::div();
    listen_actions(made, weak, views);
    listen_drags(made, weak);
    frame.root_listeners = std::move(made.listeners);
    frame.root_actions = std::move(views);
  }
  root.listeners = frame.root_listeners;

  root.child(render_tab_strip(ws, weak, window, p));
  ui::Element main = ui::div().id("main").flex_row().grow().basis(px(0)).min_h(px(0)).track_focus(ws.focus_handle);
  api::ItemContext icx{window, ws.services.get()};
  auto listen_edge = [weak](ui::Element& edge) { listen_sidebar_edge(edge, weak); };
  auto docked = [&](api::PanelPosition side) {
    if (auto column = ws.dock.render(side, icx, p, listen_edge)) main.child(std::move(*column));
  };
  docked(api::PanelPosition::left);
  ui::Element content = ui::div().id("content").flex_col().grow().basis(px(0)).min_w(px(0)).child(tab_content(ws, weak, p, window));
  for (auto& strip : ws.dock.render_strips(icx, window.size().w)) content.child(std::move(strip));
  main.child(std::move(content));
  docked(api::PanelPosition::right);
  root.child(std::move(main));
  root.child(ws.status_bar.render(icx, p));
  if (ws.group.tab_list_open) root.child(tab_list(ws, window, p, weak));
  if (auto menu = render_app_menu(ws, weak, window, p)) root.child(std::move(*menu));
  if (auto pal = render_command_palette(ws, weak, window, p)) root.child(std::move(*pal));
  if (auto card = modal_layer(ws, window)) root.child(std::move(*card));

  if (!ws.loops.pulse_running && pulse_fresh() && ws.exec) {
    ws.loops.pulse_running = true;
    // The loop starts again with every dot that appears: the ended ones go.
    std::erase_if(ws.loops.tasks, [](const ui::Task& t) { return t.done(); });
    ws.loops.tasks.push_back(ws.exec->spawn(pulse_loop_task(*ws.exec, app, weak)));
  }
  return root;
}

// A pulse only moves the dots: they read the clock as they paint, so the
// window draws its last frame again with their colours alone read anew,
// and its damage is their tiles. A hidden window gets no frames; shown
// again it builds, and the dots it paints start the loop anew.
void pulse_frame(Workspace& ws, bool fresh, Cx& cx) {
  bool shown = !ws.window || ws.window->visible();
  if (!fresh || !shown) {
    ws.loops.pulse_running = false;
    return;
  }
  if (ws.window) ws.window->animate();
  else cx.notify_paint();
}

// The first pass waits too: it is started while the window draws. Each
// waits for the dots' next shade, and 100 ms at most: a dot no frame paints
// any more (its agent stopped, the window hid) ends the loop soon after.
ui::Task pulse_loop_task(ui::Executor& exec, ui::App& app, ui::WeakEntity<Workspace> weak) {
  for (;;) {
    const std::uint64_t wait = std::min<std::uint64_t>(pulse_next_step_ms(motion_now_ms()), 100);
    co_await exec.sleep(std::chrono::milliseconds(wait));
    bool fresh = pulse_fresh();
    bool running = false;
    bool alive = weak.update(app, [&](Workspace& w, Cx& c) {
      pulse_frame(w, fresh, c);
      running = w.loops.pulse_running;
    });
    if (!alive || !running) co_return;
  }
}

void follow_own_events(Workspace& ws, Cx& cx) {
  ws.loops.subscriptions.push_back(cx.subscribe<events::Emitter, events::ApplyUiMode>(
      ws.model.events, [](Workspace& w, const events::ApplyUiMode&, Cx& c) { apply_ui_mode_to_views(w, c); }));
  ws.loops.subscriptions.push_back(cx.subscribe<events::Emitter, events::PollLayouts>(
      ws.model.events, [](Workspace& w, const events::PollLayouts&, Cx& c) { poll_local_window_layouts(w, c); }));
}

}  // namespace varlith::workspace

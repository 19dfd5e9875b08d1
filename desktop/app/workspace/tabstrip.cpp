// The tab strip: the window controls, the tabs that fit with a "{} more"
// button for the rest, and the status chips (offline, app update, mode).
#include <fmt/format.h>

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/assets.hpp"
#include "desktop/app/shell/badges.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/workspace/flow_host.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/core/online/auth.hpp"

namespace varlith::workspace {

namespace {

using ui::px;

// Bridges the two colour types: palette entries and the alpha helper below work in Hsla, the
// elements take ui::Color.
ui::Color tab_colour(Hsla h) { return color_of(h); }
// Packs the three channels into one 0xRRGGBB number; shifts bind tighter than |, so r=0x12,
// g=0x34, b=0x56 gives 0x123456. The terminal theme's colours come through here, the palette's
// through tab_colour.
ui::Color tabstrip_rgb(varlith::core::state::Rgb x) { return ui::Color::hex(std::uint32_t(x.r) << 16 | x.g << 8 | x.b); }
// Scales the alpha the colour already has instead of replacing it: 0.8 with f = 0.5 becomes 0.4.
// The argument is a copy, so the caller's colour stays as it was.
Hsla at_alpha(Hsla h, float f) {
  h.a *= f;
  return h;
}

// What a dragged tab carries to the tab it is dropped on. The index is the tab's position when the
// strip was drawn, and reorder_tabs checks it against the tabs present at the drop; the title is
// only for the drag preview.
struct DraggedTab {
  std::string title;
  std::size_t index = 0;
};

// A left press on a control of the strip goes no further.
ui::Element&& stop_press(ui::Element&& e) {
  // The result refers to the element passed in, so it has to be consumed in the same expression,
  // as the child() calls and update_chip's return do. A reference kept past that expression would
  // dangle when the argument is a temporary.
  return std::move(e).on_mouse(ui::PointerEvent::down, ui::Phase::bubble,
                               [](const ui::MouseEvent& m, ui::EventContext& cx) {
                                 // Other buttons still bubble to the elements around the control.
                                 if (m.button == ui::MouseButton::left) cx.stop_propagation();
                               });
}

// Takes the text by value and keeps a copy in the builder, which runs later than the frame that
// made it.
ui::TooltipBuilder tooltip_of(std::string text) {
  return [text](ui::AppWindow& w) { return tip_view(w.app(), text); };
}

// A string naming the tab by what it shows instead of by its position, so it stays the same when
// tabs are moved. A terminal gives "term7"; another tab joins its kind with whichever of machine,
// scope and root it has, so kind "session" on a remote with slug "box" and scope "s0" gives
// "session/box/s0". Parts that are absent add nothing, not even a slash.
std::string tab_key(const Tab& t) {
  if (t.term()) return fmt::format("term{}", t.id.term);
  const api::ItemKey& key = t.id.key;
  std::string k = key.kind;
  if (key.machine) k += is_local(*key.machine) ? "/local" : "/" + std::get<RemoteTarget>(*key.machine).slug;
  if (key.scope) k += "/" + *key.scope;
  if (key.root) k += "/" + std::string(*key.root);
  return k;
}

// A small outlined window, 15 by 12 px, with a 5 px side panel marked off by its right border. The
// panel is filled at half the muted colour's alpha while the sidebar is open and left empty while
// it is closed.
ui::Element sidebar_symbol(bool open, const Palette& p) {
  ui::Element panel = ui::div().w(px(5)).h(ui::pct(100)).with([&](ui::Style& s) {
    s.border.right = 1;
    s.border_color = tab_colour(p.muted_text);
  });
  if (open) panel.bg(tab_colour(at_alpha(p.muted_text, 0.5f)));
  return ui::div().flex_row().size(px(15), px(12)).border(1, tab_colour(p.muted_text)).rounded(2).child(std::move(panel));
}

// The configured control plane's host; none when none is configured.
std::optional<std::string> control_plane_host() {
  auto base = varlith::core::control_base();
  if (!base) return std::nullopt;
  std::string_view s = *base;
  // The scheme has to go before the cut below, or the cut would stop at the scheme's own colon.
  if (auto at = s.find("://"); at != std::string_view::npos) s.remove_prefix(at + 3);
  // Ends at the first port, path, query or fragment mark, so "box:8443/api" gives "box". With none
  // of them find_first_of returns npos and the whole rest is kept.
  s = s.substr(0, s.find_first_of("/:?#"));
  return std::string(s);
}

// The radius is half the side, which makes the square a circle; shrink(0) keeps it round when a
// long title squeezes the row.
ui::Element dot(Hsla colour) { return ui::div().size(px(7), px(7)).shrink(0).rounded(3.5f).bg(tab_colour(colour)); }

// The chip for the app's update state. The caller leaves it out while that state is monostate, so
// this runs only when there is something to say.
ui::Element update_chip(const AppUpdate& u, const Palette& p, ui::WeakEntity<Workspace> weak) {
  using Tone = update::ChipText::Tone;
  update::ChipText said = update::chip_text(u);
  // One colour for both border and text; any tone other than accent or error falls back to muted.
  Hsla colour = said.tone == Tone::accent ? p.accent : said.tone == Tone::error ? p.error : p.muted_text;
  ui::Element chip = ui::div()
                         .id("update")
                         .with([](ui::Style& s) { s.padding = {px(2), px(8), px(2), px(8)}; })
                         .rounded(6)
                         .border(1, tab_colour(colour))
                         .text_size(px(12))
                         .text_color(tab_colour(colour))
                         .cursor(ui::CursorShape::hand)
                         .hover([h = tab_colour(p.hover)](ui::Style& s) { s.background = h; })
                         .child(ui::text(said.text));
  if (!said.tip.empty()) chip.tooltip(tooltip_of(said.tip));
  chip.on_click([weak](const ui::MouseEvent&, ui::EventContext& ecx) {
    weak.update(ecx.app, [](Workspace& w, Cx& cx) {
      // The host wraps references that are good only inside this update, so it is built anew for
      // each click.
      Hosted<app_update::UpdateCheckHost> h{w, cx};
      w.update_check.chip_clicked(h);
    });
  });
  return stop_press(std::move(chip));
}

}  // namespace

void reorder_tabs(Workspace& ws, std::size_t from, std::size_t to, Cx& cx) {
  // The indices come from a drop, and tabs may have closed since the dragged tab was drawn. With
  // three tabs an index of 3 is refused, and dropping a tab on itself does nothing.
  if (from == to || from >= ws.group.tabs.size() || to >= ws.group.tabs.size()) return;
  move_tab_to(ws, from, to, cx);
}

// Builds the strip anew from the workspace's state: controls on the left, tabs in the middle,
// chips on the right. Listeners outlive this call, so they capture the weak handle and plain
// values and reach the workspace through weak.update, not through ws.
ui::Element render_tab_strip(Workspace& ws, ui::WeakEntity<Workspace> weak, ui::AppWindow& window, const Palette& p) {
  ui::App& app = window.app();
  FrameState& f = frame_of(ws);
  std::string here = this_machine_name(ws);

  ui::Element strip = ui::div()
                          .id("strip")
                          .flex_row()
                          .items(ui::Align::center)
                          .w(ui::pct(100))
                          .h(px(36))
                          .shrink(0)
                          .bg(tab_colour(p.sidebar))
                          .with([&](ui::Style& s) {
                            s.border.bottom = 1;
                            s.border_color = tab_colour(p.border);
                          });

  // 1. The window controls.
  ui::Element left = ui::div().id("strip-left").flex_row().items(ui::Align::center).gap(8).h(ui::pct(100)).with(
      [](ui::Style& s) { s.padding = {px(0), px(12), px(0), px(8)}; });
  left.child(stop_press(ui::div()
                            .id("toggle-sidebar")
                            .p(px(4))
                            .rounded(6)
                            .cursor(ui::CursorShape::hand)
                            .hover([h = tab_colour(p.hover)](ui::Style& s) { s.background = h; })
                            .tooltip(tooltip_of(std::string(kSidebarTip)))
                            .child(sidebar_symbol(ws.dock.open, p))
                            .on_click([](const ui::MouseEvent&, ui::EventContext& ecx) {
                              // Goes out as an action instead of changing the dock here; this
                              // function only reads ws.dock.open to draw the symbol.
                              ecx.window.dispatch_action(::workspace::ToggleSidebar());
                            })));
  left.child(stop_press(render_app_menu_button(ws, weak, p)));
  if (auto logo = logo_image()) left.child(ui::image(logo).size(px(18), px(18)).rounded(4));
  left.child(stop_press(ui::div()
                            .id("shortcuts")
                            .text_size(px(12))
                            .with([](ui::Style& s) { s.padding = {px(0), px(6), px(0), px(6)}; })
                            .rounded(4)
                            .border(1, tab_colour(p.border))
                            .text_color(tab_colour(p.muted_text))
                            .cursor(ui::CursorShape::hand)
                            .hover([h = tab_colour(p.hover), t = tab_colour(p.text)](ui::Style& s) {
                              s.background = h;
                              s.text.color = t;
                            })
                            .child(ui::text("⌨ Shortcuts"))
                            .on_click([weak](const ui::MouseEvent&, ui::EventContext& ecx) {
                              weak.update(ecx.app, [](Workspace& w, Cx& cx) { open_tab(w, "shortcuts", {}, cx); });
                            })));
  strip.child(std::move(left));

  // 2. The tabs that fit, measured from the last frame.
  kit::measure_last_row(f.strip, window, "tabs");
  std::vector<std::string> keys;
  for (auto& t : ws.group.tabs) keys.push_back(tab_key(t));
  std::optional<std::size_t> pin;
  // An active index past the end is not passed on, so the pin is either a real tab or none.
  if (ws.group.active && *ws.group.active < ws.group.tabs.size()) pin = ws.group.active;
  auto visible = kit::layout_strip(f.strip, keys, {}, pin);

  auto theme = current_theme();
  // Captures by reference, which is fine because it is called only within this function. The
  // listeners it attaches take weak and i by value for the opposite reason.
  auto draw_tab = [&](std::size_t i, bool hidden) {
    const Tab& tab = ws.group.tabs[i];
    TabTitle title = tab_title(ws, tab, here, app, p);
    // Comparing an empty optional with an index is false, so with no active tab every tab is drawn
    // inactive.
    bool active = ws.group.active == i;
    bool term = tab.term() != nullptr;
    bool unseen = false;
    // One view with unseen activity is enough to mark the whole terminal tab.
    if (auto* t = tab.term())
      for (auto& v : t->views) unseen = unseen || v.unseen_activity;
    ui::Element el = ui::div()
                         .id(ui::element_id("tab", i))
                         .flex_row()
                         .items(ui::Align::center)
                         .gap(8)
                         .shrink(0)
                         .max_w(px(280))
                         .cursor(ui::CursorShape::hand)
                         .with([](ui::Style& s) {
                           s.padding = {px(4), px(12), px(4), px(12)};
                           s.radii = {6, 6, 0, 0};
                         });
    ui::Color label = tab_colour(p.muted_text);
    if (active) {
      // An active terminal tab takes the terminal theme's background and foreground, other active
      // tabs the palette's. Inactive tabs look alike whatever they hold.
      el.bg(term ? tabstrip_rgb(theme.background) : tab_colour(p.background));
      label = term ? tabstrip_rgb(theme.foreground) : tab_colour(p.text);
    } else {
      el.hover([h = tab_colour(p.hover)](ui::Style& s) { s.background = h; });
    }
    if (title.dot) el.child(dot(*title.dot));
    // A zero minimum width with hidden overflow lets a long title be cut inside the tab's 280 px,
    // leaving room for the dots and the close mark.
    el.child(ui::text(title.title).no_wrap().text_size(px(14)).text_color(label).min_w(px(0)).overflow_hidden());
    if (term && !active && unseen) el.child(dot(p.attention));
    el.child(ui::text("✕")
                 .id(ui::element_id("close-tab", i))
                 .text_size(px(12))
                 .text_color(tab_colour(p.faint_text))
                 .hover([t = tab_colour(p.text)](ui::Style& s) { s.text.color = t; })
                 .on_click([weak, i](const ui::MouseEvent&, ui::EventContext& ecx) {
                   // Without this the click would go on to the tab's own on_click and activate
                   // index i after the close. Closing tab 1 of four moves tab 2 into slot 1, so
                   // the wrong tab would be activated.
                   ecx.stop_propagation();
                   weak.update(ecx.app, [&](Workspace& w, Cx& cx) { close_tab_at(w, i, cx); });
                 }));
    if (active && !title.tooltip.empty()) el.tooltip(tooltip_of(title.tooltip));
    el.on_mouse(ui::PointerEvent::down, ui::Phase::bubble, [weak, i](const ui::MouseEvent& m, ui::EventContext& ecx) {
      if (m.button != ui::MouseButton::left) return;
      ecx.stop_propagation();
      // The press only records which tab it landed on; activating waits for the click, so a press
      // can still turn into a drag.
      weak.update(ecx.app, [&](Workspace& w, Cx&) { frame_of(w).pressed_tab_index = i; });
    });
    el.on_click([weak, i](const ui::MouseEvent&, ui::EventContext& ecx) {
      weak.update(ecx.app, [&](Workspace& w, Cx& cx) { activate_tab_at(w, i, cx); });
    });
    // The palette is copied into the preview's builder, since p is a reference belonging to this
    // call and the preview is built later.
    el.on_drag<DraggedTab>(DraggedTab{title.title, i}, [palette = p](const DraggedTab& d) {
      return ui::div()
          .with([](ui::Style& s) { s.padding = {px(4), px(12), px(4), px(12)}; })
          .rounded(6)
          .bg(tab_colour(palette.panel))
          .border(1, tab_colour(palette.border))
          .text_size(px(14))
          .text_color(tab_colour(palette.text))
          .child(ui::text(d.title));
    });
    el.on_drop<DraggedTab>(
        [weak, i](const DraggedTab& d, ui::EventContext& ecx) {
          // The dragged tab's index is the source and this tab's the target: dragging tab 0 onto
          // tab 2 calls reorder_tabs with 0 and 2.
          weak.update(ecx.app, [&](Workspace& w, Cx& cx) { reorder_tabs(w, d.index, i, cx); });
        },
        [a = tab_colour(p.accent)](ui::Style& s) { s.background = a; });
    // A tab that doesn't fit is still built, but out of the flow so it takes no width, fully
    // transparent, and at 40 px, below the 36 px strip.
    if (hidden) el.absolute().left(px(0)).top(px(40)).opacity(0);
    return el;
  };

  // Growing from a zero basis with no minimum width, the row takes just the space the two sides
  // leave, so many tabs cannot push the status chips out.
  ui::Element tabs = ui::div()
                         .id("tabs")
                         .flex_row()
                         .items(ui::Align::end)
                         .gap(4)
                         .h(ui::pct(100))
                         .grow()
                         .basis(px(0))
                         .min_w(px(0))
                         .overflow_hidden();
  // Marks by tab index which tabs layout_strip chose; its indices must be below the tab count, as
  // they are used unchecked. With five tabs and 0, 1 and 4 visible, tabs 2 and 3 are drawn hidden
  // and the button reads "2 more".
  std::vector<bool> shown(ws.group.tabs.size(), false);
  for (auto i : visible) {
    shown[i] = true;
    tabs.child(draw_tab(i, false));
  }
  // Gathers the unseen marks of tabs that can't show their own dot, so the button can show one for
  // them.
  bool hidden_unseen = false;
  std::size_t hidden = 0;
  for (std::size_t i = 0; i < ws.group.tabs.size(); i++) {
    if (shown[i]) continue;
    hidden++;
    if (auto* t = ws.group.tabs[i].term())
      for (auto& v : t->views) hidden_unseen = hidden_unseen || v.unseen_activity;
    tabs.child(draw_tab(i, true));
  }
  if (hidden > 0) {
    ui::Element more = ui::div()
                           .id("tab-list-button")
                           .flex_row()
                           .items(ui::Align::center)
                           .gap(4)
                           .shrink(0)
                           .self_align(ui::Align::center)
                           .with([](ui::Style& s) { s.padding = {px(2), px(8), px(2), px(8)}; })
                           .rounded(6)
                           .border(1, tab_colour(p.border))
                           .text_size(px(12))
                           .cursor(ui::CursorShape::hand)
                           .tooltip(tooltip_of(all_tip("tabs")))
                           .hover([h = tab_colour(p.hover), t = tab_colour(p.text)](ui::Style& s) {
                             s.background = h;
                             s.text.color = t;
                           });
    if (ws.group.tab_list_open) more.bg(tab_colour(p.selection)).text_color(tab_colour(p.text));
    else more.text_color(tab_colour(p.muted_text));
    if (hidden_unseen) more.child(dot(p.attention));
    more.child(ui::text(fmt::format("{} more", hidden)));
    more.child(ui::text("⌄").text_color(tab_colour(p.faint_text)));
    more.on_click([weak](const ui::MouseEvent&, ui::EventContext& ecx) {
      weak.update(ecx.app, [](Workspace& w, Cx& cx) {
        // Flips the flag and asks for a redraw; here the flag only decides how the button is
        // highlighted.
        w.group.tab_list_open = !w.group.tab_list_open;
        cx.notify();
      });
    });
    tabs.child(stop_press(std::move(more)));
  }
  strip.child(std::move(tabs));
  // The layout above used the previous frame's sizes, so when the strip's measurements have
  // changed another frame is asked for to settle it.
  if (f.strip.changed) window.refresh();

  // 3. The status chips.
  ui::Element right = ui::div().id("strip-right").flex_row().items(ui::Align::center).gap(4).shrink(0).with(
      [](ui::Style& s) { s.padding = {px(0), px(8), px(0), px(8)}; });
  // Needs both an offline state and a configured host, since the tooltip names the host; the host
  // is looked up only when offline.
  if (auto host = ws.model.machines.read(window.app()).offline ? control_plane_host() : std::nullopt)
    right.child(ui::div()
                    .id("offline")
                    .tooltip(tooltip_of(offline_tip(*host)))
                    .child(render_offline_badge(p)));
  if (!std::holds_alternative<std::monostate>(f.app_update)) right.child(update_chip(f.app_update, p, weak));
  // The label names the mode in use, not the one a click switches to, and the chip appears only
  // while a session has focus.
  if (focused_session(ws.group))
    right.child(stop_press(ui::div()
                               .id("mode")
                               .with([](ui::Style& s) { s.padding = {px(2), px(8), px(2), px(8)}; })
                               .rounded(6)
                               .border(1, tab_colour(p.border))
                               .text_size(px(12))
                               .text_color(tab_colour(p.muted_text))
                               .cursor(ui::CursorShape::hand)
                               .hover([h = tab_colour(p.hover)](ui::Style& s) { s.background = h; })
                               .child(ui::text(ws.ui_mode ? "UI mode" : "Classic tmux"))
                               .on_click([weak](const ui::MouseEvent&, ui::EventContext& ecx) {
                                 weak.update(ecx.app, [](Workspace& w, Cx& cx) { toggle_mode(w, cx); });
                               })));
  strip.child(std::move(right));
  return strip;
}

namespace {
// The frame's menus reached from a listener, inside the workspace's update.
MenusUpdate menus_update(ui::WeakEntity<Workspace> weak) {
  return [weak](ui::App& app, const MenusChange& change) {
    weak.update(app, [&](Workspace& w, Cx& cx) {
      // Made inside the update because its notify callback refers to cx; it must not be kept after
      // change returns.
      MenusCx m{cx.app(), w.window, [&cx] { cx.notify(); }};
      change(frame_of(w).menus, m);
    });
  };
}
}  // namespace

ui::Element render_app_menu_button(Workspace& ws, ui::WeakEntity<Workspace> weak, const Palette& p) {
  // The varlith:: prefix is needed to reach the outer function; the bare name would find this
  // wrapper's own namespace first.
  return varlith::render_app_menu_button(frame_of(ws).menus, menus_update(std::move(weak)), p);
}
std::optional<ui::Element> render_app_menu(Workspace& ws, ui::WeakEntity<Workspace> weak, ui::AppWindow& window,
                                           const Palette& p) {
  return varlith::render_app_menu(frame_of(ws).menus, menus_update(std::move(weak)), window, p);
}
std::optional<ui::Element> render_command_palette(Workspace& ws, ui::WeakEntity<Workspace> weak, ui::AppWindow& window,
                                                  const Palette& p) {
  return varlith::render_command_palette(frame_of(ws).menus, menus_update(std::move(weak)), window, p);
}
void toggle_command_palette(Workspace& ws, Cx& cx) {
  // The caller already holds the workspace and its context, so the menus are changed directly
  // here. The menus_update handed over beside m reaches them again later, from listeners, through
  // the weak handle.
  MenusCx m{cx.app(), ws.window, [&cx] { cx.notify(); }};
  varlith::toggle_command_palette(frame_of(ws).menus, m, menus_update(cx.weak_entity()));
}

}  // namespace varlith::workspace

/*
 * Draws the menus and the command palette inside the window and runs what is picked in them.
 * Rendering reads the AppMenus state and hangs listeners on the elements; a listener changes that
 * state only through MenusUpdate, which hands it the menus and a redraw to ask for. The menu
 * rereads the platform's menus at each render, while the palette copies their commands once, when
 * it opens. A picked action is cloned, the menu or palette is closed, and run_later dispatches the
 * clone after the update.
 */
#include "desktop/app/shell/app_menu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/kit/input.hpp"

namespace varlith {

namespace {

using ui::px;
using ui::rems;

// The menus' lines are the window's own.
constexpr std::string_view kMenuTarget = "varlith_terminal::workspace";

ui::Color col(Hsla h) { return color_of(h); }

// The palette's rows drawn at once. Stepping scrolls by the same number rendering draws, which
// keeps the highlighted row in view.
constexpr std::size_t kPaletteRows = 12;

// The menus as last handed to the platform; none before the first.
const std::vector<ui::Menu>& current_menus(ui::App& app) {
  // Static, so that a reference can be returned without menus. Otherwise the reference holds only
  // while the platform keeps these menus, so use it at once.
  static const std::vector<ui::Menu> none;
  auto menus = app.platform().menus();
  return menus ? *menus : none;
}

// Runs the action from the focused element once the update that asked for
// it is over: the workspace's own listeners update the workspace too.
void run_later(ui::App& app, ui::AppWindow* window, ui::ActionBox action) {
  auto held = std::make_shared<ui::ActionBox>(std::move(action));
  app.defer([window, held](ui::App& a) {
    // The window may have closed since the action was asked for, so the pointer is only compared
    // with the live windows and followed after a match. A null or closed window drops the action.
    for (auto* w : a.windows())
      if (w == window) {
        bool taken = w->dispatch_action(**held);
        log_info(kMenuTarget, fmt::format("menu: {}{}", (*held)->name(), taken ? "" : " (nothing took it)"));
        return;
      }
  });
}

// One look for menu names, entries and palette rows: the label grows and pushes the keys to the
// right. A disabled row returns early, without highlight, hover colour or hand cursor.
ui::Element menu_row(std::string id, const std::string& label, const std::string& keys, bool enabled, bool highlight,
                     const Palette& p) {
  ui::Element row = ui::div()
                        .id(std::move(id))
                        .flex_row()
                        .items(ui::Align::center)
                        .gap(16)
                        .rounded(4)
                        .with([](ui::Style& s) { s.padding = {px(3), px(8), px(3), px(8)}; })
                        .text_color(col(enabled ? p.text : p.faint_text))
                        .child(ui::text(label).grow().no_wrap());
  if (!keys.empty()) row.child(ui::text(keys).no_wrap().text_color(col(p.muted_text)));
  if (!enabled) return std::move(row).opacity(0.6f);
  if (highlight) row.bg(col(p.selection));
  return std::move(row).cursor(ui::CursorShape::hand).hover([h = col(p.hover)](ui::Style& s) { s.background = h; });
}

// Appends the entries to the column; a submenu is laid open in place, as a heading with its
// entries indented below. n runs on through the recursion to keep the row ids distinct: two
// actions, then a submenu of three, get 0, 1 and 2 to 4.
void add_items(ui::Element& column, const std::vector<ui::MenuItem>& items, int depth, std::size_t& n,
               ui::AppWindow& window, const MenusUpdate& update, const Palette& p) {
  const ui::Keymap* keymap = window.app().platform().menu_keymap();
  for (auto& m : items) {
    switch (m.kind) {
      case ui::MenuItem::Kind::services: break;  // the system's own menu: none here
      case ui::MenuItem::Kind::separator:
        column.child(ui::div().h(px(1)).shrink(0).bg(col(p.border)).with([](ui::Style& s) {
          s.margin.top = s.margin.bottom = px(4);
        }));
        break;
      case ui::MenuItem::Kind::submenu:
        column.child(ui::text(m.label).text_color(col(p.muted_text)).with([depth](ui::Style& s) {
          // Each depth indents by 12 px. A heading at depth 0 has its text at 8 px, its entries at
          // 12 px of margin plus 8 of padding, so 20.
          s.padding = {px(4), px(8), px(2), px(8.0f + 12.0f * float(depth))};
        }));
        add_items(column, m.items, depth + 1, n, window, update, p);
        break;
      case ui::MenuItem::Kind::action: {
        if (!m.action) break;
        // Asked at each render: an information line is never clickable, another entry only while
        // the window can dispatch its action.
        bool enabled = !is_information_line(*m.action) && window.can_dispatch(*m.action);
        ui::Element row = menu_row(ui::element_id("app-menu-item", n++), m.label, keys_for(*m.action, keymap), enabled,
                                   false, p);
        if (depth) row.with([depth](ui::Style& s) { s.margin.left = px(12.0f * float(depth)); });
        // The listener owns a clone, since the menus may be rebuilt before the click, and clones
        // again for each run.
        if (enabled)
          row.on_click([update, action = std::make_shared<ui::ActionBox>(m.action->boxed_clone())](
                           const ui::MouseEvent&, ui::EventContext& ecx) {
            ecx.stop_propagation();
            update(ecx.app, [&](AppMenus& menus, MenusCx& cx) {
              menus.app_menu.open = false;
              cx.notify();
              run_later(cx.app, cx.window, (*action)->boxed_clone());
            });
          });
        column.child(std::move(row));
        break;
      }
    }
  }
}

}  // namespace

// A click flips only the open flag. The chosen menu's index stays, so the menu opens again on the
// one last shown.
ui::Element render_app_menu_button(const AppMenus& menus, MenusUpdate update, const Palette& p) {
  bool open = menus.app_menu.open;
  ui::Element b = ui::div()
                      .id("app-menu-button")
                      .text_size(px(14))
                      .with([](ui::Style& s) { s.padding = {px(0), px(6), px(0), px(6)}; })
                      .rounded(4)
                      .text_color(col(open ? p.text : p.muted_text))
                      .cursor(ui::CursorShape::hand)
                      .hover([h = col(p.hover)](ui::Style& s) { s.background = h; })
                      .tooltip([](ui::AppWindow& w) { return tip_view(w.app(), "Menu · Ctrl+Shift+P: all commands"); })
                      .child(ui::text("☰"));
  if (open) b.bg(col(p.selection));
  return std::move(b).on_click([update](const ui::MouseEvent&, ui::EventContext& ecx) {
    update(ecx.app, [](AppMenus& menus, MenusCx& cx) {
      AppMenuState& m = menus.app_menu;
      m.open = !m.open;
      cx.notify();
    });
  });
}

std::optional<ui::Element> render_app_menu(AppMenus& menus, MenusUpdate update, ui::AppWindow& window,
                                           const Palette& p) {
  AppMenuState& state = menus.app_menu;
  if (!state.open) return std::nullopt;
  // Held for the frame: a rebuild hands the platform new menus.
  auto held = window.app().platform().menus();
  if (!held || held->empty()) return std::nullopt;
  const std::vector<ui::Menu>& shown = *held;
  // A rebuild may have left fewer menus than the index needs; the first is shown then, which
  // exists after the check for empty above.
  if (state.menu >= shown.size()) state.menu = 0;
  ui::Element names = ui::div().id("app-menu-names").flex_col().shrink(0).gap(2).with([&](ui::Style& s) {
    s.border.right = 1;
    s.border_color = col(p.border);
    s.padding = {px(2), px(4), px(2), px(2)};
  });
  for (std::size_t i = 0; i < shown.size(); i++) {
    ui::Element name = menu_row(ui::element_id("app-menu", i), shown[i].name, "", true, i == state.menu, p);
    auto pick = [update, i](ui::EventContext& ecx) {
      update(ecx.app, [i](AppMenus& m, MenusCx& cx) {
        if (m.app_menu.menu == i) return;
        m.app_menu.menu = i;
        cx.notify();
      });
    };
    name.on_click([pick](const ui::MouseEvent&, ui::EventContext& ecx) {
      ecx.stop_propagation();
      pick(ecx);
    });
    // Only entering a name picks it. Leaving keeps its menu shown, so the pointer can cross over
    // to the entries.
    name.on_hover([pick](bool in, ui::EventContext& ecx) {
      if (in) pick(ecx);
    });
    names.child(std::move(name));
  }
  ui::Element items = ui::div().id("app-menu-items").flex_col().min_w(px(260)).with(
      [](ui::Style& s) { s.padding = {px(2), px(2), px(2), px(4)}; });
  std::size_t n = 0;
  add_items(items, shown[state.menu].items, 0, n, window, update, p);
  // Capped to the window and scrolled within: at a height of 800 the box takes at most 752, and
  // the cap never falls below 200.
  ui::Element box = ui::div()
                        .id("app-menu")
                        .absolute()
                        .top(px(36))
                        .left(px(8))
                        .flex_row()
                        .max_h(px(std::max(200.0f, window.size().h - 48)))
                        .overflow_scroll()
                        .p(rems(0.25f))
                        .rounded(8)
                        .bg(col(p.background))
                        .border(1, col(p.border))
                        .text_size(px(13))
                        .shadow({ui::Color::hex(0, 0.1f), {0, 10}, 15, -3})
                        .deferred(1)
                        .occlude()
                        .child(std::move(names))
                        .child(std::move(items));
  return std::move(box).on_mouse_down_out([update](const ui::MouseEvent&, ui::EventContext& ecx) {
    update(ecx.app, [](AppMenus& m, MenusCx& cx) {
      // Redraws only if the menu was open until now.
      if (std::exchange(m.app_menu.open, false)) cx.notify();
    });
  });
}

void toggle_command_palette(AppMenus& f, MenusCx& cx, const MenusUpdate& update) {
  if (f.command_palette) {
    // Copied out first, because the reset destroys the palette that holds it.
    std::optional<ui::FocusHandle> back = f.command_palette->back;
    f.command_palette.reset();
    if (cx.window && back) cx.window->focus(*back);
    cx.notify();
    return;
  }
  ui::App& app = cx.app;
  f.app_menu.open = false;
  CommandPalette pal{app.create<kit::TextInput>(app, kit::TextInputOptions{.placeholder = "Type a command"})};
  // A snapshot: shown holds indexes into this vector, so a later rebuild of the menus cannot shift
  // them.
  pal.commands = palette_commands(app, current_menus(app), app.platform().menu_keymap());
  pal.shown = filter_commands(pal.commands, "");
  // Read before the input takes the focus below; afterwards it would name the palette's own input.
  if (cx.window) pal.back = cx.window->focused();
  // The subscriptions outlive this call, so they keep a copy of update and reach the menus through
  // it, not through f.
  pal.events->push_back(app.subscribe_raw(pal.input.id(), typeid(kit::input_event::Change), [update](const void*, ui::App& a) {
    update(a, [](AppMenus& m, MenusCx& c) { filter_command_palette(m, c); });
  }));
  pal.events->push_back(app.subscribe_raw(pal.input.id(), typeid(kit::input_event::Enter), [update](const void*, ui::App& a) {
    update(a, [](AppMenus& m, MenusCx& c) {
      // Running closes the palette, and with it this subscription: it is
      // let go after this update.
      auto hold = m.command_palette ? m.command_palette->events : nullptr;
      run_command_palette(m, c);
      c.app.defer([hold](ui::App&) {});
    });
  }));
  if (cx.window) cx.window->focus(pal.input.read(app).focus_handle());
  log_info(kMenuTarget, fmt::format("command palette: {} commands", pal.commands.size()));
  f.command_palette = std::move(pal);
  cx.notify();
}

void filter_command_palette(AppMenus& menus, MenusCx& cx) {
  auto& pal = menus.command_palette;
  if (!pal) return;
  pal->shown = filter_commands(pal->commands, pal->input.read(cx.app).text());
  // The new list may be shorter, and the old positions could lie past its end.
  pal->highlight = pal->first = 0;
  cx.notify();
}

// Only the sign of dir counts, and the highlight stops at either end instead of wrapping round.
void step_command_palette(AppMenus& menus, int dir, MenusCx& cx) {
  auto& pal = menus.command_palette;
  if (!pal || pal->shown.empty()) return;
  if (dir < 0 && pal->highlight > 0) pal->highlight--;
  if (dir > 0 && pal->highlight + 1 < pal->shown.size()) pal->highlight++;
  if (pal->highlight < pal->first) pal->first = pal->highlight;
  // Scrolls just far enough: with 12 rows drawn from 0, a highlight of 12 moves first to 1, so
  // rows 1 to 12 show.
  if (pal->highlight >= pal->first + kPaletteRows) pal->first = pal->highlight + 1 - kPaletteRows;
  cx.notify();
}

void run_command_palette(AppMenus& menus, MenusCx& cx) {
  auto& pal = menus.command_palette;
  if (!pal) return;
  // With no match there is nothing to run, and Enter leaves the palette open.
  if (pal->shown.empty()) return;
  // The highlight counts kept rows, so it goes through shown to find the command. The clone must
  // be made before the reset frees the commands.
  ui::ActionBox action = pal->commands[pal->shown[pal->highlight]].action->boxed_clone();
  std::optional<ui::FocusHandle> back = pal->back;
  pal.reset();
  // Back where the focus was, so a terminal's Copy reaches its terminal.
  if (cx.window) {
    if (back) cx.window->focus(*back);
    else cx.window->blur();
  }
  cx.notify();
  // Queued after the focus has moved, since the action is dispatched from the focused element.
  run_later(cx.app, cx.window, std::move(action));
}

std::optional<ui::Element> render_command_palette(AppMenus& menus, MenusUpdate update, ui::AppWindow& window,
                                                  const Palette& p) {
  auto& pal = menus.command_palette;
  if (!pal) return std::nullopt;
  ui::Element list = ui::div().id("command-palette-rows").flex_col().gap(1);
  // r is the place in the whole kept list, not on the screen: with first at 5 and 30 rows kept,
  // rows 5 to 16 are drawn.
  for (std::size_t r = pal->first; r < pal->shown.size() && r < pal->first + kPaletteRows; r++) {
    const Command& c = pal->commands[pal->shown[r]];
    ui::Element row = menu_row(ui::element_id("command-palette-row", r), c.label, c.keys, true, r == pal->highlight, p);
    row.child(ui::text(c.menu).no_wrap().text_size(px(11)).text_color(col(p.faint_text)));
    row.on_click([update, r](const ui::MouseEvent&, ui::EventContext& ecx) {
      ecx.stop_propagation();
      update(ecx.app, [r](AppMenus& m, MenusCx& cx) {
        auto& pl = m.command_palette;
        // The list may have been filtered again since this row was drawn, so r is checked anew.
        if (!pl || r >= pl->shown.size()) return;
        pl->highlight = r;
        run_command_palette(m, cx);
      });
    });
    list.child(std::move(row));
  }
  if (pal->shown.empty()) list.child(ui::text("No command matches").text_color(col(p.muted_text)).p(px(8)));
  // A window 1280 wide gives a box of 560 at 360 from the left; one 400 wide gives 368 at 16.
  float width = std::min(560.0f, window.size().w - 32);
  ui::Element box = ui::div()
                        .id("command-palette")
                        .absolute()
                        .top(px(48))
                        .left(px(std::max(16.0f, (window.size().w - width) / 2)))
                        .w(px(width))
                        .flex_col()
                        .gap(6)
                        .p(px(8))
                        .rounded(8)
                        .bg(col(p.background))
                        .border(1, col(p.border))
                        .text_size(px(13))
                        .shadow({ui::Color::hex(0, 0.15f), {0, 10}, 15, -3})
                        .deferred(2)
                        .occlude()
                        .child(ui::div()
                                   .rounded(6)
                                   .border(1, col(p.border))
                                   .p(px(6))
                                   .child(kit::TextInput::render(pal->input, window, "command-palette-input").w(ui::pct(100))))
                        .child(std::move(list));
  // Up, Down and Escape are caught in the capture phase, before the focused text input inside the
  // box can take them for itself.
  return std::move(box)
      .on_action<input::Up>([update](const input::Up&, ui::EventContext& ecx) {
        ecx.stop_propagation();
        update(ecx.app, [](AppMenus& m, MenusCx& cx) { step_command_palette(m, -1, cx); });
      }, ui::Phase::capture)
      .on_action<input::Down>([update](const input::Down&, ui::EventContext& ecx) {
        ecx.stop_propagation();
        update(ecx.app, [](AppMenus& m, MenusCx& cx) { step_command_palette(m, 1, cx); });
      }, ui::Phase::capture)
      .on_action<input::Escape>([update](const input::Escape&, ui::EventContext& ecx) {
        ecx.stop_propagation();
        update(ecx.app, [update](AppMenus& m, MenusCx& cx) { toggle_command_palette(m, cx, update); });
      }, ui::Phase::capture)
      .on_mouse_down_out([update](const ui::MouseEvent&, ui::EventContext& ecx) {
        update(ecx.app, [update](AppMenus& m, MenusCx& cx) {
          // Without this check the toggle would open a palette that had already been closed.
          if (m.command_palette) toggle_command_palette(m, cx, update);
        });
      });
}

}  // namespace varlith

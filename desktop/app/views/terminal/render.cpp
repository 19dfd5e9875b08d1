/*
 * Builds the element tree of one terminal view for a frame: a focusable root with the grid, and
 * over it the status box or the card for a computer out of ptys. render_terminal_view first writes
 * focus, window and frame facts back into the view, then hangs a cached set of listeners on the
 * root, then adds the layers from the bottom up. The words shown for a session state come from
 * status_box_for and no_pty_explanation, which touch no UI. Clicks reach the view later through a
 * weak handle, keys and actions through the shared input handler.
 */
#include "desktop/app/views/terminal/render.hpp"

#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/views/terminal/element.hpp"
#include "desktop/app/views/terminal/input.hpp"
#include "desktop/app/views/terminal/pointer.hpp"
#include "desktop/app/shell/actions.hpp"
#include "desktop/kit/theme.hpp"
#include "fmt/format.h"

namespace varlith::terminal {

namespace {

// The button holds only a weak handle to the view, so an element tree that is still around does
// not keep the view alive. The click function is copied into the listener and runs inside an
// update of the view.
ui::Element no_pty_button(ui::App& app, std::string id, std::string label, bool primary,
                          std::function<void(TerminalView&, Vx&)> click, const TerminalViewEntity& view) {
  const Palette p = palette(app);
  ui::Element b = ui::div().id(std::move(id)).h(ui::px(24)).flex_row().items(ui::Align::center).justify(ui::Justify::center)
                      .rounded(6).cursor(ui::CursorShape::hand).text_size(ui::rems(0.75f));
  b.style.padding.left = b.style.padding.right = ui::px(10);
  if (primary) {
    // Black or white text is picked by the lightness of the accent: 0.7 gives black, while 0.6
    // itself still gives white.
    b.bg(color_of(p.accent)).text_color(p.accent.l > 0.6f ? ui::Color{0, 0, 0, 1} : ui::Color{1, 1, 1, 1});
  } else {
    ui::Color hover = color_of(p.hover);
    b.border(1, color_of(p.border)).text_color(color_of(p.text)).hover([hover](ui::Style& s) {
      s.background = hover;
    });
  }
  return std::move(b).child(ui::text(std::move(label))).on_click([w = view.downgrade(), click](const ui::MouseEvent&, ui::EventContext& cx) {
    w.update(cx.app, [&](TerminalView& v, Vx& vx) { click(v, vx); });
  });
}

// The root's input handler and listeners.
std::shared_ptr<ui::Listeners> root_listeners(const TerminalViewEntity& view, bool on_this_computer) {
  // This div is never drawn. It serves to collect the listeners, which are moved out of it at the
  // end and later hung on the real root of each frame.
  ui::Element root = ui::div();
  auto w = view.downgrade();
  std::shared_ptr<ViewInput> input = view_input_handler(view);
  // The listeners below use this plain pointer. It stays valid because the key listener in the
  // same set owns the handler, so the pointer must be taken before input is moved from.
  const ViewInput* in = input.get();
  root.input_handler(input);
  // Each fn is a lambda of no captures, made anew where it runs.
  auto on = [&](auto tag, auto fn) {
    using A = decltype(tag);
    using F = decltype(fn);
    // The action is matched by its type alone and the tag's value is dropped. F is built from its
    // type when the action arrives, so a lambda with captures would not compile here.
    root.on_action_of(typeid(A), [in](const ui::Action&, ui::EventContext& cx) {
      in->update(cx.app, [&](TerminalView& tv, Vx& vx) { F{}(tv, vx, cx); });
    });
  };
  // The key listener holds the handler as well, so that the root's
  // listeners reach the view through it even under a handler put in front.
  root.on_key_down([keep = std::move(input)](const ui::KeyEvent& e, ui::EventContext& cx) {
    // Stays false unless the terminal itself has the focus and used the key, and then the event
    // goes on to the other listeners.
    bool took = false;
    keep->update(cx.app, [&](TerminalView& tv, Vx& vx) {
      // Keys for a layer's input (the find bar) are not the terminal's.
      if (cx.window.is_focused(tv.focus_handle)) took = on_key_down(tv, e, vx);
    });
    if (took) cx.stop_propagation();
  });
  on(::terminal::Copy{}, [](TerminalView& tv, Vx& vx, ui::EventContext&) { copy_selection(tv, vx.app()); });
  on(::terminal::SendTab{}, [](TerminalView& tv, Vx& vx, ui::EventContext&) { write_input(tv, "\t", vx); });
  // ESC [ Z is the sequence that terminals send for Shift+Tab, which has no control character of
  // its own as Tab has.
  on(::terminal::SendBackTab{}, [](TerminalView& tv, Vx& vx, ui::EventContext&) { write_input(tv, "\x1b[Z", vx); });
  on(::terminal::Paste{}, [](TerminalView& tv, Vx& vx, ui::EventContext& cx) { paste_clipboard(tv, cx.window, vx); });
  on(::terminal::ClearBuffer{}, [](TerminalView& tv, Vx& vx, ui::EventContext&) { clear_terminal_buffer(tv, vx); });
  on(::terminal::SelectAll{}, [](TerminalView& tv, Vx& vx, ui::EventContext&) { select_all_in_terminal(tv, vx); });
  on(::terminal::ScrollPageUp{}, [](TerminalView& tv, Vx& vx, ui::EventContext&) { scroll_page(tv, true, vx); });
  on(::terminal::ScrollPageDown{}, [](TerminalView& tv, Vx& vx, ui::EventContext&) { scroll_page(tv, false, vx); });
  on(::terminal::ClearSelection{}, [](TerminalView& tv, Vx& vx, ui::EventContext&) { clear_selection(tv, vx); });
  // Whether paths can be dropped is settled when the set is built, so a change of this flag calls
  // for a new set.
  if (on_this_computer)
    root.on_drop<ui::ExternalPaths>([w](const ui::ExternalPaths& p, ui::EventContext& cx) {
      w.update(cx.app, [&](TerminalView& tv, Vx& vx) { drop_paths_on_terminal(tv, p.paths, &cx.window, vx); });
    });
  add_pointer_listeners(root, in);
  return std::move(root.listeners);
}

}  // namespace

// Scales the alpha instead of setting it, so a panel colour that is already half transparent goes
// from 0.5 to 0.46.
ui::Color on_panel(ui::Color c) {
  c.a *= 0.92f;
  return c;
}

// Gives the look only, with a corner radius of 6. The caller adds the id, the position and the
// padding.
ui::Element floating_box(ui::App& app) {
  const kit::Theme& t = kit::theme(app);
  return ui::div().rounded(0.375f * 16).bg(on_panel(t.panel)).border(1, t.border).text_size(ui::rems(0.75f));
}


// The branch is picked at compile time for each alternative of the status, and the last else turns
// all the states not named into no box. A new kind of status would therefore compile and show
// nothing. Attempt 3 with the reason "timeout" reads "reconnecting (3/8) — timeout", where the 8
// is part of the fixed text.
std::optional<StatusBox> status_box_for(const SessionStatus& s, bool local_shell) {
  return std::visit(
      [&](const auto& st) -> std::optional<StatusBox> {
        using T = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<T, ss::Connecting>)
          return StatusBox{local_shell ? "starting the shell…" : "connecting…", StatusTone::accent, std::nullopt};
        else if constexpr (std::is_same_v<T, ss::Reconnecting>)
          return StatusBox{fmt::format("reconnecting ({}/8) — {}", st.attempt, st.reason), StatusTone::attention,
                           "Retry now"};
        else if constexpr (std::is_same_v<T, ss::Ended>)
          return StatusBox{st.message, StatusTone::accent, local_shell ? "Start again" : "Open again"};
        else if constexpr (std::is_same_v<T, ss::Failed>)
          return StatusBox{fmt::format("gave up — {}", st.reason), StatusTone::danger, "Retry"};
        else
          return std::nullopt;
      },
      s);
}

// Picks the wording by how much is known: no counts at all, some ghosts, no ghosts, or an unknown
// number of ghosts. With 250 used as an estimate, a maximum of 256 and 12 ghosts, the body begins
// "about 250 of 256 in use, 12 by ghost shells".
NoPtyText no_pty_explanation(const std::string& label, const std::optional<varlith::core::ptys::Ptys>& ptys) {
  NoPtyText t;
  t.title = fmt::format("{} is out of terminals", label);
  if (!ptys) {
    t.body = "No terminal is free on this computer. New windows can't open until some are freed.";
    t.review = true;
    return t;
  }
  const std::string count = ptys->approx ? fmt::format("about {}", ptys->used) : fmt::format("{}", ptys->used);
  const std::string in_use = fmt::format("{} of {} in use", count, ptys->max);
  // An empty ghosts value means the number is not known, which differs from a known zero. The test
  // for a value above zero has to come first, as the next branch takes whatever value is left.
  if (ptys->ghosts && *ptys->ghosts > 0) {
    t.body = fmt::format("{}, {} by ghost shells. New windows can't open until some are freed.", in_use, *ptys->ghosts);
    t.review = true;
  } else if (ptys->ghosts) {
    // With no ghosts there is nothing to review, so review stays false and the card offers only
    // "Try again".
    t.body = fmt::format("{}. Close some windows to free them.", in_use);
  } else {
    t.body = fmt::format("{}. New windows can't open until some are freed.", in_use);
    t.review = true;
  }
  return t;
}

// The view is read as const, and the facts recorded below go into mutable members, so drawing a
// frame needs no update of the entity.
ui::Element render_terminal_view(const TerminalViewEntity& view, ui::AppWindow& window) {
  ui::App& app = window.app();
  const TerminalView& v = view.read(app);
  // Bookkeeping: the blink phase counts only while the view shows focused.
  v.focused = window.is_focused(v.focus_handle);
  v.window_active = window.active();
  // The off phase is cleared before the grid element is built, so losing the focus in the middle
  // of a blink does not leave that phase set.
  if (!(v.focused && v.window_active)) v.cursor_blink_off = false;
  v.drawn_window = &window;
  v.drawn_frame = window.painted();
  resume_cursor_blink(v, app, view.downgrade());

  const ThemeColours theme = active_theme_colours();
  const kit::Theme& kt = kit::theme(app);
  const DerivedAccents accents = derived_accents(app);
  const Palette pal = palette(app);
  auto w = view.downgrade();

  // Theme channels run from 0 to 255 and the UI's from 0 to 1, so 51 becomes 0.2. The alpha is
  // fixed at 1, which makes the root opaque.
  ui::Element root = ui::div()
                         .id("terminal")
                         .w(ui::pct(100))
                         .h(ui::pct(100))
                         .bg(ui::Color{theme.background.r / 255.0f, theme.background.g / 255.0f,
                                       theme.background.b / 255.0f, 1})
                         .track_focus(v.focus_handle)
                         .key_context("Terminal")
                         .cursor(ui::CursorShape::ibeam);
  root.style.padding = {ui::px(4), ui::px(6), ui::px(4), ui::px(6)};

  // What the listeners hold is the view's handle alone: they are made with
  // the first frame that draws the view, as a frame of many views would
  // otherwise make each view's twenty anew.
  if (!v.root_listeners || v.root_listeners_on_this_computer != v.on_this_computer) {
    // The flag is compared as well as the pointer because the set built for a local view also
    // takes dropped files.
    v.root_listeners = root_listeners(view, v.on_this_computer);
    v.root_listeners_on_this_computer = v.on_this_computer;
  }
  // This replaces the root's whole listener set, so a listener put on the root above this line
  // would be lost.
  root.listeners = v.root_listeners;
  // Overrides the ibeam set at creation with the shape that fits the view's present state.
  root.cursor(pointer_cursor(v));

  // The grid goes in before the other children, as they are layers meant to lie over it.
  root.child(terminal_element(view, app));
  add_hint_layer(root, view, window);

  // Read once, so that the status box and the card judge the same state within a frame.
  const SessionStatus status = v.status();
  if (auto box = status_box_for(status, v.is_local_shell)) {
    // The accent tone is drawn in the muted text colour, and danger is what remains after the
    // other two.
    ui::Color tone = box->tone == StatusTone::accent      ? color_of(accents.muted_text)
                     : box->tone == StatusTone::attention ? color_of(accents.attention)
                                                          : kt.danger;
    ui::Element b = floating_box(app).id("terminal-status").absolute().top(ui::px(8)).right(ui::px(12)).flex_row()
                        .items(ui::Align::center).gap(0.5f * 16);
    b.style.padding = {ui::rems(0.25f), ui::rems(0.75f), ui::rems(0.25f), ui::rems(0.75f)};
    b.child(ui::text(box->text).text_color(tone));
    if (box->button) {
      ui::Color hover = kt.secondary_hover;
      ui::Element button = ui::div().id("retry").rounded(0.25f * 16).bg(kt.secondary).text_color(kt.foreground)
                               .cursor(ui::CursorShape::hand).hover([hover](ui::Style& s) { s.background = hover; })
                               .child(ui::text(*box->button))
                               .on_click([w](const ui::MouseEvent&, ui::EventContext& cx) {
                                 w.update(cx.app, [](TerminalView& tv, Vx& vx) { retry_session(tv, vx); });
                               });
      button.style.padding.left = button.style.padding.right = ui::rems(0.5f);
      b.child(std::move(button));
    }
    root.child(std::move(b));
  }

  // status_box_for gives no box for this state, so the card and the box do not appear together.
  if (std::holds_alternative<ss::NoFreePty>(status)) {
    std::string label = "This computer";
    // Stays empty when the view has no details, and the card then explains itself without numbers.
    std::optional<varlith::core::ptys::Ptys> ptys;
    if (v.no_pty_details) {
      if (v.no_pty_details->label) label = *v.no_pty_details->label;
      ptys = v.no_pty_details->ptys;
    }
    NoPtyText t = no_pty_explanation(label, ptys);
    ui::Element buttons = ui::div().flex_row().gap(0.5f * 16);
    buttons.style.padding.top = ui::rems(0.5f);
    if (t.review)
      buttons.child(no_pty_button(app, "no-pty-review", "Review ghost shells", true,
                                                       [](TerminalView& tv, Vx& vx) { review_ghost_shells(tv, vx); }, view));
    // Just one button is primary: the review button when it is there, otherwise this one.
    buttons.child(no_pty_button(app, "no-pty-retry", "Try again", !t.review,
                                                     [](TerminalView& tv, Vx& vx) { retry_session(tv, vx); }, view));
    // A palette without a backdrop role falls back to its plain background.
    auto backdrop = palette_role(pal, "backdrop").value_or(pal.background);
    ui::Element card = ui::div().max_w(ui::px(440)).p(ui::rems(1)).flex_col().gap(0.5f * 16)
                           .child(ui::text(t.title).text_size(ui::rems(0.875f)).text_color(color_of(pal.text)))
                           .child(ui::text(t.body).text_size(ui::rems(0.75f)).text_color(color_of(pal.muted_text)))
                           .child(std::move(buttons));
    // Zero on all four sides stretches this layer over the root, and the flex alignment centres
    // the card in it.
    root.child(ui::div().id("no-pty").absolute().top(ui::px(0)).right(ui::px(0)).bottom(ui::px(0))
                                     .left(ui::px(0)).bg(color_of(backdrop)).flex_row().items(ui::Align::center)
                                     .justify(ui::Justify::center).child(std::move(card)));
  }

  // Added last, after the status box and the card.
  add_pointer_layers(root, view, window);
  return root;
}

}  // namespace varlith::terminal

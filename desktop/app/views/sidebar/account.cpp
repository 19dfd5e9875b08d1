/*
 * Builds the bottom of the sidebar: the account's sign-in state, the card that offers agent
 * skills, the settings button and the account menu. render_account_footer chooses the parts from
 * the account data, the menu state and the app's global skills state, and the helpers above it
 * build one part each. Nothing is kept here between calls. Clicks either reach the host through a
 * HostRunner, change the shared Menus entity through a weak handle, or call the skills functions
 * with the app, and the next render shows the result.
 */
#include "desktop/app/views/sidebar/account.hpp"

#include "desktop/app/online/online.hpp"
#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/sidebar/machine_cards.hpp"
#include "desktop/core/ghosts.hpp"

namespace varlith::sidebar {

namespace {

namespace st = varlith::core::state;
using ui::px;
using ui::rems;

// The bytes of the first UTF-8 character (a broken lead byte counts as one).
std::string_view first_character(std::string_view s) {
  // An empty text has no lead byte to read.
  if (s.empty()) return s;
  auto lead = static_cast<unsigned char>(s[0]);
  std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  // The length promised by the lead byte may run past the end of a truncated text, so it is cut to
  // what is there.
  return s.substr(0, std::min(n, s.size()));
}

// Wraps an action on the host as a click listener that keeps its own copies of the runner and the
// action. The click goes no further up the tree, even when the runner is empty and nothing else
// happens. The inner function refers to fn by reference, so the runner has to call it before
// returning and must not store it.
template <class F>
ui::MouseListener footer_click(const HostRunner& run, F fn) {
  return [run, fn = std::move(fn)](const ui::MouseEvent&, ui::EventContext& ecx) {
    ecx.stop_propagation();
    if (run) run(ecx.app, [&](Host& h) { fn(h); });
  };
}

// The shared frame of the sign-in prompt and the code display, so the footer keeps its spacing
// when one replaces the other.
ui::Element prompt_block() {
  return ui::div().flex_col().gap(4).with([](ui::Style& s) {
    s.padding.top = s.padding.bottom = rems(0.75f);
    s.padding.left = s.padding.right = rems(0.75f);
  });
}

// One line of text; the size is in rems and defaults to the footer's usual 0.75.
ui::Element small(std::string text, Hsla color, float size = 0.75f) {
  return ui::div().text_size(rems(size)).text_color(color_of(color)).child(ui::text(std::move(text)));
}

// Shown while nobody is signed in and no code is waiting. The chip starts the sign-in action, and
// a note, when there is one, appears beneath it in the attention colour.
ui::Element sign_in_prompt(const HostRunner& run, const std::optional<std::string>& note, const Palette& p) {
  ui::Element chip = ui::div()
                         .id("sign-in")
                         .with([](ui::Style& s) {
                           s.padding.left = s.padding.right = rems(0.5f);
                           s.padding.top = s.padding.bottom = rems(0.125f);
                         })
                         .rounded(4)
                         .border(1, color_of(p.border))
                         .text_size(rems(0.75f))
                         .text_color(color_of(p.text))
                         .cursor(ui::CursorShape::hand)
                         .hover([h = color_of(p.hover)](ui::Style& s) { s.background = h; })
                         .on_click(footer_click(run, [](Host& h) { h.services().run_action(::workspace::SignIn{}); }))
                         .child(ui::text("Sign in"));
  ui::Element block = prompt_block()
                          .child(small("Sign in to see your other machines.", p.faint_text))
                          .child(ui::div().flex_row().child(std::move(chip)));
  if (note) block.child(small(clean_label(*note), p.attention).id("sign-in-note"));
  return block;
}

// Takes the prompt's place while a code waits for approval. The code is set larger than the lines
// around it because the user has to compare or copy it. Both texts pass through clean_label before
// they are shown.
ui::Element sign_in_code(const AccountFooter::Code& code, const Palette& p) {
  return prompt_block()
      .id("sign-in-code")
      .child(small("Approve this code in your browser", p.muted_text))
      .child(small(clean_label(code.user_code), p.text, 1.25f))
      .child(small(clean_label(code.address), p.faint_text));
}

// Draws what skills_card_state decided and makes no decision of its own about when to appear. The
// title and its close button are the same for all three kinds; only the body differs.
ui::Element skills_card(const SkillsCard& card, const Palette& p) {
  // A copy, so softening the border to 60 percent of the accent's opacity leaves the palette as it
  // was.
  Hsla edge = p.accent;
  edge.a *= 0.6f;
  // Shared by the cross and "Not now", so both ways of declining do the same.
  auto close = [](ui::App& app) { dismiss_skills(app); };
  ui::Element title = ui::div()
                          .flex_row()
                          .items(ui::Align::center)
                          .justify(ui::Justify::space_between)
                          .gap(8)
                          .child(small("Skills for your coding agents", p.text, 0.875f))
                          .child(ui::div()
                                     .id("skills-card-x")
                                     .text_size(rems(0.75f))
                                     .cursor(ui::CursorShape::hand)
                                     .hover([h = color_of(p.hover)](ui::Style& s) { s.background = h; })
                                     .on_click([close](const ui::MouseEvent&, ui::EventContext& ecx) { close(ecx.app); })
                                     .child(ui::text("✕")));
  ui::Element box = ui::div()
                        .id("skills-card")
                        .flex_col()
                        .gap(6)
                        .with([](ui::Style& s) {
                          s.margin.top = s.margin.bottom = rems(0.5f);
                          s.margin.left = s.margin.right = rems(0.5f);
                        })
                        .p(rems(0.5f))
                        .rounded(6)
                        .border(1, color_of(edge))
                        .bg(color_of(p.panel))
                        .child(std::move(title));
  switch (card.kind) {
    case SkillsCard::Kind::installing: box.child(small("Installing…", p.text)); break;
    case SkillsCard::Kind::message:
      box.child(small(clean_label(card.message), p.text));
      box.child(small("Settings › Orchestration skills tries again.", p.muted_text));
      break;
    case SkillsCard::Kind::offer: {
      box.child(small("With them Claude Code and Codex can split a task across agents in tmux windows here: ask for "
                      "it, or type /varlith:orchestrate.",
                      p.text));
      CardColors colors{p.panel, p.border, p.hover, p.text, p.accent};
      box.child(ui::div()
                    .flex_row()
                    .gap(8)
                    .child(card_button("skills-card-install", "Install", true, colors)
                               .on_click([](const ui::MouseEvent&, ui::EventContext& ecx) {
                                 // The offer is dismissed before the work starts. Progress can
                                 // still be shown afterwards, because skills_card_state looks at
                                 // from_card before it looks at the dismissed setting.
                                 dismiss_skills_card(ecx.app);
                                 run_skills_action(ecx.app, varlith::core::SkillsAction::Install, true);
                               }))
                    .child(card_button("skills-card-later", "Not now", false, colors)
                               .on_click([close](const ui::MouseEvent&, ui::EventContext& ecx) { close(ecx.app); })));
      break;
    }
  }
  return box;
}

// The popup with settings, update check and sign-out, placed over the account row by its fixed
// distance from the bottom. It is positioned against the box that holds both, which
// render_account_footer builds.
ui::Element account_menu(const std::string& caption, ui::WeakEntity<Menus> weak, const HostRunner& run,
                         const Palette& p) {
  // Each item closes the menu first, then does its work.
  auto item = [weak, run](void (*act)(Host&)) {
    return [weak, run, act](const ui::MouseEvent&, ui::EventContext& ecx) {
      // Keeps the click from also reaching the elements around the menu.
      ecx.stop_propagation();
      weak.update(ecx.app, [](Menus& m, MenusCx& cx) {
        // Asks for a redraw only if the menu was in fact open.
        if (close_popup(m, Popup::account_menu)) cx.notify();
      });
      if (run) run(ecx.app, [act](Host& h) { act(h); });
    };
  };
  ui::Element menu = popup_menu("account-menu", p)
                         .absolute()
                         .bottom(px(52))
                         .left(rems(0.5f))
                         .right(rems(0.5f));
  menu.child(menu_caption(caption, p.muted_text).overflow_hidden());
  menu.child(ui::div().h(px(1)).bg(color_of(p.border)).with([](ui::Style& s) {
    s.margin.top = s.margin.bottom = rems(0.25f);
  }));
  menu.child(menu_item("menu-settings", "Settings", p.text, p).on_click(item([](Host& h) { h.services().open("settings", {}); })));
  menu.child(
      menu_item("menu-update", "Check for updates", p.text, p).on_click(item([](Host& h) { h.services().run_action(::workspace::CheckForUpdates{}); })));
  menu.child(menu_item("menu-sign-out", "Sign out…", p.text, p).on_click(item([](Host& h) { h.services().run_action(::workspace::SignOut{}); })));
  return menu;
}

// The clickable row with picture, name and email. A click flips account_menu_open, so the same row
// opens the menu and closes it again.
ui::Element account_row(const AccountFooter& a, bool open, ui::WeakEntity<Menus> weak, const Palette& p) {
  ui::Element avatar = ui::div();
  // The picture and the letter badge have the same size, and the radius is half of it, so both are
  // circles and the text beside them does not move when a picture arrives.
  if (a.picture) {
    avatar = ui::image(a.picture).w(px(22)).h(px(22)).shrink(0).rounded(11);
  } else {
    avatar = ui::div()
                 .id("account-badge")
                 .w(px(22))
                 .h(px(22))
                 .shrink(0)
                 .rounded(11)
                 .bg(color_of(p.accent))
                 .flex_row()
                 .items(ui::Align::center)
                 .justify(ui::Justify::center)
                 .text_size(rems(0.75f))
                 .text_color(ui::Color{1, 1, 1, 1})
                 .child(ui::text(account_badge(a.profile)));
  }
  auto [name, email] = account_lines(a);
  // The text column starts from zero width and may shrink, so a long name or address ends in an
  // ellipsis instead of pushing the arrow out of the row.
  ui::Element lines = ui::div()
                          .flex_col()
                          .grow()
                          .shrink(1)
                          .basis(px(0))
                          .min_w(px(0))
                          .overflow_hidden()
                          .child(ui::div().text_size(rems(0.875f)).text_color(color_of(p.text)).child(ui::text(name).ellipsis()))
                          .child(ui::div()
                                     .text_size(rems(0.75f))
                                     .text_color(color_of(p.faint_text))
                                     .child(ui::text(email).ellipsis()));
  ui::Element row = ui::div()
                        .id("account")
                        .flex_row()
                        .items(ui::Align::center)
                        .gap(8)
                        .with([](ui::Style& s) {
                          s.padding.left = s.padding.right = rems(0.5f);
                          s.padding.top = s.padding.bottom = rems(0.375f);
                          s.margin.left = s.margin.right = rems(0.5f);
                          s.margin.bottom = rems(0.5f);
                        })
                        .rounded(6)
                        .cursor(ui::CursorShape::hand)
                        .hover([h = color_of(p.hover)](ui::Style& s) { s.background = h; })
                        .on_click([weak](const ui::MouseEvent&, ui::EventContext& ecx) {
                          weak.update(ecx.app, [](Menus& m, MenusCx& cx) {
                            m.account_menu_open = !m.account_menu_open;
                            cx.notify();
                          });
                        })
                        .child(std::move(avatar))
                        .child(std::move(lines))
                        .child(small("⌃", p.muted_text));
  // Keeps the row highlighted for as long as its menu is open.
  if (open) row.style.background = color_of(p.selection);
  return row;
}

}  // namespace

// The name comes before the email: a profile named "zed" gives "Z", and without a name the address
// supplies the letter. Cleaning follows the cut, so a first character that clean_label removes
// gives "?", as does a profile with both fields empty.
std::string account_badge(const std::optional<AccountFooter::Profile>& profile) {
  if (!profile) return "?";
  std::string_view text = !profile->name.empty() ? std::string_view(profile->name) : std::string_view(profile->email);
  std::string first = clean_label(first_character(text));
  if (first.empty()) return "?";
  return varlith::core::capitalize_first(first);
}

// Returns the name line and the email line. Without a profile both are the signed-in label; a
// profile with an empty name uses the label for the first line and its own email for the second.
// The second also serves as the menu's caption.
std::pair<std::string, std::string> account_lines(const AccountFooter& a) {
  std::string label = a.signed_in_as.value_or("");
  std::string name = a.profile && !a.profile->name.empty() ? a.profile->name : label;
  std::string email = a.profile ? a.profile->email : label;
  return {clean_label(name), clean_label(email)};
}

// Decides whether the skills card is shown and in which form. The order of the tests is the rule:
// extra windows show no card, an install begun from the card comes next, and the offer is
// considered last.
std::optional<SkillsCard> skills_card_state(ui::App& app, bool extra_window) {
  if (extra_window) return std::nullopt;
  const Skills* s = app.try_global<Skills>();
  if (!s) return std::nullopt;
  // An install started from the card stays visible even if the card was dismissed. It counts as
  // installing until no action is running and the outcome has a message to show.
  if (s->from_card) {
    if (!s->action && s->outcome && !s->outcome->message.empty())
      return SkillsCard{SkillsCard::Kind::message, s->outcome->message};
    return SkillsCard{SkillsCard::Kind::installing, {}};
  }
  // Without a known status there is nothing to base an offer on, so the card waits.
  if (settings(app).skillsCardDismissed || !s->status) return std::nullopt;
  // Offered while none of the three parts is in place.
  const auto* status = std::get_if<st::PluginStatus>(&*s->status);
  // The status can hold something other than a PluginStatus, and then no offer is made. The same
  // goes while an action that did not start from the card is running.
  if (!status || s->action) return std::nullopt;
  // One part in place is enough to hide the offer: with the files present and both plugins absent,
  // none is false.
  bool none = status->files != st::Presence::Present && status->codex != st::Presence::Present &&
              status->claude != st::ClaudePlugin::Present;
  if (!none) return std::nullopt;
  return SkillsCard{SkillsCard::Kind::offer, {}};
}

// Puts the parts together from top to bottom. Of the sign-in code, the sign-in prompt and the
// account row exactly one appears, while the settings button is there in all states, so settings
// can be reached without an account.
ui::Element render_account_footer(const AccountFooter& a, const Menus& menus, ui::WeakEntity<Menus> weak,
                                  const HostRunner& run, const Palette& p, ui::App& app) {
  ui::Element footer = ui::div().id("sidebar-footer").flex_col().with([b = color_of(p.border)](ui::Style& s) {
    s.border.top = 1;
    s.border_color = b;
  });
  // A waiting code takes precedence, even over an account that is already signed in.
  if (a.sign_in) footer.child(sign_in_code(*a.sign_in, p));
  else if (!a.signed_in_as) footer.child(sign_in_prompt(run, a.sign_in_note, p));
  if (auto card = skills_card_state(app, a.extra_window)) footer.child(skills_card(*card, p));
  footer.child(sidebar_button("open-settings", "⚙  Settings", p)
                   .with([](ui::Style& s) { s.margin.bottom = rems(0.5f); })
                   .on_click(footer_click(run, [](Host& h) { h.services().open("settings", {}); })));
  // The counterpart of the two cases above; the row is left out while a code is shown, so the two
  // do not appear together.
  if (!a.sign_in && a.signed_in_as) {
    bool open = menus.account_menu_open;
    if (!open) {
      footer.child(account_row(a, false, weak, p));
    } else {
      // The row counts as inside the menu: a press on it leaves the menu to
      // the row's own click, which closes it, rather than closing it first
      // for the click to open it again.
      ui::Element both = ui::div()
                             .flex_col()
                             .child(account_row(a, true, weak, p))
                             .child(account_menu(account_lines(a).second, weak, run, p));
      footer.child(close_on_outside_press(std::move(both), menus, weak, Popup::account_menu));
    }
  }
  return footer;
}

}  // namespace varlith::sidebar

// The window's cards: the restore card with what the snapshot holds and
// Restore, Start fresh or Try again by the prompt's status (its layer takes
// every press, so it can only be answered, never dismissed), and the QR link
// card (a press on its layer closes it).
#include "desktop/app/views/cards/cards.hpp"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>

#include "desktop/app/shell/tips.hpp"
#include "desktop/core/flows/project.hpp"
#include "desktop/kit/markdown.hpp"

namespace varlith::cards {

namespace {

using ui::px;
using ui::rems;

// The secondary text of the cards: 0.75 rem in the given colour. It returns the element, so
// callers can add an id or padding.
ui::Element small_text(std::string s, Hsla color) {
  return ui::text(std::move(s)).text_size(rems(0.75f)).text_color(color_of(color));
}

}  // namespace

ui::Element card_box(std::string id, float width, const Palette& p) {
  // Every card starts from this frame. The handler at its end stops presses of any button inside
  // the card, so they don't reach the layer around it, where a left press closes some cards.
  // Callers may set the background again, as the project and upgrade cards do.
  return ui::div()
      .id(std::move(id))
      .w(px(width))
      .p(rems(1.25f))
      .rounded(12)
      .bg(color_of(p.background))
      .border(1, color_of(p.border))
      .shadow({ui::Color::hex(0, 0.1f), {0, 10}, 15, -3})
      .shadow({ui::Color::hex(0, 0.1f), {0, 4}, 6, -4})
      .flex_col()
      .gap(12)
      .on_mouse(ui::PointerEvent::down, ui::Phase::bubble,
                [](const ui::MouseEvent&, ui::EventContext& ecx) { ecx.stop_propagation(); });
}

// Text and border colours are separate so that a caller can accent one button of a row. The chip
// has no click of its own; callers chain on_click to the element it returns.
ui::Element card_chip(std::string id, std::string label, Hsla text, Hsla border) {
  return ui::div()
      .id(std::move(id))
      .child(ui::text(std::move(label)))
      .text_size(rems(0.75f))
      .text_color(color_of(text))
      .with([](ui::Style& s) { s.padding = {rems(0.25f), rems(0.625f), rems(0.25f), rems(0.625f)}; })
      .rounded(6)
      .border(1, color_of(border))
      .cursor(ui::CursorShape::hand);
}

std::optional<std::string> last_seen_text(std::int64_t taken_ms) {
  // Zero or a negative time means there is no known moment, and the caller then leaves the phrase
  // out.
  if (taken_ms <= 0) return std::nullopt;
  // strftime's %b follows the locale; the card names months in English.
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Milliseconds become whole seconds, and the fraction is dropped.
  time_t secs = time_t(taken_ms / 1000);
  struct tm local {};
  // The month indexes the table above, so it is checked before use along with the conversion
  // itself, which can fail for a time whose year does not fit.
  if (!localtime_r(&secs, &local) || local.tm_mon < 0 || local.tm_mon > 11) return std::nullopt;
  // Local time with no year. Month index 2, day 5, 9 hours and 7 minutes give "Mar 5, 09:07": the
  // day is not padded, the hour and minute are.
  return fmt::format("{} {}, {:02}:{:02}", months[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min);
}

// Works out every word of the card from its state without touching the interface.
// render_restore_card only lays the result out, so wording changes belong here, and the button ids
// set here must match what it tests for.
RestoreCardText restore_card_text(const RestoreCard& p) {
  RestoreCardText t;
  // Points into p and stays null for this machine's own card. Every later choice between "its" and
  // "this machine's" wording hangs on it.
  const std::string* remote = p.remote_name ? &*p.remote_name : nullptr;
  // Only an idle prompt asks a question in its title. Busy and failed share the "Restoring" title
  // and differ in the status line and the buttons.
  bool idle = std::holds_alternative<prompt_status::Idle>(p.status);
  if (remote) t.title = idle ? fmt::format("Restore {}'s sessions?", *remote) : fmt::format("Restoring {}'s sessions", *remote);
  else t.title = idle ? "Restore your sessions?" : "Restoring sessions";
  // The remote form holds a whole sentence and the start of the next, so for a machine called X
  // the body opens "X restarted. Its kelm kept a snapshot of its tmux sessions".
  std::string who = remote ? fmt::format("{} restarted. Its kelm", *remote) : "kelm";
  std::string whose = remote ? "its" : "this machine's";
  if (auto seen = last_seen_text(p.pending.taken))
    t.body = fmt::format("{} kept a snapshot of {} tmux sessions, last seen {}, before it stopped.", who, whose, *seen);
  else t.body = fmt::format("{} kept a snapshot of {} tmux sessions from before it stopped.", who, whose);

  // Copied into a vector and sorted by kind, so the text has the same order on every draw,
  // whatever order the container gives.
  std::vector<std::pair<std::string, std::uint32_t>> kinds(p.pending.agents.begin(), p.pending.agents.end());
  std::sort(kinds.begin(), kinds.end());
  std::string agents;
  for (auto& [kind, count] : kinds) {
    // Kinds with no agents are skipped. Counts of a: 2, b: 0, c: 1 read "2 a, 1 c", and if nothing
    // is left the row says "none".
    if (count == 0) continue;
    if (!agents.empty()) agents += ", ";
    agents += fmt::format("{} {}", count, clean_label(kind));
  }
  t.rows = {{"Sessions", std::to_string(p.pending.sessions.size())},
            {"Windows", std::to_string(p.pending.windows)},
            {"Agents", agents.empty() ? "none" : agents}};
  // Summed wide: two counts near the top of their range must not wrap to 0.
  if (std::uint64_t(p.pending.resumes) + p.pending.typed > 0) {
    // The resumed count is written even when it is 0: with none resumed and 3 typed, the row reads
    // "0 resumed, 3 typed at the prompt". The typed part is left out when it is 0.
    std::string on = fmt::format("{} resumed", p.pending.resumes);
    if (p.pending.typed > 0) on += fmt::format(", {} typed at the prompt", p.pending.typed);
    t.rows.push_back({"On restore", on});
  }
  if (!p.pending.runs.empty()) t.rows.push_back({"Orchestration runs", std::to_string(p.pending.runs.size())});
  // With no sessions t.names stays unset, and the card then draws no line of names at all.
  if (!p.pending.sessions.empty()) {
    std::string names;
    for (auto& s : p.pending.sessions) names += (names.empty() ? "" : " · ") + clean_label(s);
    t.names = names;
  }
  t.notice = p.notice;
  // Fills the status line and buttons for each status. The last branch takes whatever is neither
  // idle nor busy and reads its text member, so a new status without one fails to compile here.
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, prompt_status::Idle>) {
          t.status_line = remote ? "Start fresh leaves the snapshot where it is (kelm restore --list on that machine). "
                                   "Its tabs stay, on new shells."
                                 : "Start fresh leaves the snapshot where it is (kelm restore --list) and opens a new "
                                   "default session.";
          t.buttons = {{"restore-fresh", "Start fresh"}, {"restore-go", "Restore"}};
        } else if constexpr (std::is_same_v<S, prompt_status::Busy>) {
          // No buttons are set while the restore runs, so the card shows no button row until the
          // status changes.
          t.status_line = "kelm is making the sessions and resuming their agents. A machine with many may take a minute.";
        } else {
          // This text comes from the failure itself, so it goes through clean_label, unlike the
          // fixed sentences above.
          t.status_line = clean_label(s.text);
          t.buttons = {{"restore-fresh", "Start fresh"}, {"restore-retry", "Try again"}};
        }
      },
      p.status);
  return t;
}

ui::Element render_restore_card(const RestoreCard& prompt, const Palette& p, RestoreActions actions) {
  // All wording comes from this call. The status is looked at again below only to pick the colour
  // of the status line.
  RestoreCardText t = restore_card_text(prompt);
  bool failed = std::holds_alternative<prompt_status::Failed>(prompt.status);
  bool busy = std::holds_alternative<prompt_status::Busy>(prompt.status);

  ui::Element details = ui::div()
                            .id("restore-details")
                            .flex_col()
                            .gap(4)
                            .with([](ui::Style& s) { s.padding = {rems(0.5f), rems(0.75f), rems(0.5f), rems(0.75f)}; })
                            .rounded(6)
                            .bg(color_of(p.panel));
  // One line for each label and value, with the label at the left edge and the value at the right.
  for (auto& [label, value] : t.rows)
    details.child(ui::div()
                      .flex_row()
                      .justify(ui::Justify::space_between)
                      .gap(8)
                      .child(small_text(label, p.text))
                      .child(small_text(value, p.muted_text)));
  if (t.names)
    details.child(small_text(*t.names, p.faint_text).with([](ui::Style& s) { s.padding.top = rems(0.25f); }));

  // The card takes the focus handle so that it gets key events. Only Enter is handled and stopped
  // here; other keys travel on. An unset action makes Enter do nothing further.
  ui::Element card = card_box("restore-card", 420, p)
                         .track_focus(actions.focus)
                         .on_key_down([enter = actions.enter](const ui::KeyEvent& e, ui::EventContext& ecx) {
                           if (e.key != "enter") return;
                           ecx.stop_propagation();
                           if (enter) enter(ecx);
                         })
                         .child(ui::text(t.title).id("restore-title").text_size(rems(1)).text_color(color_of(p.text)))
                         .child(small_text(t.body, p.muted_text).id("restore-body"))
                         .child(std::move(details));
  if (t.notice) card.child(small_text(*t.notice, p.attention).id("restore-notice"));
  // Failure wins over busy, and the faint colour is left for the idle explanation.
  Hsla line_color = failed ? p.error : busy ? p.attention : p.faint_text;
  card.child(small_text(t.status_line, line_color).id("restore-status"));
  if (!t.buttons.empty()) {
    ui::Element row = ui::div().flex_row().justify(ui::Justify::end).gap(8);
    for (auto& [id, label] : t.buttons) {
      bool accent = id == "restore-go";
      // Only "restore-fresh" declines. "restore-go" and "restore-retry" both run the restore
      // action, so any new id would restore too unless it gets a case here.
      Action act = id == "restore-fresh" ? actions.decline : actions.restore;
      // The accent marks "restore-go" alone; "Try again" and "Start fresh" look alike.
      row.child(card_chip(id, label, accent ? p.accent : p.text, accent ? p.accent : p.border)
                    .on_click([act](const ui::MouseEvent&, ui::EventContext& ecx) {
                      ecx.stop_propagation();
                      if (act) act(ecx);
                    }));
    }
    card.child(std::move(row));
  }
  // The layer takes every press and has no action of its own.
  return card_layer("restore-layer", std::move(card), {});
}

ui::Element render_qr_card(const QrCard& q, const QrCells& code, const Palette& p, Action close_card) {
  // Used by the Close button in both forms of the card. The action is called without a test for
  // empty, here and in the layer below, so the caller has to pass one.
  auto close = [close_card](const ui::MouseEvent&, ui::EventContext& ecx) {
    ecx.stop_propagation();
    close_card(ecx);
  };
  ui::Element card = card_box("qr-card", 360, p)
                         .items(ui::Align::center)
                         .child(ui::text(fmt::format("Open {} on your phone", clean_label(q.name)))
                                    .text_size(rems(1))
                                    .text_color(color_of(p.text)));
  // Without a link there is nothing to scan. The card then shows the message and a Close button,
  // and code is not used.
  if (!q.link) {
    card.child(ui::text(q.message).id("qr-message").text_size(rems(0.875f)).text_color(color_of(p.muted_text)));
    card.child(card_chip("qr-close", "Close", p.text, p.border).on_click(close));
  } else {
    // Copied because the copy handler runs after this call, when q may be gone.
    const std::string link = *q.link;
    card.child(ui::text("Scan with the Varlith app, or the phone's camera.").text_size(rems(0.75f)).text_color(color_of(p.muted_text)));
    // The tile is plain white in every theme and leaves a margin round the code, since scanners
    // need a light background and a quiet zone to find it.
    card.child(ui::div()
                   .id("qr-tile")
                   .p(rems(0.75f))
                   .rounded(8)
                   .bg(ui::Color{1, 1, 1, 1})
                   .child(qr_canvas(code, 232).id("qr-code")));
    // A long link is cut with an ellipsis to fit the card. The Copy link button below still copies
    // all of it.
    card.child(ui::text(link).id("qr-link").w(ui::pct(100)).ellipsis().text_size(rems(0.75f)).text_color(color_of(p.faint_text)));
    // The two kinds of code need opposite advice. One holds no key and relies on the phone's
    // account; the other gives the shell to whoever has it, so its line uses the attention colour.
    if (q.signs_in)
      card.child(ui::text("The phone signs in with this account to open it; there is no key in the code.")
                     .text_size(rems(0.75f))
                     .text_color(color_of(p.muted_text)));
    else
      card.child(ui::text("Anyone with this code gets this machine's shell. Show it only to your own phone.")
                     .id("qr-warning")
                     .text_size(rems(0.75f))
                     .text_color(color_of(p.attention)));
    // An extra line about a second way in, left out when agent_link is empty.
    if (!q.agent_link.empty())
      card.child(ui::text(fmt::format("Signed in on the phone? {} opens it too, and stays the same.", clean_label(q.agent_link)))
                     .text_size(rems(0.75f))
                     .text_color(color_of(p.muted_text)));
    card.child(ui::div()
                   .flex_row()
                   .gap(8)
                   .child(card_chip("qr-copy", "Copy link", p.text, p.border)
                              .on_click([link](const ui::MouseEvent&, ui::EventContext& ecx) {
                                ecx.stop_propagation();
                                // Writes the link as plain text to the regular clipboard. The card
                                // stays open, because the handler does not call close_card.
                                ecx.app.platform().write_clipboard(ui::Selection::clipboard, {ui::ClipboardItem{link, {}}});
                              }))
                   .child(card_chip("qr-close", "Close", p.text, p.border).on_click(close)));
  }
  // A left press beside the card closes it; other buttons do nothing. Presses on the card itself
  // don't arrive here, because card_box stops them.
  return card_layer("qr-layer", std::move(card), [close_card](const ui::MouseEvent& e, ui::EventContext& ecx) {
    if (e.button == ui::MouseButton::left) close_card(ecx);
  });
}

// ---- The project card

namespace {
namespace ps = model::project_state;
namespace flows = varlith::core::flows;

// One text_of overload for each state of the project card. The first field names the state and is
// what the `state` read reports, so changing such a word changes that output as well.
ProjectCardText text_of(const ps::Confirm& c) {
  ProjectCardText t{"confirm"};
  std::string label = clean_label(c.label);
  t.title = c.archive ? fmt::format("Save “{}” to a file and archive the run?", label)
                      : fmt::format("Save “{}” as a project file", label);
  t.lines.push_back({"The file holds the run's tree of agents, what they handed each other, their last summaries and "
                     "which conversations they had: about 140 KB for a day's run. Open Project… opens it again, here "
                     "or on another machine."});
  // The two notes are independent: a card may show neither, one or both, in this order.
  if (c.archive) t.lines.push_back({"Archiving retires the run after the file is written; its panes are left as they are."});
  if (c.close_after) t.lines.push_back({"The session ends after, once you confirm."});
  // Setting this makes the renderer draw the checkbox row, and the value decides whether it is
  // ticked. The other states leave it unset and have no checkbox.
  t.conversations = c.conversations;
  if (c.conversations)
    t.after.push_back("Conversations make the file large: hundreds of MB for a day's run. They hold everything the "
                      "agents read, ran and printed, including any secrets or tokens that were pasted or shown. Share "
                      "the file as you would the code itself.");
  // The ids, not the labels, tell the click handler which button was pressed. The label may change
  // with the state, as here, while "project-go" stays the same.
  t.buttons = {{"project-cancel", "Cancel"}, {"project-go", c.archive ? "Archive…" : "Save…"}};
  return t;
}

ProjectCardText text_of(const ps::Folders& f) {
  ProjectCardText t{"folders"};
  t.title = fmt::format("Where are “{}”'s folders on this machine?", clean_label(f.label));
  // Folders are asked for one at a time: only the first missing one is named, with all the agents
  // that worked in it. An empty list skips the question, and the first element is never read.
  if (!f.missing.empty()) {
    std::string names;
    for (auto& m : f.missing[0].members) names += (names.empty() ? "" : ", ") + clean_label(m);
    t.lines.push_back({fmt::format("{} worked in {}, which is not on this machine. Choose the folder that holds it here.",
                                   names, clean_label(f.missing[0].dir))});
  }
  // The size is above 1 here, so the subtraction can't wrap. Three missing folders read "2 more
  // after this one."
  if (f.missing.size() > 1)
    t.lines.push_back({fmt::format("{} more after this one. Nothing opens until each is known.", f.missing.size() - 1)});
  // Answers given so far, shown as the old folder and the one chosen here. A refusal comes last,
  // just above the buttons.
  for (auto& [was, here] : f.chosen) t.lines.push_back({fmt::format("{} → {}", clean_label(was), clean_label(here))});
  if (f.refusal) t.lines.push_back({*f.refusal});
  t.buttons = {{"project-cancel", "Cancel"}, {"project-folder", "Choose Folder…"}};
  return t;
}

// Sets no buttons, so the card only reports progress and draws no button row.
ProjectCardText text_of(const ps::Busy& b) {
  ProjectCardText t{"busy", b.title};
  t.lines.push_back({b.detail});
  return t;
}

ProjectCardText text_of(const ps::Saved& s) {
  ProjectCardText t{"saved"};
  std::string label = clean_label(s.saved.label);
  t.title = s.saved.archived ? fmt::format("“{}” is saved and archived", label) : fmt::format("“{}” is saved", label);
  for (auto& l : flows::project_saved_lines(s.saved)) t.lines.push_back({clean_label(l)});
  // The warning appears only when conversations were saved and there is a text to show; either one
  // alone adds nothing.
  if (s.saved.conversations && !s.saved.warning.empty()) t.lines.push_back({clean_label(s.saved.warning)});
  if (!s.note.empty()) t.lines.push_back({s.note});
  t.buttons = {{"project-reveal", "Show in Folder"}, {"project-ok", "Done"}};
  return t;
}

ProjectCardText text_of(const ps::Opened& o, const std::vector<varlith::core::machines::Machine>& machines) {
  ProjectCardText t{"opened"};
  t.title = fmt::format("Opened “{}”", clean_label(o.opened.label));
  const std::string& r = o.opened.record;
  // Says where the run's record came from. Any other value adds no line.
  if (r == "file") t.lines.push_back({"Its record came with the file."});
  else if (r == "here") t.lines.push_back({"Its record was on this machine already, newer than the file, and is kept."});
  else if (r == "archive") t.lines.push_back({"It was archived on this machine and is back."});
  for (auto& m : o.opened.members) {
    // Each member gives a tagged line: the title becomes the bold tag in front, and the kind's
    // name is kept so that outcome_color can choose the tag's colour. The machine list is needed
    // to word the outcome.
    auto line = flows::describe_open_outcome(m, machines);
    t.lines.push_back({clean_label(line.text), line.title, std::string(flows::opened_kind_name(line.kind))});
  }
  if (auto note = flows::new_conversations_note(o.opened.members)) t.lines.push_back({*note});
  t.buttons = {{"project-ok", "Done"}};
  return t;
}

// A general message card: title and detail are used as given, with a single button that shares its
// id with Done on the saved and opened cards.
ProjectCardText text_of(const ps::Notice& n) {
  ProjectCardText t{"notice", n.title};
  t.lines.push_back({n.detail});
  t.buttons = {{"project-ok", "OK"}};
  return t;
}

// These words must match the kind names stored by the Opened overload. An unknown or new kind
// falls to the attention colour, so it stands out instead of passing for a success.
Hsla outcome_color(std::string_view kind, const Palette& p) {
  if (kind == "resumed") return p.success;
  if (kind == "new") return p.teal;
  if (kind == "open_already") return p.muted_text;
  return p.attention;
}

}  // namespace

ProjectCardText project_card_text(const model::ProjectCardState& card,
                                  const std::vector<varlith::core::machines::Machine>& machines) {
  // Picks the overload by the state's type. Opened is split off at compile time because its
  // overload alone takes the machines; a new state without a text_of does not compile.
  return std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, ps::Opened>) return text_of(s, machines);
        else return text_of(s);
      },
      card);
}

ui::Element text_chip(std::string id, std::string label, const Palette& p) {
  // Larger than card_chip, with a fill on hover. The project and upgrade cards use it for their
  // buttons, and callers add the click.
  return ui::div()
      .id(std::move(id))
      .child(ui::text(std::move(label)))
      .text_size(rems(0.875f))
      .text_color(color_of(p.text))
      .with([](ui::Style& s) { s.padding = {rems(0.25f), rems(0.75f), rems(0.25f), rems(0.75f)}; })
      .rounded(6)  // 0.375 rem
      .border(1, color_of(p.border))
      .hover([hover = color_of(p.hover)](ui::Style& s) { s.background = hover; })
      .cursor(ui::CursorShape::hand);
}

ui::Element render_project_card(const ProjectCardText& t, const Palette& p, ProjectActions actions) {
  // Builds a click handler for one id. Every button and the checkbox row go through the same
  // action, which tells them apart by that id. Each handler owns its copy of the id, since t may
  // be gone when the click comes.
  auto click = [c = actions.click](std::string id) {
    return [c, id = std::move(id)](const ui::MouseEvent&, ui::EventContext& ecx) {
      ecx.stop_propagation();
      if (c) c(id, ecx);
    };
  };
  // Enter calls the key action with true and Escape with false. Both are stopped here even when no
  // action is set, while other keys travel on.
  ui::Element card = card_box("project-card", 480, p)
                         .bg(color_of(p.panel))
                         .track_focus(actions.focus)
                         .on_key_down([key = actions.key](const ui::KeyEvent& e, ui::EventContext& ecx) {
                           if (e.key != "escape" && e.key != "enter") return;
                           ecx.stop_propagation();
                           if (key) key(e.key == "enter", ecx);
                         })
                         .child(ui::text(t.title).id("project-title").text_size(rems(1)).text_color(color_of(p.text)));
  for (auto& l : t.lines) {
    // Lines without a tag are plain text. Only the members of an opened project carry one.
    if (!l.tag) {
      card.child(small_text(l.text, p.muted_text));
      continue;
    }
    card.child(ui::div()
                   .flex_row()
                   .gap(8)
                   .child(small_text(*l.tag, outcome_color(l.kind, p)).with([](ui::Style& s) { s.text.weight = 600; }))
                   .child(small_text(l.text, p.muted_text)));
  }
  // The whole row is the click target, not just the box. It reports "project-conversations" like a
  // button does, and this function changes nothing itself: the tick follows the text of the next
  // draw.
  if (t.conversations) {
    card.child(ui::div()
                   .id("project-conversations")
                   .flex_row()
                   .gap(8)
                   .cursor(ui::CursorShape::hand)
                   .on_click(click("project-conversations"))
                   .child(small_text(*t.conversations ? "☑" : "☐", p.text))
                   .child(small_text("Include agent conversations", p.text)));
    // The after lines are drawn only together with the checkbox. That is enough, because the
    // confirm state, the only one that fills them, also sets conversations.
    for (auto& a : t.after) card.child(small_text(a, p.attention));
  }
  if (!t.buttons.empty()) {
    ui::Element row = ui::div().flex_row().justify(ui::Justify::end).gap(8);
    for (auto& [id, label] : t.buttons) row.child(text_chip(id, label, p).on_click(click(id)));
    card.child(std::move(row));
  }
  // No press handler is given, so a press beside the card does not answer it. It closes through
  // its buttons or keys.
  return card_layer("project-layer", std::move(card), {});
}

// ---- The rename card

ui::Element render_rename_card(const RenameCardView& card, const ui::Entity<kit::TextInput>& input,
                               ui::AppWindow& window, const Palette& p, RenameActions actions) {
  // Wraps an action as a click handler that stops the click first and skips an empty action. The
  // wrapper keeps its own copy, since actions ends with this call.
  auto on = [](Action act) {
    return [act](const ui::MouseEvent&, ui::EventContext& ecx) {
      ecx.stop_propagation();
      if (act) act(ecx);
    };
  };
  // One card serves both renames, and card.machine picks the title, the explanation and the extra
  // button. The input entity comes from the caller, so the typed text is held outside this
  // function and survives a redraw.
  ui::Element box = card_box("rename-card", 380, p)
                        .child(ui::text(card.machine ? "Rename machine" : "Rename window")
                                   .text_size(rems(1))
                                   .text_color(color_of(p.text)))
                        .child(small_text(card.machine
                                              ? "The name on your account: the phone, the web and other desktops show "
                                                "it too."
                                              : "The tmux window's name: every client of the session sees it, the "
                                                "phone too.",
                                          p.muted_text))
                        .child(kit::TextInput::render(input, window, "rename-input"));
  // The error sits right under the input, and the card stays as it was, so the name can be
  // corrected in place.
  if (card.error) box.child(small_text(clean_label(*card.error), p.error).id("rename-error"));
  ui::Element row = ui::div().flex_row().gap(8).justify(ui::Justify::end);
  // A window has no hostname to fall back to, so this button is for machines only.
  if (card.machine)
    row.child(card_chip("rename-host", "Use hostname", p.text, p.border).on_click(on(actions.use_hostname)));
  row.child(card_chip("rename-cancel", "Cancel", p.text, p.border).on_click(on(actions.cancel)));
  // Filled with the accent and lettered in the background colour, so it reads as the main button.
  // The label alone shows that a save is under way.
  row.child(card_chip("rename-save", card.saving ? "Saving…" : "Save", p.background, p.accent)
                .bg(color_of(p.accent))
                .on_click(on(actions.save)));
  box.child(std::move(row));
  // A left press beside the card counts as Cancel and runs the same action as the button.
  return card_layer("rename-layer", std::move(box), [cancel = actions.cancel](const ui::MouseEvent& e, ui::EventContext& ecx) {
    if (e.button == ui::MouseButton::left && cancel) cancel(ecx);
  });
}

std::string upgrade_card_title(std::string_view name, std::string_view target) {
  std::string v(target);
  // Adds the "v" only where it is missing, so "2.1" and "v2.1" both read "v2.1". The empty test
  // comes first, so the first character is read only when there is one.
  if (v.empty() || v[0] != 'v') v = "v" + v;
  return fmt::format("Update kelm on {} to {}?", name, v);
}

std::optional<std::string> older_releases_line(std::size_t releases) {
  // Up to the limit every release has its own block and no line is needed. This also keeps the
  // subtraction below from wrapping.
  if (releases <= kUpgradeReleaseBlocks) return std::nullopt;
  std::size_t more = releases - kUpgradeReleaseBlocks;
  // One release past the limit gives "… and 1 older release", three past it give "… and 3 older
  // releases".
  return fmt::format("… and {} older release{}", more, more == 1 ? "" : "s");
}

std::string changes_toggle_text(std::size_t changes, bool expanded) {
  // The arrow points down when the list is open: 1 change folded reads "▸ 1 change", 4 changes
  // open read "▾ 4 changes".
  return fmt::format("{} {} change{}", expanded ? "▾" : "▸", changes, changes == 1 ? "" : "s");
}

namespace {

// One release: version and day, title, notes drawn as Markdown (never
// run or fetched further), and its changes, folded behind a toggle when
// the release has notes.
ui::Element release_block(const varlith::core::feeds::Release& r, bool expanded, const Palette& p,
                          ui::AppWindow& window, const UpgradeActions& actions) {
  // The cleaned version is also the key of the block. It is part of the element ids and is what
  // the toggle action receives, and render_upgrade_card looks up the same cleaned form among the
  // expanded ones. Using the raw version in one place would break the fold.
  std::string version = clean_label(r.version);
  ui::Element block = ui::div().flex_col().gap(6);
  std::string day = clean_label(r.date);
  // Keeps the first ten characters, the length of a YYYY-MM-DD day, so a time after it is dropped.
  // Shorter text stays whole.
  if (day.size() > 10) day.resize(10);
  block.child(ui::div()
                  .flex_row()
                  .items(ui::Align::center)
                  .gap(8)
                  .child(ui::text(version).text_size(rems(0.875f)).text_color(color_of(p.accent)))
                  .child(ui::div().grow())
                  .child(small_text(std::move(day), p.faint_text)));
  if (!r.title.empty())
    block.child(ui::text(clean_label(r.title)).text_size(rems(0.875f)).text_color(color_of(p.text)));
  // Notes decide how the changes are shown: with notes they fold behind a toggle, without notes
  // they are the only content and are always listed.
  const bool notes = !r.notes.empty();
  // The width of 520 is the 560 of the card less its padding of 1.25 rem on each side, at 16 px a
  // rem. If the card's width changes, this has to follow.
  if (notes)
    block.child(ui::div()
                    .w(px(520))
                    .text_size(rems(0.875f))
                    .text_color(color_of(p.text))
                    .child(kit::markdown("upgrade-notes-" + version, kit::clean_input_text(r.notes, true))
                               .render(window)));
  // Leaves before the toggle is made, so a release never offers "0 changes" to open.
  if (r.changes.empty()) return block;
  if (notes)
    block.child(ui::div()
                    .id("upgrade-changes-" + version)
                    .text_size(rems(0.75f))
                    .text_color(color_of(p.muted_text))
                    .cursor(ui::CursorShape::hand)
                    .on_click([toggle = actions.toggle, version](const ui::MouseEvent&, ui::EventContext& ecx) {
                      // The toggle stands inside the card, so the click ends here. Whether the
                      // list is open is not kept in this function: the action gets the version,
                      // and the next draw passes the new state in as expanded.
                      ecx.stop_propagation();
                      if (toggle) toggle(version, ecx);
                    })
                    .child(ui::text(changes_toggle_text(r.changes.size(), expanded))));
  if (notes && !expanded) return block;
  ui::Element list = ui::div().flex_col().gap(4);
  // A long change wraps beside its bullet instead of under it, because the text has a column of
  // its own that may shrink to the width left over.
  for (const auto& c : r.changes)
    list.child(ui::div()
                   .flex_row()
                   .gap(8)
                   .text_size(rems(0.875f))
                   .child(ui::text("•").text_color(color_of(p.accent)))
                   .child(ui::div()
                              .grow()
                              .shrink(1)
                              .basis(px(0))
                              .min_w(px(0))
                              .text_color(color_of(p.muted_text))
                              .child(ui::text(clean_label(c)))));
  block.child(std::move(list));
  return block;
}

}  // namespace

ui::Element render_upgrade_card(const UpgradeCardView& card, const Palette& p, ui::AppWindow& window,
                                UpgradeActions actions) {
  // The same wrapping of an action as in the rename card: stop the click, then run the action if
  // there is one.
  auto act = [](Action a) {
    return [a = std::move(a)](const ui::MouseEvent&, ui::EventContext& ecx) {
      ecx.stop_propagation();
      if (a) a(ecx);
    };
  };
  // The height is limited to 80 percent of the space around it, so a long list of releases has to
  // scroll inside the card.
  ui::Element box = card_box("upgrade-card", 560, p)
                        .bg(color_of(p.panel))
                        .max_h(ui::pct(80))
                        .track_focus(actions.focus)
                        .on_key_down([go = actions.go, cancel = actions.cancel](const ui::KeyEvent& e,
                                                                                ui::EventContext& ecx) {
                          if (e.key != "enter" && e.key != "escape") return;
                          ecx.stop_propagation();
                          // Enter updates and Escape cancels. The reference points at the copies
                          // held by this handler, so no action is copied for each key.
                          const Action& a = e.key == "enter" ? go : cancel;
                          if (a) a(ecx);
                        });
  box.child(ui::text(upgrade_card_title(clean_label(card.name), clean_label(card.target)))
                .id("upgrade-title")
                .text_size(rems(1))
                .text_color(color_of(p.text)));
  box.child(small_text("The link stays the same and sessions keep running. If the new version does not start, the "
                       "current one comes back.",
                       p.muted_text));
  // Without release data the card goes straight from the explanation to the buttons. The list may
  // shrink below its content and scrolls, which keeps the buttons in view.
  if (!card.releases.empty()) {
    ui::Element list = ui::div()
                           .id("upgrade-notes")
                           .flex_col()
                           .gap(12)
                           .shrink(1)
                           .min_h(px(0))
                           .max_h(px(600))
                           .overflow_scroll()
                           .with([](ui::Style& s) {
                             s.overflow_x = ui::Overflow::hidden;
                             s.padding.bottom = rems(0.25f);
                           });
    list.child(small_text("WHAT'S NEW", p.text).with([](ui::Style& s) { s.text.weight = 600; }));
    // Shows at most kUpgradeReleaseBlocks releases, taken from the front in the order given.
    // older_releases_line uses the same limit, so the blocks and the count of the rest add up to
    // the full number.
    std::size_t shown = std::min(card.releases.size(), kUpgradeReleaseBlocks);
    for (std::size_t i = 0; i < shown; i++) {
      const auto& r = card.releases[i];
      list.child(release_block(r, card.expanded.contains(clean_label(r.version)), p, window, actions));
    }
    if (auto more = older_releases_line(card.releases.size())) list.child(small_text(*more, p.faint_text));
    box.child(std::move(list));
  }
  // These come after the list and outside its scroll area. The second text_color and border on
  // "Update" replace the plain ones set by text_chip.
  box.child(ui::div()
                .flex_row()
                .gap(8)
                .justify(ui::Justify::end)
                .child(text_chip("upgrade-cancel", "Cancel", p).on_click(act(actions.cancel)))
                .child(text_chip("upgrade-go", "Update", p)
                           .text_color(color_of(p.accent))
                           .border(1, color_of(p.accent))
                           .on_click(act(actions.go))));
  // A press beside the card has no action here, so an update is neither started nor dismissed by
  // accident.
  return card_layer("upgrade-layer", std::move(box), nullptr);
}

}  // namespace varlith::cards

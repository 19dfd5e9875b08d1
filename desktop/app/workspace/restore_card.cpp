// The restore card over the window: what the snapshot holds, and Restore,
// Start fresh or Try again by the prompt's status. The layer under it takes
// every press, so the card can only be answered, never dismissed.
#include <time.h>

#include <algorithm>

#include <fmt/format.h>

#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/workspace/restore_prompt.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

// Turns a Unix time in milliseconds into local time such as "Nov 14, 22:13", which is what
// 1700000000000 gives in UTC. Zero, a negative value or a failed conversion gives nullopt, and
// restore_card_text then words the body without a "last seen" part.
std::optional<std::string> last_seen_text(std::int64_t taken_ms) {
  if (taken_ms <= 0) return std::nullopt;
  // strftime's %b follows the locale; the card names months in English.
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t secs = time_t(taken_ms / 1000);
  struct tm local {};
  // localtime_r fills the caller's own struct instead of a shared buffer. The month check keeps
  // the index into months within its twelve entries.
  if (!localtime_r(&secs, &local) || local.tm_mon < 0 || local.tm_mon > 11) return std::nullopt;
  return fmt::format("{} {}, {:02}:{:02}", months[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min);
}

// Works out the card's words, rows and button ids from the prompt alone and touches no UI state,
// so render_restore_card only has to lay them out. The machine variant picks the wording: a
// RemotePrompt puts the machine's name in the title and body, otherwise the text speaks of this
// machine.
RestoreCardText restore_card_text(const RestorePrompt& p) {
  RestoreCardText t;
  const auto* remote = std::get_if<RemotePrompt>(&p.machine);
  // Only Idle asks a question. Busy and Failed share the "Restoring" title, and the status line
  // below tells them apart.
  bool idle = std::holds_alternative<prompt_status::Idle>(p.status);
  if (remote) t.title = idle ? fmt::format("Restore {}'s sessions?", remote->name) : fmt::format("Restoring {}'s sessions", remote->name);
  else t.title = idle ? "Restore your sessions?" : "Restoring sessions";
  std::string who = remote ? fmt::format("{} restarted. Its kelm", remote->name) : "kelm";
  std::string whose = remote ? "its" : "this machine's";
  if (auto seen = last_seen_text(p.pending.taken))
    t.body = fmt::format("{} kept a snapshot of {} tmux sessions, last seen {}, before it stopped.", who, whose, *seen);
  else t.body = fmt::format("{} kept a snapshot of {} tmux sessions from before it stopped.", who, whose);

  // Copied out and sorted by kind, so the row reads the same on every render whatever order the
  // source holds.
  std::vector<std::pair<std::string, std::uint32_t>> kinds(p.pending.agents.begin(), p.pending.agents.end());
  std::sort(kinds.begin(), kinds.end());
  std::string agents;
  for (auto& [kind, count] : kinds) {
    // A kind with no agents is left out: claude 2 and codex 0 read "2 claude". When nothing is
    // left the row says "none".
    if (count == 0) continue;
    if (!agents.empty()) agents += ", ";
    agents += fmt::format("{} {}", count, clean_label(kind));
  }
  t.rows = {{"Sessions", std::to_string(p.pending.sessions.size())},
            {"Windows", std::to_string(p.pending.windows)},
            {"Agents", agents.empty() ? "none" : agents}};
  // Summed wide: two counts near the top of their range must not wrap to 0.
  if (std::uint64_t(p.pending.resumes) + p.pending.typed > 0) {
    // The resumed count stays even at zero once the row is shown, so 0 resumes and 1 typed read "0
    // resumed, 1 typed at the prompt".
    std::string on = fmt::format("{} resumed", p.pending.resumes);
    if (p.pending.typed > 0) on += fmt::format(", {} typed at the prompt", p.pending.typed);
    t.rows.push_back({"On restore", on});
  }
  if (!p.pending.runs.empty()) t.rows.push_back({"Orchestration runs", std::to_string(p.pending.runs.size())});
  // With no sessions, names stays unset and the renderer adds no line for it, rather than an empty
  // one.
  if (!p.pending.sessions.empty()) {
    std::string names;
    for (auto& s : p.pending.sessions) names += (names.empty() ? "" : " · ") + clean_label(s);
    t.names = names;
  }
  t.notice = p.notice;
  // The status decides the last line and the buttons. Busy leaves the button list empty, so the
  // card offers nothing to click while a request runs. The final branch is the failure, which
  // shows its own text. The ids matter beyond naming: card_button picks its action and the
  // renderer its accent color from them.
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
          t.status_line = "kelm is making the sessions and resuming their agents. A machine with many may take a minute.";
        } else {
          t.status_line = clean_label(s.text);
          t.buttons = {{"restore-fresh", "Start fresh"}, {"restore-retry", "Try again"}};
        }
      },
      p.status);
  return t;
}

namespace {

using ui::px;
using ui::rems;

ui::Element small_text(std::string s, Hsla color) {
  return ui::text(std::move(s)).text_size(rems(0.75f)).text_color(color_of(color));
}

// Both restore-go and restore-retry lead to restore_sessions, and only restore-fresh declines. A
// new button id would therefore restore unless it is handled here. The weak handle lets the click
// handler exist without keeping the workspace alive.
ui::Element card_button(std::string id, std::string label, Hsla color, Hsla border, ui::WeakEntity<Workspace> weak) {
  // Read before id is moved into card_chip on the next statement.
  bool go = id != "restore-fresh";
  return card_chip(std::move(id), std::move(label), color, border)
      .on_click([weak, go](const ui::MouseEvent&, ui::EventContext& ecx) {
        ecx.stop_propagation();
        weak.update(ecx.app, [&](Workspace& w, Cx& cx) {
          if (go) restore_sessions(w, cx);
          else decline_restore(w, cx);
        });
      });
}

}  // namespace

// Gives nullopt when no card is held, so the caller has nothing to draw. The text is built anew
// from the prompt on each call, which is how a status change reaches the screen.
std::optional<ui::Element> render_restore_card(Workspace& ws, ui::WeakEntity<Workspace> weak, ui::AppWindow& window) {
  if (!ws.restore_card) return std::nullopt;
  const RestorePrompt& prompt = *ws.restore_card;
  RestoreCardText t = restore_card_text(prompt);
  Palette p = palette(window.app());
  bool failed = std::holds_alternative<prompt_status::Failed>(prompt.status);
  bool busy = std::holds_alternative<prompt_status::Busy>(prompt.status);

  ui::Element details = ui::div()
                            .id("restore-details")
                            .flex_col()
                            .gap(4)
                            .with([](ui::Style& s) { s.padding = {rems(0.5f), rems(0.75f), rems(0.5f), rems(0.75f)}; })
                            .rounded(6)
                            .bg(color_of(p.panel));
  for (auto& [label, value] : t.rows)
    details.child(ui::div()
                      .flex_row()
                      .justify(ui::Justify::space_between)
                      .gap(8)
                      .child(small_text(label, p.text))
                      .child(small_text(value, p.muted_text)));
  if (t.names)
    details.child(small_text(*t.names, p.faint_text).with([](ui::Style& s) { s.padding.top = rems(0.25f); }));

  // The card tracks the focus so that Enter can answer it. The handler reads the status at the key
  // press, not the one this render saw, and acts only on Idle: Enter does nothing while busy, and
  // after a failure the retry needs its button.
  ui::Element card = card_box("restore-card", 420, p)
                         .track_focus(ws.restore_focus)
                         .on_key_down([weak](const ui::KeyEvent& e, ui::EventContext& ecx) {
                           if (e.key != "enter") return;
                           ecx.stop_propagation();
                           weak.update(ecx.app, [&](Workspace& w, Cx& cx) {
                             if (w.restore_card && std::holds_alternative<prompt_status::Idle>(w.restore_card->status))
                               restore_sessions(w, cx);
                           });
                         })
                         .child(ui::text(t.title).id("restore-title").text_size(rems(1)).text_color(color_of(p.text)))
                         .child(small_text(t.body, p.muted_text).id("restore-body"))
                         .child(std::move(details));
  if (t.notice) card.child(small_text(*t.notice, p.attention).id("restore-notice"));
  // Failure wins over busy, and the idle hint stays faint.
  Hsla line_color = failed ? p.error : busy ? p.attention : p.faint_text;
  card.child(small_text(t.status_line, line_color).id("restore-status"));
  // Skipped while busy, when there are no buttons and the row would only add an empty gap.
  if (!t.buttons.empty()) {
    ui::Element row = ui::div().flex_row().justify(ui::Justify::end).gap(8);
    for (auto& [id, label] : t.buttons) {
      // Only the first Restore is accented; Try again keeps the plain colors, like Start fresh.
      bool accent = id == "restore-go";
      row.child(card_button(id, label, accent ? p.accent : p.text, accent ? p.accent : p.border, weak));
    }
    card.child(std::move(row));
  }
  // The layer takes every press and has no action of its own.
  return card_layer("restore-layer", std::move(card), {});
}

}  // namespace varlith::workspace

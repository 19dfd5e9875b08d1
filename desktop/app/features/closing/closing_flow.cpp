// The close flows: one question per target, and the close sent for what
// was asked about.
#include "desktop/app/features/closing/closing_flow.hpp"

#include <fmt/format.h>

#include "desktop/app/features/closing/closing.hpp"

namespace varlith::closing {

namespace kc = varlith::core;
using Step = Host::Step;

namespace {

// The prefix keeps a remote machine whose slug is "local" apart from this one: "remote:local"
// against "local".
std::string machine_key(const SavedTarget& m) {
  auto* remote = std::get_if<kc::state::RemoteTarget>(&m);
  return remote ? "remote:" + remote->slug : std::string("local");
}
// The key under which a target counts as being asked about. The separator keeps neighbouring parts
// from running together: session "a" with "bc" and session "ab" with "c" give different keys.
std::string close_key(std::string_view kind, const SavedTarget& m, std::string_view session, std::string_view what) {
  return fmt::format("{}\x1f{}\x1f{}\x1f{}", kind, machine_key(m), session, what);
}

// What a lost preview stands in with: it cannot say what runs there.
kc::Error lost_preview() { return kc::Error{"the preview did not come back", {}, {}}; }

}  // namespace

// ---- The questions

Question close_pane_question(std::string detail) {
  // The acting button comes first in each question, because ask() runs its step on answer 0 only.
  return {ui::PromptLevel::warning, "Close this pane?", std::move(detail), {"Close", "Cancel"}};
}
Question close_shell_question(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  return {ui::PromptLevel::warning, "Close this shell?", "Still running in it: " + joined, {"Close", "Cancel"}};
}
Question close_window_question(const std::string& name, std::string detail) {
  return {ui::PromptLevel::warning, fmt::format("Close window “{}”?", name), std::move(detail), {"Close", "Cancel"}};
}
Question end_session_question(const std::string& name, std::string detail) {
  // Ending a session is asked at the critical level, above the warning used for panes, shells and
  // windows.
  return {ui::PromptLevel::critical, fmt::format("End session “{}”?", name), std::move(detail),
          {"End session", "Cancel"}};
}

// ---- The flow's steps

Step ClosingFlow::release(std::string key) {
  // Gives back the key that claim() took. The flow is reached through the host when the step runs,
  // so the step holds no pointer to it.
  return [key = std::move(key)](Host& h) { h.flow().open_.erase(key); };
}

// `go` runs only on the first button; `done` runs however the question
// ended (to let the target be asked about again).
void ClosingFlow::ask(Host& h, Question q, Step go, Step done) {
  h.ask_answer(q.level, std::move(q.message), std::move(q.detail), std::move(q.buttons),
               [go = std::move(go), done = std::move(done)](Host& h2, std::optional<int> answer) {
                 // `done` comes first, so the key is already free when `go` runs. A question that
                 // ended without an answer also frees it but closes nothing.
                 if (done) done(h2);
                 if (answer && *answer == 0 && go) go(h2);
               });
}

// Nothing known to run there: closed at once; else asked about first.
void ClosingFlow::close_pane_or_ask(Host& h, const std::string& key, const std::string& detail, Step go) {
  // No question is put here, so ask() will not free the key; without this release the target could
  // not be closed or asked about again.
  if (detail.empty()) {
    release(key)(h);
    go(h);
    return;
  }
  ask(h, close_pane_question(detail), std::move(go), release(key));
}

// Hands `then` a preview in either case: the job's own result, or a failed one made up when the
// job did not come back. The callers rely on this, since the key they claimed is freed only from
// within `then`.
void ClosingFlow::after_preview(Host& h, const SavedTarget& machine, const std::string& session,
                                std::optional<std::string> window, AfterPreview then) {
  h.run(workspace::api::step_after<Host>(h.own().preview(machine, session, std::move(window)), then),
        [then](Host& h2) { then(h2, kc::fail(lost_preview())); });
}

// ---- Panes

void ClosingFlow::close_pane(Host& h, PaneTarget target, std::optional<std::string> window) {
  // The key is claimed before the preview is requested, so a second close of the same pane during
  // the wait does nothing.
  std::string key = close_key("pane", target.machine, target.session, target.client);
  if (!claim(key)) return;
  after_preview(h, target.machine, target.session, std::move(window), [target, key](Host& h2, Preview r) {
    // A preview that failed cannot tell whether an agent runs there: ask,
    // never close at once.
    std::string detail;
    // The detail decides what follows: an empty one closes at once, so a failure must fill it.
    if (!r) detail = "What still runs in this window is not known: " + r.error().chain();
    else if (std::string running = running_list(*r); !running.empty())
      detail = "Still running in this window: " + running;
    Step go = [target](Host& h3) { h3.own().send_close_pane(target); };
    close_pane_or_ask(h2, key, detail, std::move(go));
  });
}

// Like close_pane, but the pane id is known here, so only that pane's programs count. Programs in
// a neighbouring pane of the window do not raise a question.
void ClosingFlow::close_view_pane(Host& h, const SavedTarget& machine, const std::string& session,
                                  std::string pane, std::optional<std::string> window) {
  std::string key = close_key("view-pane", machine, session, pane);
  if (!claim(key)) return;
  // Only the pane id and the key are needed once the preview is in, as the kill goes by the pane
  // id alone.
  after_preview(h, machine, session, std::move(window), [pane, key](Host& h2, Preview r) {
    std::string detail;
    if (!r) {
      detail = "What still runs in it is not known: " + r.error().chain();
    } else if (auto items = programs_in_pane(*r, pane); !items.empty()) {
      std::string joined;
      for (auto& i : items) joined += (joined.empty() ? "" : ", ") + i;
      detail = "Still running in it: " + joined;
    }
    Step go = [pane](Host& h3) { h3.own().kill_view_pane(pane); };
    close_pane_or_ask(h2, key, detail, std::move(go));
  });
}

// ---- Windows

void ClosingFlow::close_window(Host& h, const SavedTarget& machine, const std::string& session,
                               const std::string& window_id, const std::string& name) {
  // Checked before the claim, so a refused id leaves no key held.
  if (!is_window_id(window_id)) return;
  std::string key = close_key("window", machine, session, window_id);
  if (!claim(key)) return;
  after_preview(h, machine, session, window_id, [machine, session, window_id, name, key](Host& h2, Preview r) {
    // Always asks, even when nothing runs: the detail then says that the panes close with the
    // window.
    ask(h2, close_window_question(name, close_window_detail(r)),
        [machine, session, window_id](Host& h3) { h3.own().send_close_window(machine, session, window_id); },
        release(key));
  });
}

// ---- Sessions

void ClosingFlow::end_session(Host& h, const SavedTarget& machine, const std::string& session,
                              std::optional<std::string> note) {
  // Names that kelm does not recognise as its sessions are dropped here, before a key is taken.
  if (!kc::mux::kelm_session_name(session)) return;
  std::string key = close_key("session", machine, session, "");
  if (!claim(key)) return;
  // No window is named, so the preview is requested for the session as a whole. The question
  // follows whatever it says, with the caller's note in front of the detail.
  after_preview(h, machine, session, std::nullopt, [machine, session, note, key](Host& h2, Preview r) {
    ask(h2, end_session_question(session, end_session_detail(r, note)),
        [machine, session](Host& h3) { h3.own().send_end_session(machine, session); }, release(key));
  });
}

}  // namespace varlith::closing

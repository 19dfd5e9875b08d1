// The restore prompt's state and its requests: the check of this machine at
// start, the card shown or queued, Restore, Try again and Start fresh, and
// how the window's start goes on once a card was answered.
#include "desktop/app/features/restore/restore_flow.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "desktop/app/features/restore/restore.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/core/api.hpp"
#include "desktop/core/records/mux.hpp"

namespace varlith::restores {

namespace kc = varlith::core;
namespace st = varlith::core::state;
using workspace::api::step_after;

std::atomic<bool>& restore_asked() {
  static std::atomic<bool> asked{false};
  // The flag itself is handed out, not its value, so that a caller can test and set it in one
  // exchange.
  return asked;
}

kc::Task<kc::Result<kc::ApiTarget>> restore_card_target(const PromptMachine& m) {
  // There is no connection to open here, so a small coroutine just wraps the address as a task. It
  // takes the target as a parameter, not a capture: parameters live in the coroutine's frame,
  // while captures would go with the temporary lambda.
  if (auto* local = std::get_if<LocalPrompt>(&m))
    return [](kc::ApiTarget t) -> kc::Task<kc::Result<kc::ApiTarget>> { co_return t; }(kc::loopback_target(local->record));
  return kc::connect_target(std::get<RemotePrompt>(m).connector, false);
}

model::RestoreCard card_of(const RestorePrompt& p) {
  // Stays none for this machine's card, which is how the drawn card tells the two kinds apart.
  std::optional<std::string> remote;
  if (auto* r = std::get_if<RemotePrompt>(&p.machine)) remote = r->name;
  return model::RestoreCard{p.pending, std::move(remote), p.notice, p.status};
}

namespace {

bool is_local_prompt(const RestorePrompt& p) { return std::holds_alternative<LocalPrompt>(p.machine); }

// The first name that can name a tmux session: a name outside kelm's rule
// never reaches a target.
std::optional<std::string> session_to_show(const kc::RestoreDone& done) {
  // Sessions put back come before those left alone: with none put back and "main" skipped, "main"
  // is shown if it passes the name rule. None at all makes continue_after create a new session.
  for (auto* list : {&done.sessions, &done.skipped})
    for (auto& name : *list)
      if (kc::mux::kelm_session_name(name)) return name;
  return std::nullopt;
}

// The card as the flow holds it reaches the model when the step ends,
// whichever way it ends.
struct Publish {
  const RestoreFlow& flow;
  Host& h;
  // Steps nest, as when show reaches hold, and then each scope publishes. Each sends the card as
  // it stands at that moment, so the outermost one has the last word.
  ~Publish() {
    std::optional<model::RestoreCard> card;
    if (flow.card()) card = card_of(*flow.card());
    h.model().cards.update(h.app(), [&](model::Cards& c, ui::Context<model::Cards>& cx) {
      c.restore = std::move(card);
      cx.notify();
    });
  }
};

}  // namespace

bool RestoreFlow::pending_for(const st::RemoteTarget& machine) const {
  // This machine's card holds no RemotePrompt, so it matches no remote target.
  auto same = [&](const RestorePrompt& p) {
    auto* r = std::get_if<RemotePrompt>(&p.machine);
    return r && r->machine == machine;
  };
  if (card_ && same(*card_)) return true;
  return std::any_of(queue_.begin(), queue_.end(), same);
}

void RestoreFlow::on_local_agent_checked(Host& h, std::optional<kc::Result<kc::ProbeAnswer>> result) {
  if (!result) {
    h.own().set_local_message("the check for kelm stopped", true);
    h.notify();
    return;
  }
  if (!*result) {
    h.own().set_local_message(result->error().chain(), true);
    h.notify();
    return;
  }
  auto [rec, version] = std::move(**result);
  // The order of the two tests matters: with restore at 0 the flag is left untouched. Otherwise
  // exchange gives false to the first caller, which goes on to ask, and true to later ones, which
  // finish their start at once.
  if (version.restore == 0 || restore_asked().exchange(true)) {
    h.own().finish_startup(std::move(rec), std::move(version), std::nullopt);
    h.notify();
    return;
  }
  h.own().set_local_message("looking for sessions to restore…");
  // Both callbacks carry their own copies of the record and version, because the start needs them
  // whether the check answers or its job is lost.
  h.run(step_after<Host>(restore_check_job(kc::loopback_target(rec), version),
                                [rec, version](Host& h2, kc::Result<std::optional<kc::PendingInfo>> r) {
                                  h2.flow().apply_restore_check(h2, rec, version, std::move(r));
                                }),
        [rec, version](Host& h2) { h2.flow().apply_restore_check(h2, rec, version, std::nullopt); });
  h.notify();
}

void RestoreFlow::apply_restore_check(Host& h, kc::AgentRecord rec, kc::version::Version version,
                                      std::optional<kc::Result<std::optional<kc::PendingInfo>>> result) {
  // The three tests are, in order: the job came back, the request succeeded, a snapshot waits. If
  // one fails the start goes on without a card, so a failed check does not hold the window up.
  if (result && *result && **result) {
    kc::PendingInfo& p = ***result;
    log_info(kRestorePromptTarget, fmt::format("restore: snapshot {} waits ({} sessions, {} windows)",
                                               clean_label(p.id), p.sessions.size(), p.windows));
    // finish_startup is not called on this path: the record and version wait inside the card until
    // continue_after takes them out.
    hold(h, RestorePrompt{std::move(p), LocalPrompt{std::move(rec), std::move(version)}, {}, {}});
  } else {
    if (result && !*result)
      log_warn(kRestorePromptTarget, "restore: could not ask kelm about a pending restore: " + result->error().chain());
    h.own().finish_startup(std::move(rec), std::move(version), std::nullopt);
  }
  h.notify();
}

void RestoreFlow::hold(Host& h, RestorePrompt prompt) {
  Publish publish{*this, h};
  if (is_local_prompt(prompt)) h.own().set_local_message("sessions from before are waiting to be restored");
  card_ = std::move(prompt);
  // The new card is not in the model yet at this point; it gets there when publish is destroyed at
  // the end of the scope.
  h.focus(model::card_focus(h.app(), h.model().cards, &model::Cards::restore_focus));
  h.notify();
}

void RestoreFlow::show(Host& h, std::vector<MachinePending> pairs) {
  Publish publish{*this, h};
  for (auto& [machine, pending] : pairs) {
    // With snapshots on the first and third machines but none on the second, only the first gets a
    // card.
    if (!pending) break;
    auto* remote = std::get_if<st::RemoteTarget>(&machine);
    // pending_for also sees the cards this loop has just queued, so a machine listed twice gets
    // one card.
    if (!remote || pending_for(*remote)) continue;
    std::string name = clean_label(remote->name.empty() ? remote->slug : remote->name);
    queue_.push_back(
        RestorePrompt{std::move(*pending), RemotePrompt{*remote, std::move(name), h.connector_for(machine)}, {}, {}});
  }
  // Does nothing while a card is open; the queued ones then wait for continue_after.
  show_next(h);
  h.notify();
}

void RestoreFlow::show_next(Host& h) {
  if (card_ || queue_.empty()) return;
  RestorePrompt next = std::move(queue_.front());
  // Taken from the front, so cards are shown in the order they were queued.
  queue_.erase(queue_.begin());
  hold(h, std::move(next));
}

void RestoreFlow::answer(Host& h, std::string_view answer) {
  // Both answers also work on a Failed card, since begin_request turns away just a Busy one. That
  // is how Try again gets through.
  if (answer == "restore") begin_request(h, true);
  else if (answer == "decline") begin_request(h, false);
  // Enter restores only while the card asks.
  else if (answer == "enter" && card_ && std::holds_alternative<prompt_status::Idle>(card_->status))
    begin_request(h, true);
}

// Busy first, so that a second click finds the request under way.
void RestoreFlow::begin_request(Host& h, bool restore) {
  Publish publish{*this, h};
  if (!card_ || std::holds_alternative<prompt_status::Busy>(card_->status)) return;
  RestorePrompt& card = *card_;
  card.status = prompt_status::Busy{};
  if (is_local_prompt(card)) h.own().set_local_message(restore ? "restoring sessions…" : "starting fresh…");
  h.notify();
  // The job awaits this target itself, so a connection that fails comes back as the request's
  // error.
  auto target = restore_card_target(card.machine);
  // The jobs get a copy of the snapshot's id and no reference to the card; the callbacks look
  // card_ up afresh when the answer arrives.
  if (restore)
    h.run(step_after<Host>(restore_job(std::move(target), card.pending.id),
                                  [](Host& h2, kc::Result<kc::RestoreOutcome> r) {
                                    h2.flow().apply_restore_outcome(h2, std::move(r));
                                  }),
          [](Host& h2) { h2.flow().apply_restore_outcome(h2, std::nullopt); });
  else
    h.run(step_after<Host>(decline_job(std::move(target), card.pending.id),
                                  [](Host& h2, kc::Result<kc::RestoreOutcome> r) {
                                    h2.flow().apply_decline_outcome(h2, std::move(r));
                                  }),
          [](Host& h2) { h2.flow().apply_decline_outcome(h2, std::nullopt); });
}

void RestoreFlow::apply_restore_outcome(Host& h, std::optional<kc::Result<kc::RestoreOutcome>> result) {
  Publish publish{*this, h};
  // A lost job or an error keeps the card as Failed, so this machine's start goes on waiting until
  // the person tries again or starts fresh.
  if (!result) {
    if (card_) {
      card_->status = prompt_status::Failed{"the restore stopped"};
      // Nothing restores any more: the line must not say it still does.
      if (is_local_prompt(*card_)) h.own().set_local_message("the restore did not finish");
    }
  } else if (!*result) {
    std::string text = result->error().chain();
    log_warn(kRestorePromptTarget, "restore: " + text);
    if (card_) {
      card_->status = prompt_status::Failed{text};
      if (is_local_prompt(*card_)) h.own().set_local_message("the restore did not finish");
    }
  } else if (auto* newer = std::get_if<kc::restore_outcome::Conflict>(&**result)) {
    // The snapshot asked for is no longer the one that waits. The conflict carries the newer one,
    // or none if nothing waits now.
    replace_snapshot(h, std::move(newer->pending));
  } else {
    const kc::RestoreDone& done = std::get<kc::restore_outcome::Done>(**result).done;
    log_info(kRestorePromptTarget,
             fmt::format("restore: put back {} (left alone {}): {} windows, {} agents resumed, {} at their prompt",
                         quoted_list(done.sessions), quoted_list(done.skipped), done.windows, done.resumed, done.waiting));
    // card_ is emptied before continue_after runs, because show_next returns at once while a card
    // is still held.
    if (auto card = std::exchange(card_, std::nullopt)) continue_after(h, std::move(card->machine), session_to_show(done));
  }
  h.notify();
}

void RestoreFlow::apply_decline_outcome(Host& h, std::optional<kc::Result<kc::RestoreOutcome>> result) {
  Publish publish{*this, h};
  // Only a conflict that names a newer snapshot brings the card back. An error, a lost job or a
  // conflict without a snapshot falls through and closes it, so unlike a failed restore, a failed
  // decline does not keep the person on the card.
  if (result && *result)
    if (auto* newer = std::get_if<kc::restore_outcome::Conflict>(&**result); newer && newer->pending) {
      replace_snapshot(h, std::move(newer->pending));
      h.notify();
      return;
    }
  if (result && !*result) log_warn(kRestorePromptTarget, "restore: could not start fresh: " + result->error().chain());
  if (auto card = std::exchange(card_, std::nullopt)) continue_after(h, std::move(card->machine), std::nullopt);
  h.notify();
}

void RestoreFlow::replace_snapshot(Host& h, std::optional<kc::PendingInfo> newer) {
  if (!card_) return;
  RestorePrompt card = std::move(*card_);
  card_.reset();
  // Nothing is left to put back, so this goes on as after Start fresh.
  if (!newer) return continue_after(h, std::move(card.machine), std::nullopt);
  // Logged before the next step overwrites pending, while both ids are still at hand.
  log_info(kRestorePromptTarget, fmt::format("restore: snapshot {} waits now instead of {}", clean_label(newer->id),
                                             clean_label(card.pending.id)));
  card.pending = std::move(*newer);
  card.notice = std::string(kNewerSnapshotNotice);
  // The card was Busy with the request that met the conflict; left so, begin_request would ignore
  // the next click. Back at Idle, the next answer carries the new snapshot's id.
  card.status = prompt_status::Idle{};
  hold(h, std::move(card));
}

// The machine comes by value since the callers have already emptied card_, and this is the last
// holder of the record or connector.
void RestoreFlow::continue_after(Host& h, PromptMachine machine, std::optional<std::string> session) {
  if (auto* local = std::get_if<LocalPrompt>(&machine)) {
    // A session that was put back can be shown right away, so no new one is made.
    if (session) return h.own().finish_startup(std::move(local->record), std::move(local->version), std::move(session));
    h.own().set_local_message("opening a new session…");
    h.notify();
    // Holds a copy of the prompt, because machine is gone when this function returns while the job
    // still runs.
    auto go_on = [held = *local](Host& h2) {
      h2.own().finish_startup(held.record, held.version, std::nullopt);
      h2.notify();
    };
    // Each ending leads to go_on: the session made, the request failed, or the job lost. A failure
    // is just logged, so the window's start still finishes.
    h.run(step_after<Host>(fresh_session_job(kc::loopback_target(local->record), local->record.session),
                                  [go_on, name = local->record.session](Host& h2, kc::Result<void> r) {
                                    if (!r)
                                      log_warn(kRestorePromptTarget, fmt::format("restore: could not make {}: {}",
                                                                                 clean_label(name), r.error().chain()));
                                    go_on(h2);
                                  }),
          go_on);
    return;
  }
  // The window's start does not depend on another machine's card, so the session is not used here
  // and the next queued card takes its turn.
  show_next(h);
  h.notify();
}

}  // namespace varlith::restores

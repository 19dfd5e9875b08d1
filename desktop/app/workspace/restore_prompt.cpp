// The restore prompt's state and its requests: the check of this machine at
// start, the card shown or queued, Restore, Try again and Start fresh, and
// how the window's start goes on once a card was answered.
#include "desktop/app/workspace/restore_prompt.hpp"

#include <time.h>

#include <fmt/format.h>

#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/join_card.hpp"
#include "desktop/app/workspace/workspace.hpp"
#include "desktop/core/api.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;
using namespace std::chrono_literals;
using restores::quoted_list;

std::atomic<bool>& restore_asked() {
  static std::atomic<bool> asked{false};
  return asked;
}

bool restore_card_pending_for(const std::optional<RestorePrompt>& card, const std::vector<RestorePrompt>& queue,
                              const st::RemoteTarget& machine) {
  auto same = [&](const RestorePrompt& p) {
    auto* r = std::get_if<RemotePrompt>(&p.machine);
    return r && r->machine == machine;
  };
  if (card && same(*card)) return true;
  return std::any_of(queue.begin(), queue.end(), same);
}

kc::Task<kc::Result<kc::ApiTarget>> restore_card_target(const PromptMachine& m) {
  if (auto* local = std::get_if<LocalPrompt>(&m))
    return [](kc::ApiTarget t) -> kc::Task<kc::Result<kc::ApiTarget>> { co_return t; }(kc::loopback_target(local->record));
  return kc::connect_target(std::get<RemotePrompt>(m).connector, false);
}

namespace {

bool is_local_prompt(const RestorePrompt& p) { return std::holds_alternative<LocalPrompt>(p.machine); }

void set_local_message(Workspace& ws, std::string text, bool failed = false) {
  ws.local_agent = LocalMessage{std::move(text), failed};
}

// The first name that can name a tmux session: a name outside kelm's rule
// never reaches a target.
std::optional<std::string> session_to_show(const kc::RestoreDone& done) {
  for (auto* list : {&done.sessions, &done.skipped})
    for (auto& name : *list)
      if (kelm_session_name(name)) return name;
  return std::nullopt;
}

// Busy first, so that a second click finds the request under way.
void begin_request(Workspace& ws, Cx& cx, bool restore) {
  PublishCards publish{ws, cx};
  if (!ws.restore_card || std::holds_alternative<prompt_status::Busy>(ws.restore_card->status)) return;
  RestorePrompt& card = *ws.restore_card;
  card.status = prompt_status::Busy{};
  if (is_local_prompt(card)) set_local_message(ws, restore ? "restoring sessions…" : "starting fresh…");
  cx.notify();
  auto target = restore_card_target(card.machine);
  if (restore)
    run_job_or_dropped(
        ws, cx, restore_job(std::move(target), card.pending.id),
        [](Workspace& w, kc::Result<kc::RestoreOutcome> r, Cx& c) { apply_restore_outcome(w, c, std::move(r)); },
        [](Workspace& w, Cx& c) { apply_restore_outcome(w, c, std::nullopt); });
  else
    run_job_or_dropped(
        ws, cx, decline_job(std::move(target), card.pending.id),
        [](Workspace& w, kc::Result<kc::RestoreOutcome> r, Cx& c) { apply_decline_outcome(w, c, std::move(r)); },
        [](Workspace& w, Cx& c) { apply_decline_outcome(w, c, std::nullopt); });
}

}  // namespace

void on_local_agent_checked(Workspace& ws, Cx& cx, std::optional<kc::Result<kc::ProbeAnswer>> result) {
  if (!result) {
    set_local_message(ws, "the check for kelm stopped", true);
    cx.notify();
    return;
  }
  if (!*result) {
    set_local_message(ws, result->error().chain(), true);
    cx.notify();
    return;
  }
  auto [rec, version] = std::move(**result);
  if (version.restore == 0 || restore_asked().exchange(true)) {
    finish_startup(ws, cx, std::move(rec), std::move(version), std::nullopt);
    cx.notify();
    return;
  }
  set_local_message(ws, "looking for sessions to restore…");
  run_job_or_dropped(
      ws, cx, restore_check_job(kc::loopback_target(rec), version),
      [rec, version](Workspace& w, kc::Result<std::optional<kc::PendingInfo>> r, Cx& c) {
        apply_restore_check(w, c, rec, version, std::move(r));
      },
      [rec, version](Workspace& w, Cx& c) { apply_restore_check(w, c, rec, version, std::nullopt); });
  cx.notify();
}

void apply_restore_check(Workspace& ws, Cx& cx, kc::AgentRecord rec, kc::version::Version version,
                         std::optional<kc::Result<std::optional<kc::PendingInfo>>> result) {
  if (result && *result && **result) {
    kc::PendingInfo& p = ***result;
    log_info(kRestorePromptTarget, fmt::format("restore: snapshot {} waits ({} sessions, {} windows)",
                                               clean_label(p.id), p.sessions.size(), p.windows));
    hold_for_restore(ws, RestorePrompt{std::move(p), LocalPrompt{std::move(rec), std::move(version)}, {}, {}}, cx);
  } else {
    if (result && !*result)
      log_warn(kRestorePromptTarget, "restore: could not ask kelm about a pending restore: " + result->error().chain());
    finish_startup(ws, cx, std::move(rec), std::move(version), std::nullopt);
  }
  cx.notify();
}

void hold_for_restore(Workspace& ws, RestorePrompt prompt, Cx& cx) {
  PublishCards publish{ws, cx};
  if (is_local_prompt(prompt)) set_local_message(ws, "sessions from before are waiting to be restored");
  ws.restore_card = std::move(prompt);
  ui::FocusHandle focus = card_focus(ws, &model::Cards::restore_focus, cx);
  if (ws.window) ws.window->focus(focus);
  cx.notify();
}

void show_restore_prompt(Workspace& ws, std::vector<MachinePending> pairs, Cx& cx) {
  PublishCards publish{ws, cx};
  for (auto& [machine, pending] : pairs) {
    if (!pending) break;
    auto* remote = std::get_if<st::RemoteTarget>(&machine);
    if (!remote || restore_card_pending_for(ws.restore_card, ws.restore_queue, *remote)) continue;
    std::string name = clean_label(remote->name.empty() ? remote->slug : remote->name);
    ws.restore_queue.push_back(
        RestorePrompt{std::move(*pending), RemotePrompt{*remote, std::move(name), connector_for(ws, machine)}, {}, {}});
  }
  if (!ws.restore_card && !ws.restore_queue.empty()) {
    RestorePrompt next = std::move(ws.restore_queue.front());
    ws.restore_queue.erase(ws.restore_queue.begin());
    hold_for_restore(ws, std::move(next), cx);
  }
  cx.notify();
}

void restore_sessions(Workspace& ws, Cx& cx) { begin_request(ws, cx, true); }
void decline_restore(Workspace& ws, Cx& cx) { begin_request(ws, cx, false); }

void apply_restore_outcome(Workspace& ws, Cx& cx, std::optional<kc::Result<kc::RestoreOutcome>> result) {
  PublishCards publish{ws, cx};
  if (!result) {
    if (ws.restore_card) {
      ws.restore_card->status = prompt_status::Failed{"the restore stopped"};
      // Nothing restores any more: the line must not say it still does.
      if (is_local_prompt(*ws.restore_card)) set_local_message(ws, "the restore did not finish");
    }
  } else if (!*result) {
    std::string text = result->error().chain();
    log_warn(kRestorePromptTarget, "restore: " + text);
    if (ws.restore_card) {
      ws.restore_card->status = prompt_status::Failed{text};
      if (is_local_prompt(*ws.restore_card)) set_local_message(ws, "the restore did not finish");
    }
  } else if (auto* newer = std::get_if<kc::restore_outcome::Conflict>(&**result)) {
    replace_restore_snapshot(ws, std::move(newer->pending), cx);
  } else {
    const kc::RestoreDone& done = std::get<kc::restore_outcome::Done>(**result).done;
    log_info(kRestorePromptTarget,
             fmt::format("restore: put back {} (left alone {}): {} windows, {} agents resumed, {} at their prompt",
                         quoted_list(done.sessions), quoted_list(done.skipped), done.windows, done.resumed, done.waiting));
    if (auto card = std::exchange(ws.restore_card, std::nullopt))
      continue_after_restore(ws, std::move(card->machine), session_to_show(done), cx);
  }
  cx.notify();
}

void apply_decline_outcome(Workspace& ws, Cx& cx, std::optional<kc::Result<kc::RestoreOutcome>> result) {
  PublishCards publish{ws, cx};
  if (result && *result)
    if (auto* newer = std::get_if<kc::restore_outcome::Conflict>(&**result); newer && newer->pending) {
      replace_restore_snapshot(ws, std::move(newer->pending), cx);
      cx.notify();
      return;
    }
  if (result && !*result) log_warn(kRestorePromptTarget, "restore: could not start fresh: " + result->error().chain());
  if (auto card = std::exchange(ws.restore_card, std::nullopt))
    continue_after_restore(ws, std::move(card->machine), std::nullopt, cx);
  cx.notify();
}

void replace_restore_snapshot(Workspace& ws, std::optional<kc::PendingInfo> newer, Cx& cx) {
  PublishCards publish{ws, cx};
  if (!ws.restore_card) return;
  RestorePrompt card = std::move(*ws.restore_card);
  ws.restore_card.reset();
  if (!newer) return continue_after_restore(ws, std::move(card.machine), std::nullopt, cx);
  log_info(kRestorePromptTarget, fmt::format("restore: snapshot {} waits now instead of {}", clean_label(newer->id),
                                             clean_label(card.pending.id)));
  card.pending = std::move(*newer);
  card.notice = std::string(kNewerSnapshotNotice);
  card.status = prompt_status::Idle{};
  hold_for_restore(ws, std::move(card), cx);
}

void continue_after_restore(Workspace& ws, PromptMachine machine, std::optional<std::string> session, Cx& cx) {
  PublishCards publish{ws, cx};
  if (auto* local = std::get_if<LocalPrompt>(&machine)) {
    if (session) return finish_startup(ws, cx, std::move(local->record), std::move(local->version), std::move(session));
    set_local_message(ws, "opening a new session…");
    cx.notify();
    auto go_on = [held = *local](Workspace& w, Cx& c) {
      finish_startup(w, c, held.record, held.version, std::nullopt);
      c.notify();
    };
    run_job_or_dropped(
        ws, cx, fresh_session_job(kc::loopback_target(local->record), local->record.session),
        [go_on, name = local->record.session](Workspace& w, kc::Result<void> r, Cx& c) {
          if (!r) log_warn(kRestorePromptTarget, fmt::format("restore: could not make {}: {}", clean_label(name), r.error().chain()));
          go_on(w, c);
        },
        go_on);
    return;
  }
  if (!ws.restore_card && !ws.restore_queue.empty()) {
    RestorePrompt next = std::move(ws.restore_queue.front());
    ws.restore_queue.erase(ws.restore_queue.begin());
    hold_for_restore(ws, std::move(next), cx);
  }
  cx.notify();
}

}  // namespace varlith::workspace

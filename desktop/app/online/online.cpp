/*
 * Carries out the online requests of the UI thread and folds their results into the globals Sync,
 * Skills and LocalGuard. A request raises its flag (in_flight, checking, action or busy), goes
 * through run_job, and comes back on the UI thread in an apply function that lowers the flag and
 * stores the outcome. For the account settings a pull sets the common state in synced; a later
 * local change marks itself pending and is pushed after a pause. The generation number tells a
 * finished push whether the settings moved on meanwhile.
 */
#include "desktop/app/online/online.hpp"

#include <fmt/format.h>

#include <atomic>

#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/core/online/auth.hpp"
#include "desktop/core/online/texts.hpp"
#include "desktop/ui/core/window.hpp"

namespace varlith {

namespace kc = varlith::core;
using namespace std::chrono_literals;

namespace {

// Atomic because a refused post lowers it inside on_ready, which need not run on the UI thread.
std::atomic<int> jobs_running{0};

// Runs the job on the core's runtime and hands its result (none when the
// job was dropped) to `then` on the UI thread.
template <class T, class F>
bool run_job(ui::App& app, kc::Task<T> task, F then) {
  // False means that `then` will not be called, so nothing will lower the caller's flag;
  // set_usage_guard uses this to settle at once.
  auto* ue = app.try_global<UiExecutor>();
  if (!ue || !ue->exec) return false;
  // Raised before the job is spawned, so a job that ends immediately cannot bring the count below
  // zero.
  ++jobs_running;
  auto job = kc::spawn_job(std::move(task));
  // Taken here and copied into the callback, so the thread that finishes the job needs just the
  // poster and not the executor.
  ui::Poster poster = ue->exec->poster();
  job.on_ready([job, poster, &app, then = std::move(then)]() mutable {
    bool posted = poster.post([job, &app, then = std::move(then)]() mutable {
      // Runs before the count drops. When a pull's callback starts a push, the count goes 1, 2, 1,
      // so a waiting program does not see zero between the two.
      then(app, job.try_take());
      --jobs_running;
    });
    // The post was refused, so `then` will not run; the count must still go down or a waiter would
    // wait for nothing.
    if (!posted) --jobs_running;
  });
  return true;
}

// Time comes from the executor's clock, the one the timers use, so a manual clock governs the 60 s
// and 30 s limits as well.
std::optional<ui::TimePoint> now_of(ui::App& app) {
  auto* ue = app.try_global<UiExecutor>();
  if (!ue || !ue->exec) return std::nullopt;
  return ue->exec->clock().now();
}

void redraw(ui::App& app) {
  for (ui::AppWindow* w : app.windows()) w->refresh();
}

Sync& sync_of(ui::App& app) {
  if (!app.try_global<Sync>()) app.set_global(Sync{});
  return *app.try_global<Sync>();
}
Skills& skills_of(ui::App& app) {
  if (!app.try_global<Skills>()) app.set_global(Skills{});
  return *app.try_global<Skills>();
}
LocalGuard& guard_of(ui::App& app) {
  if (!app.try_global<LocalGuard>()) app.set_global(LocalGuard{});
  return *app.try_global<LocalGuard>();
}

kc::TerminalSyncSettings local_record(ui::App& app) { return kc::state::terminal_settings_for_sync(settings(app)); }

// Ends the exchange of this account; false when its answer is dropped (the
// account changed) or failed (logged).
bool settle_exchange(Sync& s, const std::string& subject, const kc::Result<kc::AccountSettings>& result) {
  // Returns before touching in_flight: after a change of account that flag belongs to the new
  // account's exchange.
  if (s.subject != subject) return false;
  // Lowered for a failure too, so a later start can try again. A failed push leaves pending set,
  // and that start then pushes instead of pulling.
  s.in_flight = false;
  if (!result) {
    log_info(kAccountSyncTarget, fmt::format("account settings: {}", result.error().chain()));
    return false;
  }
  return true;
}

struct SyncObserver {
  ui::Subscription sub;
};

}  // namespace

int online_jobs_running() { return jobs_running.load(); }

void init_account_sync(ui::App& app) {
  app.set_global(Sync{});
  // The subscription is kept in a global, so the observer outlives this call.
  app.set_global(SyncObserver{app.observe_global<Settings>([](ui::App& a) { note_settings_change(a); })});
}

void install_account_sync(ui::App& app) {
  init_account_sync(app);
  start_account_sync(app, true);
}

void start_account_sync(ui::App& app, bool force) {
  std::optional<std::string> subject;
  if (auto a = kc::load_auth()) subject = a->subject;
  Sync& s = sync_of(app);
  if (s.subject != subject) {
    // What is still under way for the former account is dropped when it
    // comes back.
    s = Sync{};
    // No sign-in is a subject of its own here: signing out also resets the state, and the next
    // line then stops.
    s.subject = subject;
  }
  if (!subject) return;
  if (s.in_flight) return;
  // A local change not yet sent goes first; a pull now could bring back the older value.
  if (s.pending) {
    push_account_settings(app);
    return;
  }
  auto now = now_of(app);
  if (!now) return;
  // With the last exchange at 0 an unforced start at 59 s does nothing and one at 60 s pulls. A
  // clock behind the last exchange also counts as too early.
  if (!force && s.last_exchange && (*now < *s.last_exchange || *now - *s.last_exchange < 60s)) return;
  // Stamped at the start, so a pull that fails holds off unforced ones for the same 60 s.
  s.last_exchange = *now;
  s.in_flight = true;
  run_job(app, kc::pull_account_settings(), [subject = *subject](ui::App& a, auto r) {
    apply_account_settings(a, subject, r ? std::move(*r) : kc::fail("cancelled"));
  });
}

void note_settings_change(ui::App& app) {
  Sync& s = sync_of(app);
  auto local = local_record(app);
  // Without a first exchange there is nothing to compare with, so nothing is sent. Equality with
  // synced stops the echo when the account's own copy is written into the settings.
  if (!s.synced || !s.subject || local == *s.synced) return;
  s.pending = true;
  const std::uint64_t generation = ++s.generation;
  auto* ue = app.try_global<UiExecutor>();
  if (!ue || !ue->exec) return;
  // Changes at 0, 300 and 600 ms lead to one push at 1400 ms. The generation check turns away a
  // timer that a newer change has overtaken.
  s.push_timer = ue->exec->after(800ms, [&app, generation] {
    if (auto* now = app.try_global<Sync>(); now && now->generation == generation) push_account_settings(app);
  });
}

void push_account_settings(ui::App& app) {
  Sync& s = sync_of(app);
  auto local = local_record(app);
  // A timer that fires during an exchange stops here with pending still set; the end of a
  // successful exchange then sends the change.
  if (!s.subject || s.in_flight || !s.pending) return;
  s.in_flight = true;
  const std::uint64_t generation = s.generation;
  run_job(app, kc::send_account_settings(local), [subject = *s.subject, local, generation](ui::App& a, auto r) {
    apply_account_sync_result(a, subject, r ? std::move(*r) : kc::fail("cancelled"), local, generation);
  });
}

void apply_account_settings(ui::App& app, const std::string& subject, kc::Result<kc::AccountSettings> result) {
  Sync& s = sync_of(app);
  if (!settle_exchange(s, subject, result)) return;
  if (s.pending) {
    push_account_settings(app);
    return;
  }
  auto local = local_record(app);
  kc::TerminalSyncSettings answer = result->terminal;
  // An answer without themes says nothing about them, so the local ones are kept rather than
  // replaced by an empty set.
  if (!result->has_themes) answer.themes = local.themes;
  // No update time is taken as an account that holds no settings yet, so the local ones are sent
  // up.
  if (!result->updated_at) {
    s.pending = true;
    push_account_settings(app);
    return;
  }
  // Must come before the settings are changed: the observer compares them with synced and would
  // otherwise push the copy straight back.
  s.synced = answer;
  if (!(answer == local)) apply_synced_settings(app, answer);
}

void apply_account_sync_result(ui::App& app, const std::string& subject, kc::Result<kc::AccountSettings> result,
                               const kc::TerminalSyncSettings& sent, std::uint64_t generation) {
  Sync& s = sync_of(app);
  if (!settle_exchange(s, subject, result)) return;
  s.synced = sent;
  s.last_exchange = now_of(app);
  // If generation 3 was sent and a change has since made it 4, pending stays set and the newer
  // settings go out at once.
  if (s.generation == generation) s.pending = false;
  else push_account_settings(app);
}

// ---- skills

void refresh_skills_status(ui::App& app, bool force) {
  Skills& k = skills_of(app);
  // A check during an action could overwrite the status that action brings, so one waits for the
  // other.
  if (k.checking || k.action) return;
  std::optional<kc::SkillsProgram> program;
  if (!force) {
    auto now = now_of(app);
    if (k.last_check && now && (*now < *k.last_check || *now - *k.last_check < 30s)) return;
    // An unforced check reuses the known program; a forced one passes none and does not rely on
    // it.
    program = k.program;
  }
  k.checking = true;
  run_job(app, kc::skills_status_job(std::move(program)),
          [](ui::App& a, auto r) { apply_skills_status_result(a, std::move(r)); });
}

void apply_skills_status_result(ui::App& app, std::optional<kc::SkillsStatusResult> result) {
  Skills& k = skills_of(app);
  k.checking = false;
  k.last_check = now_of(app);
  if (!result) {
    k.status = kc::PluginFailed{"kelm could not be asked"};
  } else {
    // A result that names no program keeps the earlier one, which run_skills_action needs.
    if (result->program) k.program = std::move(result->program);
    k.status = std::move(result->status);
  }
  log_info(kSkillsTarget, fmt::format("orchestration skills: {}", kc::plugin_check_debug(*k.status)));
  redraw(app);
}

void run_skills_action(ui::App& app, kc::SkillsAction action, bool from_card) {
  // Asking for an action dismisses the card even if nothing can be started below.
  if (!settings(app).skillsCardDismissed) dismiss_skills_card(app);
  Skills& k = skills_of(app);
  if (k.action || !k.program) return;
  k.action = action;
  k.outcome.reset();
  // Raised but not lowered here: a later run from elsewhere keeps it until dismiss_skills.
  if (from_card) k.from_card = true;
  run_job(app, kc::skills_change_job(action, *k.program),
          [](ui::App& a, auto r) { apply_skills_change_result(a, std::move(r)); });
  redraw(app);
}

void apply_skills_change_result(ui::App& app, std::optional<kc::SkillsChangeResult> result) {
  Skills& k = skills_of(app);
  auto action = k.action;
  k.action.reset();
  if (!result) {
    result = kc::SkillsChangeResult{"kelm could not be asked", false, kc::PluginFailed{"kelm could not be asked"},
                                    action.value_or(kc::SkillsAction::Install)};
  }
  log(result->succeeded ? Level::Info : Level::Warn, kSkillsTarget,
      fmt::format("orchestration skills {}: {}", kc::skills_action_label(result->action), result->message));
  k.outcome = SkillsOutcome{result->message, result->succeeded};
  k.status = std::move(result->status);
  k.last_check = now_of(app);
  redraw(app);
}

void dismiss_skills(ui::App& app) {
  dismiss_skills_card(app);
  skills_of(app).from_card = false;
  redraw(app);
}

// ---- the usage guard

void apply_usage_guard_result(ui::App& app, GuardOutcome result, bool asked_on) {
  LocalGuard& g = guard_of(app);
  g.busy = false;
  if (!result) {
    g.message = "kelm could not be asked";
  } else if (auto* e = std::get_if<std::string>(&*result)) {
    log_warn(kUsageTarget, fmt::format("usage guard {}: {}", asked_on ? "on" : "off", *e));
    g.message = "kelm did not take it: " + *e;
  } else {
    // A failure leaves the previous report in place, so the last known state of the guard stays
    // visible beside the message.
    g.report = std::get<kc::usage::Guard>(*result);
  }
  redraw(app);
}

void set_usage_guard(ui::App& app, bool on) {
  LocalGuard& g = guard_of(app);
  if (!g.target || g.busy) return;
  g.busy = true;
  g.message.reset();
  bool started = run_job(app, kc::put_usage_guard(*g.target, on), [on](ui::App& a, auto r) {
    GuardOutcome out;
    // The outer optional is empty when the job vanished and the inner result may hold an error, so
    // the three cases map to a guard, a text and none.
    if (r && *r) out = std::move(**r);
    else if (r) out = r->error().chain();
    apply_usage_guard_result(a, std::move(out), on);
  });
  // Without this busy would stay set and block later switches. Applying redraws by itself, so
  // either path asks for one redraw.
  if (!started) apply_usage_guard_result(app, std::nullopt, on);
  else redraw(app);
}

void store_local_guard(ui::App& app, std::optional<kc::usage::Guard> guard, std::optional<kc::ApiTarget> target) {
  LocalGuard& g = guard_of(app);
  // Compared before guard is moved from. The target is replaced even when the guard is equal.
  bool changed = g.report != guard;
  if (changed) g.report = std::move(guard);
  g.target = std::move(target);
  if (changed) redraw(app);
}

}  // namespace varlith

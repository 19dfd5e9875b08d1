/*
 * Takes an update of a machine's kelm from the menu choice to a final state. `start` turns what
 * was last read about the machine into a state at once, a watch or a card; `confirm` takes the
 * card and sends the request; an accepted request leads to `watch`, which polls until `apply_poll`
 * answers false. The shared state is model::Upgrades, written through `write_upgrades`, and late
 * answers find their entry again by machine. A watch belongs to the Running state with the same
 * `since`: once that state is replaced or erased, the next answer ends the watch.
 */
#include "desktop/app/features/upgrade/upgrade_flow.hpp"

#include <algorithm>

#include "desktop/app/model/cards.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/core/api.hpp"
#include "desktop/core/changelog.hpp"

namespace varlith::upgrades {

namespace kc = varlith::core;
namespace st = varlith::core::state;
namespace us = model::upgrade_state;
using kc::Result;
using kc::answers::UpgradeStarted;
using kc::answers::UpgradeStatus;
using st::LocalTarget;
using st::RemoteTarget;
using st::SavedTarget;
using std::chrono::seconds;
using workspace::api::step_after;

// Shared by the timer and both callbacks of a poll, so `misses` carries over from one poll to the
// next. `since` is also the watch's identity, compared with the Running state in the model.
struct UpgradeFlow::Watch {
  SavedTarget machine;
  UpgradeTime since;
  std::string target;
  std::uint32_t period = 5, misses = 0;
};

namespace {

// kLostAfter counts from the start of the watch, not from its last answer: a poll that fails at
// 180 s is still a miss, one that fails at 181 s ends the watch.
constexpr seconds kLatestEvery{600}, kLostAfter{180};
constexpr std::string_view kLost = "Lost track of the update: look at the machine's version again in a moment";

// Changes the upgrades' record: f answers whether its observers are told.
template <class F>
void write_upgrades(Host& h, F&& f) {
  // What f writes is kept whatever it returns; false only holds back the notification.
  h.model().upgrades.update(h.app(), [&](model::Upgrades& u, ui::Context<model::Upgrades>& c) {
    if (f(u)) c.notify();
  });
}

// For jobs whose loss needs no reaction: the second callback is empty, so a job that ends without
// an answer changes nothing. `confirm` and `poll` call h.run themselves because they must react to
// that.
template <class T, class F>
void run(Host& h, kc::Task<T> job, F then) {
  h.run(step_after<Host>(std::move(job), std::move(then)), [](Host&) {});
}

// Every change of a machine's state goes through here: the chip redraws.
void set_state(Host& h, const SavedTarget& machine, UpgradeState s) {
  write_upgrades(h, [&](model::Upgrades& u) {
    u.states[machine] = std::move(s);
    return true;
  });
}

void set_failed(Host& h, const SavedTarget& machine, std::string message) {
  set_state(h, machine, us::Failed{std::move(message), h.now()});
}

void forget_info(Host& h, const SavedTarget& machine) {
  write_upgrades(h, [&](model::Upgrades& u) { return u.info.erase(machine) > 0; });
}

// The pointer leads into the model's own record, so use it at once and don't keep it across a
// write to `info` or into a callback.
const model::MachineUpdateInfo* info_of(Host& h, const SavedTarget& machine) {
  const auto& u = h.model().upgrades.read(h.app());
  auto it = u.info.find(machine);
  return it == u.info.end() ? nullptr : &it->second;
}

struct LocalAfterUpdate {
  kc::AgentRecord record;
  kc::version::Version version;
};
// The record is taken by value so that it lives in the coroutine while the version is awaited; it
// is moved into the answer only after that.
kc::Task<Result<LocalAfterUpdate>> local_version_after_update_job(kc::AgentRecord rec) {
  auto v = co_await kc::get_version(kc::loopback_target(rec));
  if (!v) co_return kc::fail(v.error());
  co_return LocalAfterUpdate{std::move(rec), std::move(*v)};
}

std::string machine_name_of(const Host& h, const SavedTarget& machine) {
  if (auto* r = std::get_if<RemoteTarget>(&machine)) return r->name;
  return h.this_machine_name();
}

bool is_remote(const SavedTarget& m) { return std::holds_alternative<RemoteTarget>(m); }

// The `requires` test lets one lambda compile for every alternative: a state without a `message`
// field passes through unchanged.
void clean_message(UpgradeState& s) {
  std::visit([](auto& x) {
    if constexpr (requires { x.message; }) x.message = clean_label(x.message);
  }, s);
}

// Moves the card out of the model, so a second answer to the same card finds none and `confirm`
// can't send its request twice. The window gets the focus back only if a card was there.
std::optional<model::UpgradeCard> take_card(Host& h) {
  std::optional<model::UpgradeCard> card;
  write_upgrades(h, [&](model::Upgrades& u) {
    card = std::exchange(u.card, std::nullopt);
    return card.has_value();
  });
  if (card) h.focus_window();
  return card;
}

}  // namespace

// ---- Versions

void UpgradeFlow::check_machine_versions(Host& h) {
  // This machine may also be among the account's machines. Its slug is kept to skip that entry
  // below, so that it isn't asked twice; with an empty slug nothing is skipped for this reason.
  std::vector<SavedTarget> machines;
  std::string local_slug;
  if (auto slug = h.own().local_slug()) {
    machines.push_back(LocalTarget{});
    local_slug = *slug;
  }
  for (const auto& m : h.model().machines.read(h.app()).account_machines) {
    // The plain `online` flag counts only while `status.state` is empty: a state of "offline" with
    // `online` true is left out.
    bool online = m.status.state == "online" || (m.status.state.empty() && m.online);
    if (!online || m.status.tunnel == "down" || (!local_slug.empty() && m.slug == local_slug)) continue;
    machines.push_back(RemoteTarget{m.slug, m.name});
  }
  // Each callback holds its own copy of the machine, since the answers come after this list is
  // gone.
  for (const auto& m : machines)
    run(h, machine_version_job(h.connector_for(m)), [m](Host& h2, Result<kc::version::Version> r) {
      h2.flow().store_machine_update_info(h2, m, std::move(r));
    });
  // The limit holds for the release question alone, and the machines above are asked at every
  // call. At 599 s since the last question this returns, at 600 s it asks again.
  const auto& u = h.model().upgrades.read(h.app());
  UpgradeTime now = h.now();
  if (u.latest_asked && now - *u.latest_asked < kLatestEvery) return;
  write_upgrades(h, [&](model::Upgrades& x) {
    // The time is set before the answer comes, so that calls made meanwhile, or after a failed
    // read, don't ask again at once.
    x.latest_asked = now;
    if (!x.latest) x.latest = "";
    return false;
  });
  run(h, kc::latest_kelm_version_task(),
      [](Host& h2, Result<std::string> r) { h2.flow().store_latest_kelm_version(h2, std::move(r)); });
}

void UpgradeFlow::store_machine_update_info(Host& h, const SavedTarget& machine,
                                            Result<kc::version::Version> r) {
  if (!r) return;
  auto fresh = info_of_answer(*r);
  write_upgrades(h, [&](model::Upgrades& u) {
    auto it = u.info.find(machine);
    // Compared before `fresh` is moved away. The entry is replaced even when it looks the same, so
    // that the details not shown stay current too.
    bool changed = it == u.info.end() || looks_different(it->second, fresh);
    u.info[machine] = std::move(fresh);
    return changed;
  });
}

void UpgradeFlow::store_latest_kelm_version(Host& h, Result<std::string> r) {
  if (!r) return;
  write_upgrades(h, [&](model::Upgrades& u) {
    u.latest = clean_label(*r);
    // Counted anew from the answer; a failed read leaves the time of the question.
    u.latest_asked = h.now();
    return true;
  });
}

// ---- Starting, the card and the request

void UpgradeFlow::start(Host& h, const SavedTarget& machine) {
  h.own().close_machine_menu();
  const auto* info = info_of(h, machine);
  if (!info) return;
  // The order of these checks decides what the person sees: no `upgrade` part means too old, a
  // running update is joined without a new request, and a machine that can't update says so only
  // when there is a newer release to offer.
  if (!info->upgrade) return set_failed(h, machine, std::string(kTooOld));
  // The target isn't known here, so it stays empty until a poll's answer names one.
  if (info->upgrade->running) return watch(h, machine, "");
  const auto& u = h.model().upgrades.read(h.app());
  auto kelm = model::machine_kelm_version(u, machine);
  auto target = kelm ? model::newer_release(*kelm, model::newest_known_release(u)) : std::nullopt;
  if (!target) return;
  if (!info->upgrade->can)
    return set_state(h, machine, us::Cannot{cannot_update_text(info->upgrade->why, info->upgrade->detail), h.now()});
  std::string name = machine_name_of(h, machine), to = clean_label(*target);
  // The job hands over a plain list, not a Result, so the card opens with whatever releases came.
  run(h, upgrade_changelog_job(info->version, to),
      [machine, name, to](Host& h2, std::vector<kc::feeds::Release> releases) {
        h2.flow().open_card(h2, name, to, std::move(releases), machine);
      });
}

void UpgradeFlow::open_card(Host& h, std::string name, std::string target,
                            std::vector<kc::feeds::Release> releases, const SavedTarget& machine) {
  write_upgrades(h, [&](model::Upgrades& u) {
    // There is room for one card: a new one replaces the one that was open, with nothing unfolded.
    u.card = model::UpgradeCard{machine, std::move(name), std::move(target), std::move(releases), {}};
    return true;
  });
  h.focus(model::card_focus(h.app(), h.model().cards, &model::Cards::upgrade_focus));
  h.notify();
}

void UpgradeFlow::answer(Host& h, std::string_view answer, const std::string& value) {
  if (answer == "go") confirm(h);
  else if (answer == "cancel") dismiss_card(h);
  else if (answer == "toggle") toggle_changes(h, value);
}

void UpgradeFlow::confirm(Host& h) {
  auto card = take_card(h);
  if (!card) return;
  // Read once and used for both the state and the check on a lost job, which must compare equal.
  UpgradeTime since = h.now();
  set_state(h, card->machine, us::Running{"checking", card->target, since});
  h.notify();
  SavedTarget machine = card->machine;
  std::string target = card->target;
  h.run(step_after<Host>(upgrade_request_job(h.connector_for(machine)),
                                [machine, target](Host& h2, Result<UpgradeStarted> r) {
                                  h2.flow().apply_request_answer(h2, machine, target, std::move(r));
                                }),
        // A job lost without an answer would leave "checking" for good; only
        // the state this request set is replaced.
        [machine, since](Host& h2) {
          const auto& states = h2.model().upgrades.read(h2.app()).states;
          auto it = states.find(machine);
          auto* r = it == states.end() ? nullptr : std::get_if<us::Running>(&it->second);
          if (r && r->since == since) set_failed(h2, machine, std::string(kLost));
        });
}

void UpgradeFlow::dismiss_card(Host& h) {
  if (take_card(h)) h.notify();
}

void UpgradeFlow::toggle_changes(Host& h, const std::string& version) {
  write_upgrades(h, [&](model::Upgrades& u) {
    if (!u.card) return false;
    // `erase` returns how many entries it removed: 0 means the version was folded, so it is
    // inserted; 1 means it has just been folded.
    if (!u.card->expanded.erase(version)) u.card->expanded.insert(version);
    return true;
  });
  h.notify();
}

void UpgradeFlow::dismiss_state(Host& h, const SavedTarget& machine) {
  // Erasing a Running state also ends its watch, whose next answer finds no state to match.
  write_upgrades(h, [&](model::Upgrades& u) { return u.states.erase(machine) > 0; });
  h.notify();
}

void UpgradeFlow::apply_request_answer(Host& h, const SavedTarget& machine, std::string requested,
                                       Result<UpgradeStarted> answer) {
  // Either way the "checking" set by `confirm` is replaced. A watch starts with a `since` of its
  // own, so the wait for the request doesn't count towards kLostAfter.
  auto outcome = upgrade_request_outcome(answer, requested, h.now());
  if (auto* w = std::get_if<WatchUpgrade>(&outcome)) return watch(h, machine, clean_label(w->target));
  auto& s = std::get<UpgradeState>(outcome);
  clean_message(s);
  set_state(h, machine, std::move(s));
}

// ---- The watch

void UpgradeFlow::poll(Host& h, std::shared_ptr<Watch> w) {
  // Another machine is opened afresh after every run of `period` polls
  // that found no answer; this machine's record is read at every poll.
  bool fresh = upgrade_poll_fresh(w->machine, w->misses, w->period);
  h.run(step_after<Host>(upgrade_status_job(h.connector_for(w->machine), fresh),
                                [w](Host& h2, Result<UpgradeStatus> r) {
                                  auto& f = h2.flow();
                                  if (f.apply_poll(h2, std::move(r), w->machine, w->since, w->misses, w->target))
                                    f.poll_later(h2, w);
                                }),
        [w](Host& h2) {
          // A poll lost without an answer is handled as a failed one: it counts as a miss, and the
          // watch goes on instead of ending silently.
          auto& f = h2.flow();
          if (f.apply_poll(h2, kc::fail("stopped"), w->machine, w->since, w->misses, w->target)) f.poll_later(h2, w);
        });
}

void UpgradeFlow::poll_later(Host& h, std::shared_ptr<Watch> w) {
  SavedTarget machine = w->machine;
  // Set only after the former poll has ended, so the polls of one watch never overlap and a slow
  // answer stretches the pace.
  watches_[machine] = h.after(seconds(1), [w](Host& h2) { h2.flow().poll(h2, w); });
}

void UpgradeFlow::watch(Host& h, const SavedTarget& machine, std::string target) {
  auto w = std::make_shared<Watch>();
  w->machine = machine;
  w->since = h.now();
  w->target = target;
  w->period = upgrade_watch_period(info_of(h, machine));
  // The state must be in the model before the first poll answers, with the same `since`, or
  // `apply_poll` would end the watch at once.
  set_state(h, machine, us::Running{"checking", std::move(target), w->since});
  poll_later(h, std::move(w));
}

bool UpgradeFlow::apply_poll(Host& h, Result<UpgradeStatus> r, const SavedTarget& machine, UpgradeTime since,
                             std::uint32_t& misses, const std::string& target) {
  const auto& states = h.model().upgrades.read(h.app()).states;
  auto it = states.find(machine);
  const auto* running = it == states.end() ? nullptr : std::get_if<us::Running>(&it->second);
  // The state was dismissed or belongs to a newer watch, so this answer must not write over it.
  if (!running || running->since != since) return false;
  UpgradeTime now = h.now();
  if (!r) {
    if (now - since <= kLostAfter) {
      misses++;
      return true;
    }
    set_failed(h, machine, std::string(kLost));
    return false;
  }
  if (r->state == "failed") {
    auto s = failed_upgrade_state(*r, now);
    clean_message(s);
    set_state(h, machine, std::move(s));
    // What was known before the attempt may no longer hold, so it is dropped and read again.
    forget_info(h, machine);
    check_machine_versions(h);
    return false;
  }
  if (r->state == "done") {
    finish_watch(h, machine, clean_label(!r->version.empty() ? r->version : r->current));
    return false;
  }
  misses = 0;
  // `since` is passed on unchanged: a new time here would make the next poll take the state for
  // another watch's.
  set_state(h, machine, us::Running{clean_label(r->state), !r->to.empty() ? clean_label(r->to) : target, since});
  return true;
}

void UpgradeFlow::finish_watch(Host& h, const SavedTarget& machine, std::string version) {
  set_state(h, machine, us::Done{std::move(version), h.now()});
  forget_info(h, machine);
  // Empties `machines` without telling observers; `account_machines`, which the version check
  // reads, stays.
  h.model().machines.update(h.app(), [](model::Machines& m, ui::Context<model::Machines>&) { m.machines.clear(); });
  if (is_remote(machine)) {
    check_machine_versions(h);
  } else if (auto rec = kc::load_agent_record()) {
    // The agent came back on a new port with a new token: only the record
    // read now is used from here on.
    run(h, local_version_after_update_job(std::move(*rec)), [](Host& h2, Result<LocalAfterUpdate> r) {
      // The window must have the new record before the versions are checked, since that check
      // reaches this machine through the window. If the read failed, the check still runs.
      if (r) h2.own().local_agent_updated(std::move(r->record), std::move(r->version));
      h2.flow().check_machine_versions(h2);
      h2.notify();
    });
  }
  h.notify();
}

}  // namespace varlith::upgrades

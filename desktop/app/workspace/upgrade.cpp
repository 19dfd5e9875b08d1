#include "desktop/app/workspace/upgrade.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "desktop/app/workspace/join_card.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/sidebar_frame.hpp"
#include "desktop/core/changelog.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;
namespace us = model::upgrade_state;
using kc::answers::UpgradeStarted;
using kc::answers::UpgradeStatus;
using std::chrono::seconds;
using upgrades::info_of_answer;
using upgrades::kTooOld;
using upgrades::looks_different;
using upgrades::machine_version_job;

namespace {

constexpr seconds kLatestEvery{600}, kLostAfter{180};
constexpr std::string_view kLost = "Lost track of the update: look at the machine's version again in a moment";

UpgradeTime now_of(const Workspace& ws) {
  return ws.exec ? ws.exec->clock().now() : std::chrono::steady_clock::now();
}

// Every change of a machine's state goes through here: the chip redraws.
void set_state(Workspace& ws, const SavedTarget& machine, UpgradeState s, Cx& cx) {
  write_model(cx.app(), ws.model.upgrades, [&](model::Upgrades& u) {
    u.states[machine] = std::move(s);
    return true;
  });
}

void set_failed(Workspace& ws, const SavedTarget& machine, std::string message, Cx& cx) {
  set_state(ws, machine, us::Failed{std::move(message), now_of(ws)}, cx);
}

void forget_info(Workspace& ws, const SavedTarget& machine, Cx& cx) {
  write_model(cx.app(), ws.model.upgrades, [&](model::Upgrades& u) { return u.info.erase(machine) > 0; });
}

const model::MachineUpdateInfo* info_of(const Workspace& ws, const SavedTarget& machine, const ui::App& app) {
  const auto& u = ws.model.upgrades.read(app);
  auto it = u.info.find(machine);
  return it == u.info.end() ? nullptr : &it->second;
}

struct LocalAfterUpdate {
  kc::AgentRecord record;
  kc::version::Version version;
};
kc::Task<Result<LocalAfterUpdate>> local_version_after_update_job(kc::AgentRecord rec) {
  auto v = co_await kc::get_version(kc::loopback_target(rec));
  if (!v) co_return kc::fail(v.error());
  co_return LocalAfterUpdate{std::move(rec), std::move(*v)};
}

void apply_local_agent_after_update(Workspace& ws, Result<LocalAfterUpdate> r, Cx& cx) {
  if (r)
    if (auto* ready = std::get_if<LocalReady>(&ws.local_agent)) {
      ready->record = std::move(r->record);
      ready->version = std::move(r->version);
    }
  check_machine_versions(ws, cx);
  cx.notify();
}

std::string machine_name_of(const Workspace& ws, const SavedTarget& machine) {
  if (auto* r = std::get_if<RemoteTarget>(&machine)) return r->name;
  return this_machine_name(ws);
}

bool remote(const SavedTarget& m) { return std::holds_alternative<RemoteTarget>(m); }

// The next poll of a watch, one second on; the timer of the machine's
// latest watch is the one kept.
struct Watch {
  SavedTarget machine;
  UpgradeTime since;
  std::string target;
  std::uint32_t period = 5, misses = 0;
};
void poll_upgrade_later(Workspace& ws, std::shared_ptr<Watch> w, Cx& cx);

void poll_upgrade(Workspace& ws, std::shared_ptr<Watch> w, Cx& cx) {
  // Another machine is opened afresh after every run of `period` polls
  // that found no answer; this machine's record is read at every poll.
  bool fresh = upgrade_poll_fresh(w->machine, w->misses, w->period);
  run_job_or_dropped(
      ws, cx, upgrade_status_job(connector_for(ws, w->machine), fresh),
      [w](Workspace& s, Result<UpgradeStatus> r, Cx& c) {
        if (apply_upgrade_poll(s, std::move(r), w->machine, w->since, w->misses, w->target, c)) poll_upgrade_later(s, w, c);
      },
      [w](Workspace& s, Cx& c) {
        if (apply_upgrade_poll(s, kc::fail("stopped"), w->machine, w->since, w->misses, w->target, c))
          poll_upgrade_later(s, w, c);
      });
}

void poll_upgrade_later(Workspace& ws, std::shared_ptr<Watch> w, Cx& cx) {
  if (!ws.exec) return;
  auto weak = cx.weak_entity();
  ui::App* app = &cx.app();
  ws.upgrade_watches[w->machine] = ws.exec->after(std::chrono::seconds(1), [weak, app, w] {
    weak.update(*app, [&](Workspace& s, Cx& c) { poll_upgrade(s, w, c); });
  });
}

}  // namespace

// ---- Versions

void check_machine_versions(Workspace& ws, Cx& cx) {
  std::vector<SavedTarget> machines;
  std::string local_slug;
  if (auto* ready = std::get_if<LocalReady>(&ws.local_agent)) {
    machines.push_back(LocalTarget{});
    local_slug = ready->version.slug;
  }
  for (const auto& m : ws.model.machines.read(cx.app()).account_machines) {
    bool online = m.status.state == "online" || (m.status.state.empty() && m.online);
    if (!online || m.status.tunnel == "down" || (!local_slug.empty() && m.slug == local_slug)) continue;
    machines.push_back(RemoteTarget{m.slug, m.name});
  }
  for (const auto& m : machines)
    run_job(ws, cx, machine_version_job(connector_for(ws, m)),
            [m](Workspace& w, Result<kc::version::Version> r, Cx& c) { store_machine_update_info(w, m, std::move(r), c); });
  const auto& u = ws.model.upgrades.read(cx.app());
  UpgradeTime now = now_of(ws);
  if (u.latest_asked && now - *u.latest_asked < kLatestEvery) return;
  write_model(cx.app(), ws.model.upgrades, [&](model::Upgrades& x) {
    x.latest_asked = now;
    if (!x.latest) x.latest = "";
    return false;
  });
  run_job(ws, cx, kc::latest_kelm_version_task(),
          [](Workspace& w, Result<std::string> r, Cx& c) { store_latest_kelm_version(w, std::move(r), c); });
}

void store_machine_update_info(Workspace& ws, const SavedTarget& machine, Result<kc::version::Version> r, Cx& cx) {
  if (!r) return;
  auto fresh = info_of_answer(*r);
  write_model(cx.app(), ws.model.upgrades, [&](model::Upgrades& u) {
    auto it = u.info.find(machine);
    bool changed = it == u.info.end() || looks_different(it->second, fresh);
    u.info[machine] = std::move(fresh);
    return changed;
  });
}

void store_latest_kelm_version(Workspace& ws, Result<std::string> r, Cx& cx) {
  if (!r) return;
  write_model(cx.app(), ws.model.upgrades, [&](model::Upgrades& u) {
    u.latest = clean_label(*r);
    u.latest_asked = now_of(ws);
    return true;
  });
}

// ---- Starting, the card and the request

void start_machine_upgrade(Workspace& ws, const SavedTarget& machine, Cx& cx) {
  if (ws.dock.sidebar)
    sidebar_menus(ws.dock, cx.app()).update(cx.app(), [](sidebar::Menus& m, sidebar::MenusCx& c) {
      if (sidebar::close_popup(m, sidebar::Popup::machine_menu)) c.notify();
    });
  const auto* info = info_of(ws, machine, cx.app());
  if (!info) return;
  if (!info->upgrade) return set_failed(ws, machine, std::string(kTooOld), cx);
  if (info->upgrade->running) return watch_machine_upgrade(ws, machine, "", cx);
  auto kelm = model::machine_kelm_version(ws.model.upgrades.read(cx.app()), machine);
  auto target = kelm ? model::newer_release(*kelm, model::newest_known_release(ws.model.upgrades.read(cx.app())))
                     : std::nullopt;
  if (!target) return;
  if (!info->upgrade->can)
    return set_state(ws, machine, us::Cannot{cannot_update_text(info->upgrade->why, info->upgrade->detail), now_of(ws)},
                     cx);
  std::string name = machine_name_of(ws, machine), to = clean_label(*target);
  run_job(ws, cx, upgrade_changelog_job(info->version, to),
          [machine, name, to](Workspace& w, std::vector<kc::feeds::Release> releases, Cx& c) {
            open_upgrade_card(w, name, to, std::move(releases), machine, c);
          });
}

void open_upgrade_card(Workspace& ws, std::string name, std::string target, std::vector<kc::feeds::Release> releases,
                       const SavedTarget& machine, Cx& cx) {
  write_model(cx.app(), ws.model.upgrades, [&](model::Upgrades& u) {
    u.card = model::UpgradeCard{machine, std::move(name), std::move(target), std::move(releases), {}};
    return true;
  });
  ui::FocusHandle focus = card_focus(ws, &model::Cards::upgrade_focus, cx);
  if (ws.window) ws.window->focus(focus);
  cx.notify();
}

namespace {
std::optional<model::UpgradeCard> take_card(Workspace& ws, Cx& cx) {
  std::optional<model::UpgradeCard> card;
  write_model(cx.app(), ws.model.upgrades, [&](model::Upgrades& u) {
    card = std::exchange(u.card, std::nullopt);
    return card.has_value();
  });
  if (card && ws.window) ws.window->focus(ws.focus_handle);
  return card;
}
}  // namespace

void confirm_machine_upgrade(Workspace& ws, Cx& cx) {
  auto card = take_card(ws, cx);
  if (!card) return;
  UpgradeTime since = now_of(ws);
  set_state(ws, card->machine, us::Running{"checking", card->target, since}, cx);
  cx.notify();
  SavedTarget machine = card->machine;
  std::string target = card->target;
  run_job_or_dropped(
      ws, cx, upgrade_request_job(connector_for(ws, machine)),
      [machine, target](Workspace& w, Result<UpgradeStarted> r, Cx& c) {
        apply_upgrade_request_answer(w, machine, target, std::move(r), c);
      },
      // A job lost without an answer would leave "checking" for good; only
      // the state this request set is replaced.
      [machine, since](Workspace& w, Cx& c) {
        const auto& states = w.model.upgrades.read(c.app()).states;
        auto it = states.find(machine);
        auto* r = it == states.end() ? nullptr : std::get_if<us::Running>(&it->second);
        if (r && r->since == since) set_failed(w, machine, std::string(kLost), c);
      });
}

void dismiss_upgrade_card(Workspace& ws, Cx& cx) {
  if (take_card(ws, cx)) cx.notify();
}

void toggle_upgrade_changes(Workspace& ws, const std::string& version, Cx& cx) {
  write_model(cx.app(), ws.model.upgrades, [&](model::Upgrades& u) {
    if (!u.card) return false;
    if (!u.card->expanded.erase(version)) u.card->expanded.insert(version);
    return true;
  });
  cx.notify();
}

void dismiss_upgrade_state(Workspace& ws, const SavedTarget& machine, Cx& cx) {
  write_model(cx.app(), ws.model.upgrades, [&](model::Upgrades& u) { return u.states.erase(machine) > 0; });
  cx.notify();
}

void apply_upgrade_request_answer(Workspace& ws, const SavedTarget& machine, std::string requested,
                                  Result<UpgradeStarted> answer, Cx& cx) {
  auto outcome = upgrade_request_outcome(answer, requested, now_of(ws));
  if (auto* w = std::get_if<WatchUpgrade>(&outcome)) return watch_machine_upgrade(ws, machine, clean_label(w->target), cx);
  auto& s = std::get<UpgradeState>(outcome);
  std::visit([](auto& x) {
    if constexpr (requires { x.message; }) x.message = clean_label(x.message);
  }, s);
  set_state(ws, machine, std::move(s), cx);
}

// ---- The watch

void watch_machine_upgrade(Workspace& ws, const SavedTarget& machine, std::string target, Cx& cx) {
  auto w = std::make_shared<Watch>();
  w->machine = machine;
  w->since = now_of(ws);
  w->target = target;
  w->period = upgrade_watch_period(info_of(ws, machine, cx.app()));
  set_state(ws, machine, us::Running{"checking", std::move(target), w->since}, cx);
  poll_upgrade_later(ws, std::move(w), cx);
}

bool apply_upgrade_poll(Workspace& ws, Result<UpgradeStatus> r, const SavedTarget& machine, UpgradeTime since,
                        std::uint32_t& misses, const std::string& target, Cx& cx) {
  const auto& states = ws.model.upgrades.read(cx.app()).states;
  auto it = states.find(machine);
  const auto* running = it == states.end() ? nullptr : std::get_if<us::Running>(&it->second);
  if (!running || running->since != since) return false;
  UpgradeTime now = now_of(ws);
  if (!r) {
    if (now - since <= kLostAfter) {
      misses++;
      return true;
    }
    set_failed(ws, machine, std::string(kLost), cx);
    return false;
  }
  if (r->state == "failed") {
    auto s = failed_upgrade_state(*r, now);
    std::visit([](auto& x) {
      if constexpr (requires { x.message; }) x.message = clean_label(x.message);
    }, s);
    set_state(ws, machine, std::move(s), cx);
    forget_info(ws, machine, cx);
    check_machine_versions(ws, cx);
    return false;
  }
  if (r->state == "done") {
    finish_upgrade_watch(ws, machine, clean_label(!r->version.empty() ? r->version : r->current), cx);
    return false;
  }
  misses = 0;
  set_state(ws, machine, us::Running{clean_label(r->state), !r->to.empty() ? clean_label(r->to) : target, since}, cx);
  return true;
}

void finish_upgrade_watch(Workspace& ws, const SavedTarget& machine, std::string version, Cx& cx) {
  set_state(ws, machine, us::Done{std::move(version), now_of(ws)}, cx);
  forget_info(ws, machine, cx);
  write_model(cx.app(), ws.model.machines, [](model::Machines& m) {
    m.machines.clear();
    return false;
  });
  if (remote(machine)) {
    check_machine_versions(ws, cx);
  } else if (auto rec = kc::load_agent_record()) {
    // The agent came back on a new port with a new token: only the record
    // read now is used from here on.
    run_job(ws, cx, local_version_after_update_job(std::move(*rec)),
            [](Workspace& w, Result<LocalAfterUpdate> r, Cx& c) { apply_local_agent_after_update(w, std::move(r), c); });
  }
  cx.notify();
}

}  // namespace varlith::workspace

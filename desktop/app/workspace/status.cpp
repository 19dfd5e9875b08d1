#include "desktop/app/workspace/colors.hpp"
#include "desktop/app/workspace/status.hpp"

#include <chrono>

#include "desktop/app/online/online.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/popups.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

namespace {

std::optional<kc::ptys::Ptys> ptys_of(const model::MachinePtys& all, const SavedTarget& machine) {
  auto it = all.machine_ptys.find(machine);
  if (it == all.machine_ptys.end()) return std::nullopt;
  return it->second;
}

bool listed_online(const kc::machines::Machine& m) {
  bool online = m.status.state == "online" || (m.status.state.empty() && m.online);
  return online && m.status.tunnel != "down";
}

}  // namespace

status::StatusBarModel status_bar_model(Workspace& ws, ui::App& app, ui::WeakEntity<Workspace> weak, const Palette& p) {
  status::StatusBarModel m;
  const auto& account = ws.model.machines.read(app).account_machines;
  const auto& local = ws.model.status.read(app);
  const auto& ptys = ws.model.ptys.read(app);
  auto colour = [&](const SavedTarget& t) { return machine_color(ws, t, p, app); };
  std::string own;
  if (auto* r = std::get_if<LocalReady>(&ws.local_agent)) own = r->version.slug;
  const auto& machines = ws.model.machines.read(app);
  auto os = [&](const SavedTarget& t) { return model::machine_os_of(machines, t, own); };
  auto remote = [&](const kc::machines::Machine& rec, SavedTarget target) {
    status::MachineStatus e{.name = rec.name.empty() ? rec.slug : rec.name, .machine = target};
    e.color = colour(target);
    e.os = os(target);
    e.usage = rec.usage;
    e.ptys = ptys_of(ptys, target);
    if (rec.metrics)
      if (auto s = model::memory_status_from_metrics(*rec.metrics, rec.level); model::shows_memory(s)) e.memory = s;
    return e;
  };
  status::MachineStatus here{.name = this_machine_name(ws), .machine = LocalTarget{}};
  here.color = colour(LocalTarget{});
  here.os = os(LocalTarget{});
  here.usage = local.usage;
  here.memory = local.memory_status;
  here.ptys = ptys_of(ptys, LocalTarget{});
  m.shown = here;
  if (auto f = focused_session(ws); f && !is_local(f->first)) {
    const auto& r = std::get<RemoteTarget>(f->first);
    for (const auto& rec : account)
      if (rec.slug == r.slug) {
        m.shown = remote(rec, f->first);
        m.shown.name = r.name;
        break;
      }
  }
  if (auto* g = app.try_global<LocalGuard>()) m.guard = g->report;
  m.status_popup_open = ws.status_popup_open;
  if (m.status_popup_open) {
    m.entries.push_back(here);
    for (const auto& rec : account)
      if ((own.empty() || rec.slug != own) && listed_online(rec))
        m.entries.push_back(remote(rec, RemoteTarget{rec.slug, rec.name}));
  }
  m.now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The closer of the pop-up runs before the press reaches the usage area,
  // so the area goes by whether the pop-up was open when it was drawn.
  m.press_usage = [weak, open = ws.status_popup_open](ui::App& a) {
    weak.update(a, [&](Workspace& w, Cx&) { w.status_popup_press = open; });
  };
  m.click_usage = [weak](ui::App& a) {
    weak.update(a, [&](Workspace& w, Cx& c) {
      w.status_popup_open = !std::exchange(w.status_popup_press, false) && !w.status_popup_open;
      c.notify();
    });
  };
  m.open = [weak](ui::App& a, status::OpenTab which, const SavedTarget& machine, bool close) {
    weak.update(a, [&](Workspace& w, Cx& c) {
      if (close) w.status_popup_open = false;
      switch (which) {
        case status::OpenTab::metrics: open_tab(w, "metrics", machine_args(machine), c); break;
        case status::OpenTab::ghosts: open_tab(w, "ghosts", machine_args(machine), c); break;
        case status::OpenTab::settings: open_tab(w, "settings", {}, c); break;
      }
      c.notify();
    });
  };
  m.outside_press = [weak](ui::Element e) { return close_on_outside_press(std::move(e), weak, Popup::status_pop); };
  return m;
}

void apply_usage(Workspace& ws, kc::Result<kc::usage::Usage> usage, std::optional<kc::ApiTarget> guard_target, Cx& cx) {
  std::optional<kc::usage::Usage> next;
  if (usage) next = std::move(*usage);
  std::optional<kc::usage::Guard> guard;
  if (next && next->guard && guard_target && ws.signed_in_as) guard = *next->guard;
  store_local_guard(cx.app(), std::move(guard), std::move(guard_target));
  write_model(cx.app(), ws.model.status, [&](model::LocalStatus& s) {
    if (s.usage == next) return false;
    s.usage = std::move(next);
    return true;
  });
}

void apply_memory(Workspace& ws, kc::Result<kc::metrics::Metrics> metrics, Cx& cx) {
  std::optional<model::MemoryStatus> next;
  if (metrics)
    if (auto s = model::memory_status_from_samples(*metrics); model::shows_memory(s)) next = std::move(s);
  write_model(cx.app(), ws.model.status, [&](model::LocalStatus& s) {
    if (s.memory_status == next) return false;
    s.memory_status = std::move(next);
    return true;
  });
}

}  // namespace varlith::workspace

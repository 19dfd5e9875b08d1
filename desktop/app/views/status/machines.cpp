// The machines the bar and its pop-up show, read through what the host
// offers its views.
#include <chrono>

#include "desktop/app/online/online.hpp"
#include "desktop/app/views/status/status_bar.hpp"
#include "desktop/app/workspace/api/services.hpp"

namespace varlith::status {

namespace kc = varlith::core;
namespace api = varlith::workspace::api;
namespace model = varlith::workspace::model;
using kc::state::LocalTarget;
using kc::state::RemoteTarget;

namespace {

// No entry for the machine gives an empty optional, which the badge treats as nothing to warn of.
std::optional<kc::ptys::Ptys> ptys_of(const model::MachinePtys& all, const SavedTarget& machine) {
  auto it = all.machine_ptys.find(machine);
  if (it == all.machine_ptys.end()) return std::nullopt;
  return it->second;
}

// The state text outranks the online flag, which counts only when the state is empty: "offline"
// with the flag set is not listed, an empty state with the flag set is. A tunnel that is "down"
// rules the machine out either way.
bool listed_online(const kc::machines::Machine& m) {
  bool online = m.status.state == "online" || (m.status.state.empty() && m.online);
  return online && m.status.tunnel != "down";
}

}  // namespace

StatusBarModel status_bar_model(const api::Services& services, ui::App& app, const Palette& p, bool popup_open) {
  StatusBarModel m;
  const model::Model& mod = services.model();
  const auto& machines = mod.machines.read(app);
  const auto& account = machines.account_machines;
  const auto& local = mod.status.read(app);
  const auto& ptys = mod.ptys.read(app);
  const api::Services::ThisMachine self = services.this_machine();
  const std::string& own = self.slug;
  auto colour = [&](const SavedTarget& t) { return p.machine_colors[services.machine_color_slot(t)]; };
  auto os = [&](const SavedTarget& t) { return model::machine_os_of(machines, t, own); };
  // Builds the entry of an account machine; one without a name goes by its slug.
  auto remote = [&](const kc::machines::Machine& rec, SavedTarget target) {
    MachineStatus e{.name = rec.name.empty() ? rec.slug : rec.name, .machine = target};
    e.color = colour(target);
    e.os = os(target);
    e.usage = rec.usage;
    e.ptys = ptys_of(ptys, target);
    // Figures that shows_memory turns down leave memory empty, so no chips are drawn for them.
    if (rec.metrics)
      if (auto s = model::memory_status_from_metrics(*rec.metrics, rec.level); model::shows_memory(s)) e.memory = s;
    return e;
  };
  MachineStatus here{.name = self.name, .machine = LocalTarget{}};
  here.color = colour(LocalTarget{});
  here.os = os(LocalTarget{});
  here.usage = local.usage;
  here.memory = local.memory_status;
  here.ptys = ptys_of(ptys, LocalTarget{});
  // This machine is the default, and stays when no remote session has the focus or the focused
  // slug is not in the account list.
  m.shown = here;
  if (auto f = services.focused_session(); f && std::holds_alternative<RemoteTarget>(f->first)) {
    const auto& r = std::get<RemoteTarget>(f->first);
    for (const auto& rec : account)
      if (rec.slug == r.slug) {
        m.shown = remote(rec, f->first);
        // The bar shows the name the session's target carries, not the one in the account record.
        m.shown.name = r.name;
        break;
      }
  }
  if (auto* g = app.try_global<LocalGuard>()) m.guard = g->report;
  m.status_popup_open = popup_open;
  // The list is built only for an open pop-up; the bar itself needs just the shown machine.
  if (popup_open) {
    m.entries.push_back(here);
    // This machine already stands first as here, so its own account record is passed over. With an
    // empty slug there is nothing to compare, and no record is left out on that ground.
    for (const auto& rec : account)
      if ((own.empty() || rec.slug != own) && listed_online(rec))
        m.entries.push_back(remote(rec, RemoteTarget{rec.slug, rec.name}));
  }
  m.now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return m;
}

}  // namespace varlith::status

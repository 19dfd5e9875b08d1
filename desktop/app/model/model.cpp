/*
 * Creates the set of entities that a window's views observe, and works out a machine's system from
 * the records in one of them, trying the most direct source first.
 */
#include "desktop/app/model/model.hpp"

namespace varlith::workspace::model {

// The initializers are positional, so their order must follow the members of `Model`.
Model make_model(ui::App& app) {
  return Model{app.create<Machines>(),  app.create<Sessions>(),     app.create<AgentRows>(),
               app.create<Graphs>(),    app.create<MachinePtys>(),  app.create<Avatars>(),
               app.create<Waiting>(),   app.create<DocumentsIndex>(), app.create<SavedLayouts>(),
               app.create<events::Emitter>(), app.create<LocalStatus>(),
               app.create<ProjectCard>(), app.create<Upgrades>(), app.create<Cards>()};
}

}  // namespace varlith::workspace::model

namespace varlith::workspace::model {

std::optional<varlith::core::MachineOs> machine_os_of(const Machines& m, const varlith::core::state::SavedTarget& machine,
                                                      std::string_view local_slug) {
  namespace st = varlith::core::state;
  const bool local = std::holds_alternative<st::LocalTarget>(machine);
  const std::string_view slug = local ? local_slug : std::string_view(std::get<st::RemoteTarget>(machine).slug);
  for (const auto& [target, version] : m.machines) {
    // Remote machines are compared by slug alone, so a key that holds another display name still
    // matches.
    bool same = local ? std::holds_alternative<st::LocalTarget>(target)
                      : std::holds_alternative<st::RemoteTarget>(target) && std::get<st::RemoteTarget>(target).slug == slug;
    // An `os` that is absent or that `machine_os` cannot resolve does not end the search; the
    // account's list is tried next.
    if (same && version.os)
      if (auto os = varlith::core::machine_os(*version.os)) return os;
  }
  // An empty slug identifies no machine, so it must not match an entry whose slug is empty too.
  if (!slug.empty())
    for (const auto& entry : m.account_machines)
      if (entry.slug == slug && entry.os)
        if (auto os = varlith::core::machine_os(*entry.os)) return os;
  if (local) return varlith::core::MachineOs{"linux", {}, {}, {}, false};
  return std::nullopt;
}

}  // namespace varlith::workspace::model

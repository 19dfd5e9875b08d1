#include "desktop/app/machine/machine.hpp"

namespace varlith::machine {

bool is_local(const SavedTarget& m) { return std::holds_alternative<LocalTarget>(m); }

varlith::core::Connector MachineSide::connector_for(const SavedTarget& machine) const {
  if (is_local(machine)) return varlith::core::local_connector();
  return varlith::core::target_connector(remote_targets, machine);
}

std::optional<varlith::core::ApiTarget> MachineSide::local_target() const {
  if (auto* r = ready()) return varlith::core::loopback_target(r->record);
  return std::nullopt;
}

}  // namespace varlith::machine

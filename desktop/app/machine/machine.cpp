/*
 * Chooses how a machine is reached, through the local connector or the window's cache of remote
 * targets, and finds free names for new views and desks.
 */
#include "desktop/app/machine/machine.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace varlith::machine {

bool is_local(const SavedTarget& m) { return std::holds_alternative<LocalTarget>(m); }

varlith::core::Connector MachineSide::connector_for(const SavedTarget& machine) const {
  if (is_local(machine)) return varlith::core::local_connector();
  return varlith::core::target_connector(remote_targets, machine);
}

std::optional<varlith::core::ApiTarget> MachineSide::local_target() const {
  // No target exists until the agent is ready.
  if (auto* r = ready()) return varlith::core::loopback_target(r->record);
  return std::nullopt;
}

// The base is the id's first 13 characters. One-character suffixes come first, then pairs: n = 35
// gives "z", n = 36 gives "10", and n = 1295 gives "zz".
std::string next_client_name(std::string_view client_id, const std::set<std::string>& taken) {
  std::string base(client_id.substr(0, 13));
  if (!taken.contains(base)) return base;
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (unsigned n = 0; n < 1296; n++) {
    std::string suffix = n < 36 ? std::string(1, digits[n]) : std::string{digits[n / 36], digits[n % 36]};
    if (!taken.contains(base + suffix)) return base + suffix;
  }
  return base;
}

std::string next_desk_name(const std::vector<std::string>& taken) {
  for (std::uint64_t i = 1;; i++) {
    std::string name = i == 1 ? "desk" : fmt::format("desk{}", i);
    if (std::find(taken.begin(), taken.end(), name) == taken.end()) return name;
  }
}

}  // namespace varlith::machine

#pragma once
// The name a view gives a machine it is about.

#include <string>

#include "desktop/app/workspace/api/services.hpp"

namespace varlith::workspace::api {

// The reference's name (else its slug), this machine's host name as its
// agent last answered, else "This machine".
inline std::string machine_label(const Services& services, ui::App& app, const core::state::SavedTarget& machine) {
  if (auto* r = std::get_if<core::state::RemoteTarget>(&machine)) return r->name.empty() ? r->slug : r->name;
  const auto& known = services.model().machines.read(app).machines;
  if (auto it = known.find(machine); it != known.end() && !it->second.hostname.empty()) return it->second.hostname;
  return "This machine";
}

}  // namespace varlith::workspace::api

/*
 * Looks up which kelm a machine runs and decides whether a newer release can be offered. Both
 * machine_kelm_version overloads produce the same record from different sources, and newer_release
 * compares it with a fallback that the caller passes in.
 */
#include "desktop/app/model/upgrades.hpp"

#include "desktop/core/changelog.hpp"

namespace varlith::workspace::model {

std::optional<MachineKelmVersion> machine_kelm_version(const Machines& machines,
                                                       const varlith::core::state::SavedTarget& machine) {
  auto it = machines.machines.find(machine);
  if (it == machines.machines.end()) return std::nullopt;
  MachineKelmVersion m{it->second.version, std::nullopt};
  // An empty text stays out of the record, so an absent and an empty newest release look the same
  // to callers.
  if (it->second.upgrade && !it->second.upgrade->latest.empty()) m.latest = it->second.upgrade->latest;
  return m;
}

std::optional<MachineKelmVersion> machine_kelm_version(const Upgrades& upgrades,
                                                       const varlith::core::state::SavedTarget& machine) {
  auto it = upgrades.info.find(machine);
  if (it == upgrades.info.end()) return std::nullopt;
  MachineKelmVersion m{it->second.version, std::nullopt};
  if (it->second.upgrade && !it->second.upgrade->latest.empty()) m.latest = it->second.upgrade->latest;
  return m;
}

std::optional<std::string> newest_known_release(const Upgrades& upgrades) {
  if (!upgrades.latest || upgrades.latest->empty()) return std::nullopt;
  return upgrades.latest;
}

std::optional<std::string> newer_release(const MachineKelmVersion& m, const std::optional<std::string>& fallback) {
  using varlith::core::parse_release_version;
  std::optional<std::string> candidate;
  // The fallback counts only when the machine's own release is absent or unreadable. A machine
  // running 1.3.0 that reports 1.3.0 gets no offer, even with a fallback of 1.4.0.
  if (m.latest && parse_release_version(*m.latest)) candidate = m.latest;
  else if (fallback) candidate = fallback;
  if (!candidate) return std::nullopt;
  auto offered = parse_release_version(*candidate);
  auto running = parse_release_version(m.version);
  // If either version cannot be read there is no ranking, hence no offer.
  if (!offered || !running || *offered <= *running) return std::nullopt;
  return candidate;
}

// An empty version comes out as a bare "v".
std::string version_label(std::string_view version) {
  if (!version.empty() && version.front() == 'v') return std::string(version);
  return "v" + std::string(version);
}

}  // namespace varlith::workspace::model

/*
 * Picks the release to offer a machine by parsing versions for the comparison only, and formats a
 * version for display.
 */
#include "desktop/app/workspace/api/model/upgrades.hpp"

#include "desktop/core/changelog.hpp"

namespace varlith::workspace::model {

std::optional<std::string> newer_release(const MachineKelmVersion& m, const std::optional<std::string>& fallback) {
  using varlith::core::parse_release_version;
  std::optional<std::string> candidate;
  // A latest that parses wins even when it is not newer: running 1.5.0 with latest 1.5.0 offers
  // nothing, whatever the fallback says.
  if (m.latest && parse_release_version(*m.latest)) candidate = m.latest;
  else if (fallback) candidate = fallback;
  if (!candidate) return std::nullopt;
  auto offered = parse_release_version(*candidate);
  auto running = parse_release_version(m.version);
  if (!offered || !running || *offered <= *running) return std::nullopt;
  return candidate;
}

std::string version_label(std::string_view version) {
  if (!version.empty() && version.front() == 'v') return std::string(version);
  return "v" + std::string(version);
}

}  // namespace varlith::workspace::model

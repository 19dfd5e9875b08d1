#include "desktop/app/workspace/api/seams.hpp"

#include <cstdio>

namespace varlith::workspace::api::seams {

void say(const ordered_json& j) {
  std::printf("%s\n", j.dump().c_str());
  std::fflush(stdout);
}

ordered_json machine_json(const core::state::SavedTarget& m) {
  if (std::holds_alternative<core::state::LocalTarget>(m)) return "local";
  auto& r = std::get<core::state::RemoteTarget>(m);
  return {{"slug", r.slug}, {"name", r.name}};
}

std::optional<core::state::SavedTarget> machine_arg(const std::string& text) {
  if (text == "local") return core::state::LocalTarget{};
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  return core::state::RemoteTarget{text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace varlith::workspace::api::seams

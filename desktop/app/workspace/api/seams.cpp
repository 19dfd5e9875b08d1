/*
 * Translates between text and the workspace's values for modifiers and machines, and prints JSON
 * one line at a time on standard output.
 */
#include "desktop/app/workspace/api/seams.hpp"

#include <cstdio>

#include "desktop/ui/platform/platform.hpp"

namespace varlith::workspace::api::seams {

std::uint8_t mods_arg(const std::string& s) {
  std::uint8_t m = 0;
  // Names are matched as substrings, so "ctrl+shift" sets two bits and unknown words add none.
  if (s.find("ctrl") != std::string::npos) m |= ui::mod_control;
  if (s.find("shift") != std::string::npos) m |= ui::mod_shift;
  if (s.find("alt") != std::string::npos) m |= ui::mod_alt;
  if (s.find("super") != std::string::npos) m |= ui::mod_super;
  return m;
}

void say(const ordered_json& j) {
  std::printf("%s\n", j.dump().c_str());
  // Output to a pipe is buffered, so without the flush a reader could wait for the line.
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
  // The slug must not be empty, but the name may be; only the first colon splits, so "box:a:b"
  // gives slug "box" and name "a:b".
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  return core::state::RemoteTarget{text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace varlith::workspace::api::seams

#pragma once
// A machine's operating system as its agent describes it, reduced to a logo
// key and a name to show.

#include <optional>
#include <string>
#include <vector>

#include "desktop/core/json/value.hpp"

namespace varlith::core {

struct MachineOs {
  std::string family, id;
  std::vector<std::string> id_like;
  std::string pretty;
  bool wsl = false;
};

std::optional<MachineOs> machine_os(const json::Value& v);
std::string normalize_os_id(std::string_view id);
std::optional<std::string> os_logo_for_id(std::string_view id);
std::string os_logo_key(const std::optional<MachineOs>& os);
std::string os_display_name(const std::optional<MachineOs>& os);

}  // namespace varlith::core

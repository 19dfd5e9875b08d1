#pragma once
// desk-app's operations on the settings page and what it drives: the
// pages headless with ui-probe's commands, theme import, one named change,
// pulsing dots and keeping awake.

#include <optional>
#include <string>
#include <vector>

namespace varlith {

// None when op is not one of these; else the exit code.
std::optional<int> run_settings_op(const std::string& op, const std::vector<std::string>& args);

}  // namespace varlith

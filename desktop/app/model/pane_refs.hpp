#pragma once
// Pane references across machines: a machine-qualified pane ("main-pc/%12")
// taken apart, the PaneRef record, and the process-wide table of agent
// labels that turns a reference into the text the user sees.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/state/tabs.hpp"

namespace varlith {

using varlith::core::state::LocalTarget;
using varlith::core::state::RemoteTarget;
using varlith::core::state::SavedTarget;

// One pane of one machine: the machine and the multiplexer's pane id ("%12").
struct PaneRef {
  SavedTarget machine;
  std::string pane;
  bool operator==(const PaneRef&) const = default;
};

// Slices of the text split at its first "/" when a "%" follows it; else no
// machine and the whole text.
struct MachinePane {
  std::optional<std::string_view> machine;
  std::string_view pane;
};
MachinePane split_machine_pane(std::string_view text);

// The labels of the account's machines (slug to name) and of their agents'
// panes ("{slug}/{pane}" to "{name} · {pane name}"), one table for the
// process. The publisher replaces it whole; readers copy what they need.
class AgentLabels {
 public:
  static void publish(std::map<std::string, std::string> table);
  static std::optional<std::string> lookup(std::string_view key);
  static std::map<std::string, std::string> snapshot();
};

// The registered text of the reference; else "{machine label} · {rest}".
std::string display_name_of(std::string_view key);

}  // namespace varlith

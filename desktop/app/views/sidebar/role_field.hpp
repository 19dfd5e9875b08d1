#pragma once
// The one-line field a worker's role is typed into, at most one open in
// the sidebar: Enter saves a changed text, Esc skips, and a focus lost
// later than just after it opened closes it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/app/model/agent_tree.hpp"
#include "desktop/app/views/sidebar/host.hpp"
#include "desktop/app/views/sidebar/menus.hpp"
#include "desktop/kit/text_input.hpp"

namespace varlith::sidebar {

// Runs the function with the host of one update of the workspace; nothing
// when the workspace is gone.
using HostRunner = std::function<void(ui::App&, const std::function<void(Host&)>&)>;

inline constexpr std::size_t kRoleLength = 120;
// Unicode white space trimmed at both ends, then cut after 120 scalar
// values; the cut never falls inside a UTF-8 sequence.
std::string cut_role_text(std::string_view text);

// Where a worker's role is set, and how that machine names the worker: a
// worker whose coordinator runs on another machine is set there, as
// "{slug}/{pane}" of the worker's machine.
struct RoleAddress {
  SavedTarget machine;
  std::string pane;
  bool operator==(const RoleAddress&) const = default;
};
RoleAddress role_address_of(const AgentTree& tree, const SavedTarget& machine, const AgentPane& worker);

struct RoleField {
  RoleAddress at;
  std::string name;     // the agent's display name, in the hint
  std::string opening;  // the role it opened with, trimmed
  std::chrono::steady_clock::time_point opened;
  ui::Entity<kit::TextInput> input;
  std::vector<ui::Subscription> events;
  HostRunner run_host;
};

// The field for the agent, in place of any open one, focused.
void open_role_field(Menus& m, RoleAddress at, std::string name, std::string current, HostRunner run_host,
                     ui::AppWindow* window, MenusCx& cx);
// The field for the worker that leads the window; false when the window
// has no such worker.
bool open_window_role_field(Menus& m, const AgentTree& tree, const SavedTarget& machine, const std::string& session,
                            std::int64_t index, HostRunner run_host, ui::AppWindow* window, MenusCx& cx);
// Closes the field and returns the focus; a given text is saved.
void set_agent_role(Menus& m, std::optional<std::string> role, MenusCx& cx);
// "side-role-field": the box around the field's input.
ui::Element render_role_field(const RoleField& f, ui::WeakEntity<Menus> weak, std::string id, const Palette& p,
                              ui::AppWindow& window);

}  // namespace varlith::sidebar

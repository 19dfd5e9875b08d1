#pragma once
// A pane decoration is drawn over a terminal pane's content, beside the
// item the pane shows (the agent chart in its corner): made once per
// window and drawn for each terminal pane from what that pane shows; it
// draws nothing where it has nothing to say.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app/workspace/api/item.hpp"
#include "desktop/app/model/agent_rows.hpp"

namespace varlith::workspace::api {

// An agent of a pane's session as a decoration lists it: its key, kind
// ("pane", "subagent", "teammate"…), session, window, the slug of its
// machine when it lives on another, the key of the row that leads it, and
// its texts.
struct PaneAgent {
  std::string key, kind, session;
  std::optional<std::int64_t> window;
  std::string slug, parent, label, detail;
};

// The terminal pane a decoration is drawn over.
struct PaneShown {
  std::uint32_t view = 0;  // the pane's id, in element ids
  core::state::SavedTarget machine;
  std::string session;
  bool local_shell = false;
  // The index of the session's window the pane shows; none before it was read.
  std::optional<std::int64_t> window;
  // The agent the pane itself shows: a subagent's conversation, its chat,
  // else its active pane.
  std::string own;
  // The slug the pane's machine goes by and every other machine's agents,
  // as the window knows them (what a graph of the session is built from);
  // asked for only while the decoration draws.
  std::function<std::pair<std::string, std::vector<model::MachineAgents>>()> machine_agents;
  // The person picked one of `all`: the pane, or the tab of the agent's
  // session, shows it.
  std::function<void(ui::App&, const PaneAgent& agent, const std::vector<PaneAgent>& all)> pick;
};

class PaneDecoration {
 public:
  virtual ~PaneDecoration() = default;
  virtual std::optional<ui::Element> render(ItemContext& cx, const PaneShown& pane) = 0;
};
using PaneDecorationHandle = std::shared_ptr<PaneDecoration>;

using MakePaneDecoration = std::function<PaneDecorationHandle(ui::App&, const ItemArgs&)>;
// The decorations of every window's panes, drawn in the order registered.
void register_pane_decoration(ui::App& app, MakePaneDecoration make);
std::vector<MakePaneDecoration> pane_decoration_makers(ui::App& app);

}  // namespace varlith::workspace::api

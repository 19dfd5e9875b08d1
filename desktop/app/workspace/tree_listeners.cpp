/*
 * Turns a click on a subagent's row into a jump to its session window and, if the machine's last
 * version answer allows it, a sub view there. The jump comes first because the sub view goes on
 * the view focused afterwards.
 */
#include "desktop/app/workspace/tree_listeners.hpp"

#include "desktop/app/model/agent_tree.hpp"

namespace varlith::workspace {

void subagent_row_clicked(Workspace& ws, const SavedTarget& machine, const std::string& session, std::int64_t window,
                          const std::string& lead, const std::string& id, const std::string& description, Cx& cx) {
  goto_session_window(ws, machine, session, window, cx);
  // The gate of the agent chart's rows: the machine's last version answer.
  const auto& versions = ws.model.machines.read(cx.app()).machines;
  auto version = versions.find(machine);
  if (version == versions.end() || version->second.chatSubagents == 0) return;
  AgentTree tree = agent_tree_of(ws, cx.app());
  std::string owner;
  if (auto l = window_lead_pane(tree, machine, session, window)) owner = pane_display_name(tree, PaneRef{machine, l->id});
  TabView* v = ws.group.focused_view();
  // Focus may still be on another session's view, which must not receive this subagent.
  if (!v || !(v->machine == machine) || v->session != session) return;
  v->set_sub_view(SubView{"subagent", description, owner, lead + "/" + id});
  cx.notify();
}

}  // namespace varlith::workspace

#pragma once
// What follows from the machines' agent rows as the model keeps them, for
// whichever view shows agents across machines (the graph, the sidebar):
// each other machine's agents with their display names, the process's
// label table, and the account's machines that are online.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app/model/agent_tree.hpp"
#include "desktop/app/model/agent_rows.hpp"
#include "desktop/app/model/waiting.hpp"

namespace varlith {

// The display name of each of the machine's rows, by pane id.
std::map<std::string, std::string> pane_labels_of(const AgentTree& tree, const SavedTarget& machine,
                                                  const std::vector<varlith::core::agents::AgentPane>& rows);
// The own machine's slug and the agents of every other machine, by slug;
// this machine counts as online while its agent is ready.
std::pair<std::string, std::vector<workspace::model::MachineAgents>> all_machine_agents(const AgentTree& tree,
                                                                                      bool local_ready,
                                                                                      const SavedTarget& own);
// "{slug}/{pane}" to "{machine} · {pane's name}", and each account
// machine's slug to its name, every text cleaned.
std::map<std::string, std::string> agent_label_table(const AgentTree& tree);
// Each session's agents counted by kind, larger counts first, equal counts
// by kind; the icon is the first row's.
workspace::model::AgentKindTally tally_agent_kinds(const std::vector<varlith::core::agents::AgentPane>& panes);
// One session's entry of that tally, from the session's rows alone.
std::vector<workspace::model::AgentKindCount> tally_session_agent_kinds(
    const std::vector<const varlith::core::agents::AgentPane*>& session_rows);
// The account's online machines but this one.
std::vector<RemoteTarget> online_remote_machines(const AgentTree& tree);

}  // namespace varlith

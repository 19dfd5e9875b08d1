/*
 * Derives what the views need from the agent rows and account machines held in the tree: the other
 * machines' agents with labels, a label table, the online machines and counts of agents by kind.
 * The online tests and display names feed the list of other machines, and the two tallies share
 * one counting and one ordering step. Each result is built anew from the arguments, and the tree
 * is only read.
 */
#include "desktop/app/model/machine_agents.hpp"

#include <algorithm>

#include "desktop/app/model/pane_refs.hpp"
#include "desktop/kit/text_input.hpp"

namespace varlith {

namespace {

// A non-empty state decides over the plain `online` flag, and a tunnel that is "down" overrules
// both. State "" with `online` true counts as up; state "offline" with `online` true does not.
bool account_machine_online(const varlith::core::machines::Machine& m) {
  bool up = m.status.state == "online" || (m.status.state.empty() && m.online);
  return up && m.status.tunnel != "down";
}

bool machine_online(const AgentTree& tree, bool local_ready, const SavedTarget& machine) {
  auto* remote = std::get_if<RemoteTarget>(&machine);
  if (!remote) return local_ready;
  // Matched by slug; a remote machine that the account does not list counts as offline.
  for (auto& m : tree.machines.account_machines)
    if (m.slug == remote->slug) return account_machine_online(m);
  return false;
}

}  // namespace

std::map<std::string, std::string> pane_labels_of(const AgentTree& tree, const SavedTarget& machine,
                                                  const std::vector<varlith::core::agents::AgentPane>& rows) {
  std::map<std::string, std::string> out;
  for (auto& r : rows) out[r.id] = pane_display_name(tree, PaneRef{machine, r.id});
  return out;
}

std::pair<std::string, std::vector<workspace::model::MachineAgents>> all_machine_agents(const AgentTree& tree,
                                                                                      bool local_ready,
                                                                                      const SavedTarget& own) {
  auto* own_remote = std::get_if<RemoteTarget>(&own);
  std::string own_slug = own_remote ? own_remote->slug : tree.local_slug;
  std::vector<workspace::model::MachineAgents> out;
  for (auto& [machine, rows] : tree.rows.agent_rows) {
    if (machine == own) continue;
    auto* remote = std::get_if<RemoteTarget>(&machine);
    // Seen from a remote machine, this one is among the others, but without a slug its panes could
    // not be named "{slug}/{pane}".
    if (!remote && tree.local_slug.empty()) continue;
    out.push_back({remote ? remote->slug : tree.local_slug, remote ? remote->name : tree.local_name,
                   machine_online(tree, local_ready, machine), rows, pane_labels_of(tree, machine, rows)});
  }
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.slug < b.slug; });
  return {own_slug, std::move(out)};
}

std::map<std::string, std::string> agent_label_table(const AgentTree& tree) {
  std::map<std::string, std::string> table;
  std::string here = kit::clean_input_text(tree.local_name, false);
  // Bare slugs come from the account's list alone; the rows below add the pane keys. Pane %7
  // called "seven" on Studio gives "studio/%7" the text "Studio · seven".
  for (auto& m : tree.machines.account_machines) table[m.slug] = kit::clean_input_text(m.name, false);
  for (auto& [machine, rows] : tree.rows.agent_rows) {
    auto* remote = std::get_if<RemoteTarget>(&machine);
    std::string slug = remote ? remote->slug : tree.local_slug;
    if (slug.empty()) continue;
    std::string name = remote ? kit::clean_input_text(remote->name, false) : here;
    for (auto& r : rows)
      table[slug + "/" + r.id] = name + " · " + kit::clean_input_text(pane_display_name(tree, PaneRef{machine, r.id}), false);
  }
  return table;
}

std::vector<RemoteTarget> online_remote_machines(const AgentTree& tree) {
  std::vector<RemoteTarget> out;
  // While `local_slug` is empty, no listed machine that has a slug is left out as this one.
  for (auto& m : tree.machines.account_machines)
    if (account_machine_online(m) && m.slug != tree.local_slug) out.push_back(RemoteTarget{m.slug, m.name});
  return out;
}

namespace {

void count_kind(std::vector<workspace::model::AgentKindCount>& list, const varlith::core::agents::AgentPane& p) {
  auto it = std::find_if(list.begin(), list.end(), [&](const workspace::model::AgentKindCount& c) { return c.kind == p.agent; });
  if (it != list.end()) it->count++;
  else list.push_back({p.agent, p.icon, 1});
}

// Each kind has one entry, so the second test leaves no ties and an unstable sort still gives one
// fixed order.
void order_kinds(std::vector<workspace::model::AgentKindCount>& list) {
  std::sort(list.begin(), list.end(), [](const workspace::model::AgentKindCount& a, const workspace::model::AgentKindCount& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.kind < b.kind;
  });
}

}  // namespace

workspace::model::AgentKindTally tally_agent_kinds(const std::vector<varlith::core::agents::AgentPane>& panes) {
  workspace::model::AgentKindTally out;
  for (auto& p : panes) count_kind(out[p.session], p);
  // Sorted once the last row is counted, since counts change until then. A session without rows
  // gets no entry.
  for (auto& [session, list] : out) order_kinds(list);
  return out;
}

// The rows' sessions are not checked and each pointer is dereferenced, so the caller must pass
// non-null rows of a single session.
std::vector<workspace::model::AgentKindCount> tally_session_agent_kinds(
    const std::vector<const varlith::core::agents::AgentPane*>& session_rows) {
  std::vector<workspace::model::AgentKindCount> out;
  for (const auto* p : session_rows) count_kind(out, *p);
  order_kinds(out);
  return out;
}

}  // namespace varlith

#pragma once
// The machines' re-reads as a window runs them: this machine's sessions and
// agent rows, the account's machines, the sessions shown unfolded and their
// owners' pictures, each machine's health, agents, graphs, usage and
// memory. Each answer is folded into the model and the machine side
// (desktop/app/machine/state.hpp), and the window redraws only when the
// fold changed what it draws. What the window's tabs make of an answer (a
// view whose session was set up again) is the window's own part.

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app/machine/jobs.hpp"
#include "desktop/app/machine/machine.hpp"
#include "desktop/app/machine/state.hpp"
#include "desktop/app/model/agent_tree.hpp"
#include "desktop/app/workspace/api/flow_host.hpp"
#include "desktop/core/records/agents.hpp"
#include "desktop/core/records/mux.hpp"

namespace varlith::refresh {

using machine::SavedTarget;

// What the re-reads alone ask of the window they run in (the rest is the
// window's shared host); every call is made inside the window's update.
class RefreshHost {
 public:
  virtual ~RefreshHost() = default;
  // The window's machine state, over its model and machine side.
  virtual machine::MachineState state() = 0;
  virtual const machine::MachineSide& side() const = 0;
  // The agent tree over the model and the window's views as they are now.
  virtual AgentTree agent_tree() const = 0;
  // The machine of the session the focused view shows; none for a local
  // shell or no view.
  virtual std::optional<SavedTarget> focused_machine() const = 0;
  // The machine of every graph tab, in tab order.
  virtual std::vector<SavedTarget> graph_tab_machines() const = 0;
  // The other machines the window's views show, in tab order, each once.
  virtual std::vector<SavedTarget> remote_machines_shown() const = 0;
  // The sessions the window's views show on the machine.
  virtual std::set<std::string> sessions_shown(const SavedTarget& machine) const = 0;
  // This machine's sessions as listed: its views whose sessions were set up
  // again open them again. Whether any view changed.
  virtual bool reopen_sessions(const std::vector<core::mux::SessionInfo>& sessions) = 0;
  // Who is signed in, read again: whether that changed.
  virtual bool reread_sign_in() = 0;
  virtual bool signed_in() const = 0;
  // Signed out: whether the control plane answered.
  virtual void control_plane_answered(bool up) = 0;
  // The account's machines were read, and the account's picture after.
  virtual void machines_read() = 0;
  virtual void fetch_account_picture() = 0;
  // The sidebar's notice under its machines, or none: whether one was shown.
  virtual bool replace_sidebar_notice(std::optional<std::string> text) = 0;
  // A window opened beside the first keeps no machine awake.
  virtual bool extra_window() const = 0;
};
using Host = workspace::api::FeatureHost<RefreshHost>;

// This machine: the documents index, its agent rows and its sessions.
void local_machine(Host& h);
// This machine's sessions as its kelm answered; a failed read with no
// agent.json left means the agent stopped.
void apply_local_sessions(Host& h, core::Result<std::vector<core::mux::SessionInfo>> r);
// This machine's agent rows, then what the sidebar counts of them: each
// session's agents by kind and each waiting window's question.
void apply_local_agent_rows(Host& h, core::Result<core::agents::Agents> r);
// A machine's agents: an answer equal in every field changes nothing
// (false); else the rows are kept, the labels published again, the graph
// tabs given their input and the window redrawn.
bool apply_agent_rows(Host& h, const SavedTarget& machine, std::vector<core::agents::AgentPane> rows);
// The process's pane labels, from the account's machines and every row.
void publish_agent_labels(Host& h);
// A machine's agent rows read again through its connector.
void agents(Host& h, const SavedTarget& machine);
// The windows of the sessions shown unfolded (with `include_others`, the
// account's online machines' too, and their agents).
void unfolded_windows(Host& h, bool include_others);
void apply_session_windows(Host& h, const machine::SessionKey& key,
                           core::Result<std::vector<core::mux::WindowInfo>> r);
// The pictures of the owners of the windows' repositories, each asked for
// once per window.
void fetch_avatars(Host& h, const std::vector<core::mux::WindowInfo>& windows);
// This machine's health, and that of the focused view's machine.
void machine_health(Host& h);
void apply_machine_health(Host& h, const SavedTarget& machine, core::Result<machine::MachineHealth> r);
// The account's machines read again (signed out: whether the control plane
// answers).
void machines(Host& h);
void apply_machines(Host& h, machine::MachinesAnswer a);
// The graph tallies of this machine and of every other machine a view
// shows; what machines no longer shown told is dropped.
void graphs(Host& h);
// A machine's graph tallies as its last read gave them (a 404, or any
// failure of this machine, is none; another machine that did not answer
// keeps its own), redrawn only on a change; then the graph of each session
// a view shows there is read again, and those no view shows are dropped.
void apply_graph_summaries(Host& h, const SavedTarget& machine,
                           const core::Result<core::answers::GraphSessionList>& r);
// A shown session's graph, kept when it differs; a failed read keeps the
// last one.
void apply_session_graph(Host& h, const SavedTarget& machine, const std::string& session,
                         core::Result<core::graph::Graph> r);
// This machine's usage when `due`, and on every call until a read brought
// a figure.
void usage(Host& h, bool due);
// This machine's memory.
void memory(Host& h);
void apply_signature_check(Host& h, std::optional<std::string> failure);
// Whether an agent of this machine works, for the keep-awake setting: not
// asked while the setting is off.
void keep_awake(Host& h);
// keep_awake every 15 s, in the first window only.
ui::Task keep_awake_loop(ui::Executor& exec, workspace::api::InWindow<RefreshHost> in_window);
// Once a session ended: this machine and the account's machines read again.
void after_session_end(Host& h);

}  // namespace varlith::refresh

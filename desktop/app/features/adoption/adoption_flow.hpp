#pragma once
// Adopting and releasing workers as a window runs them: an agent row dropped
// on a window row makes the pane under the drag (else the window's lead) the
// dragged agent's coordinator, with its conversation so far; a worker let
// go; a worker's role set. The checks run first and refuse with a note; each
// request is the coordinator's machine's, whose answer becomes the note and
// reads the machines' agents again. The note itself is the window's.

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/app/machine/machine.hpp"
#include "desktop/app/model/agent_tree.hpp"
#include "desktop/app/model/dragged_rows.hpp"
#include "desktop/app/workspace/api/flow_host.hpp"
#include "desktop/core/records/agents.hpp"
#include "desktop/core/records/orch.hpp"

namespace varlith::adoptions {

using machine::SavedTarget;

// What adopting and releasing alone ask of the window they run in (the
// rest is the window's shared host); every call is made inside the
// window's update.
class AdoptionHost {
 public:
  virtual ~AdoptionHost() = default;
  // The agent tree over the model and the window's views as they are now.
  virtual AgentTree agent_tree() const = 0;
  virtual const machine::MachineSide& side() const = 0;
  // The note under the agent tree, shown for its time.
  virtual void note(std::string text, bool ok) = 0;
  // The machine's agent rows read again; this machine read again.
  virtual void refresh_agents(const SavedTarget& machine) = 0;
  virtual void refresh_local_machine() = 0;
};
using Host = workspace::api::FeatureHost<AdoptionHost>;

// The agent row dropped on the window row (`index` of the session), over
// the pane when the drop named one.
void drop_row(Host& h, const SavedTarget& machine, const std::string& session, std::int64_t index,
              const DraggedAgentRow& dragged, std::optional<std::string> pane);

// What the adoption asked, for its answer's note: the names, the worker as
// the coordinator's machine names it, and both machines.
struct AdoptAsked {
  std::string worker, coordinator, child;
  SavedTarget worker_machine, coordinator_machine;
};
void apply_adopt_answer(Host& h, const AdoptAsked& asked, const core::Result<core::orch::Adopted>& r);

// Releases the worker from the coordinator the parent reference names (a
// pane id of the worker's machine, or "{slug}/{pane}"): the note
// "Letting {} go…", then the release and its outcome.
void let_worker_go(Host& h, const SavedTarget& machine, const core::agents::AgentPane& row, std::string name,
                   std::string parent);

// Saves the role of the pane as the machine names it ("Setting {}'s
// role…"); the answer becomes the note.
void set_role(Host& h, const SavedTarget& at, std::string pane, std::string name, std::string role);
void apply_role_answer(Host& h, const std::string& name, const core::Result<std::string>& r);

}  // namespace varlith::adoptions

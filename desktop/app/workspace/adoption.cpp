// The workspace's side of adopting and releasing workers: the note is the
// dock's, and the steps run with the window's part.
#include "desktop/app/workspace/adoption.hpp"

#include "desktop/app/workspace/flow_host.hpp"
#include "desktop/app/workspace/row_listeners.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

// Both members are references taken from the WindowHost, so the part must not outlive the
// workspace or the context behind them.
AdoptionPart::AdoptionPart(WindowHost& w) : ws_(w.ws), cx_(w.cx) {}

// The tree is returned by value, as it stands at this call, while side() hands out a reference to
// the workspace's own state.
AgentTree AdoptionPart::agent_tree() const { return agent_tree_of(ws_, cx_.app()); }
const MachineSide& AdoptionPart::side() const { return ws_.machine; }
void AdoptionPart::note(std::string text, bool ok) { show_adoption_note(ws_, std::move(text), ok, cx_); }
// The workspace:: qualifier is needed: inside the class the bare name finds this method, which
// hides the free function.
void AdoptionPart::refresh_agents(const SavedTarget& machine) { workspace::refresh_agents(ws_, machine, cx_); }
void AdoptionPart::refresh_local_machine() { workspace::refresh_local_machine(ws_, cx_); }

// The host is a local that ends with this call, so nothing that runs later may keep a reference to
// it; apply_adopt_answer builds its own.
void on_row_dropped(Workspace& ws, const SavedTarget& machine, const std::string& session, std::int64_t index,
                    const DraggedAgentRow& dragged, std::optional<std::string> pane, Cx& cx) {
  Hosted<adoptions::AdoptionHost> h{ws, cx};
  adoptions::drop_row(h, machine, session, index, dragged, std::move(pane));
}

void apply_adopt_answer(Workspace& ws, const AdoptAsked& asked, const kc::Result<kc::orch::Adopted>& r, Cx& cx) {
  Hosted<adoptions::AdoptionHost> h{ws, cx};
  adoptions::apply_adopt_answer(h, asked, r);
}

void let_worker_go(Workspace& ws, const SavedTarget& machine, const kc::agents::AgentPane& row, std::string name,
                   std::string parent, Cx& cx) {
  Hosted<adoptions::AdoptionHost> h{ws, cx};
  adoptions::let_worker_go(h, machine, row, std::move(name), std::move(parent));
}

// pane, name and role are all plain strings, so swapping two of them still compiles.
void set_about_job(Workspace& ws, const SavedTarget& at, std::string pane, std::string name, std::string role, Cx& cx) {
  Hosted<adoptions::AdoptionHost> h{ws, cx};
  adoptions::set_role(h, at, std::move(pane), std::move(name), std::move(role));
}

}  // namespace varlith::workspace

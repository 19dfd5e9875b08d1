// Adopting and releasing workers, and their roles: the checks, the requests
// to the coordinator's machine and the notes their answers make.
#include "desktop/app/features/adoption/adoption_flow.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "desktop/app/machine/jobs.hpp"
#include "desktop/app/machine/state.hpp"
#include "desktop/app/model/adoption.hpp"
#include "desktop/app/model/events.hpp"
#include "desktop/app/model/pane_refs.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/workspace/api/flow_step.hpp"
#include "desktop/core/api.hpp"

namespace varlith::adoptions {

namespace kc = varlith::core;
namespace events = workspace::events;

namespace {

// Starts the job with an empty second step, so whatever must follow an answer belongs in `then`.
template <class T, class F>
void run(Host& h, kc::Task<T> job, F then) {
  h.run(workspace::api::step_after<Host>(std::move(job), std::move(then)), {});
}

}  // namespace

// The order is: settle the coordinator's pane, check that it is still listed, check the pairing,
// name the worker for the other side, and only then announce and send. Each early return therefore
// leaves no request running and no AdoptionBegun event behind.
void drop_row(Host& h, const SavedTarget& machine, const std::string& session, std::int64_t index,
              const DraggedAgentRow& dragged, std::optional<std::string> pane) {
  AgentTree tree = h.own().agent_tree();
  // A drop that named no pane goes to the window's lead pane; a window without one takes no drop.
  if (!pane)
    if (auto lead = window_lead_pane(tree, machine, session, index)) pane = lead->id;
  if (!pane) return;
  PaneRef coordinator{machine, *pane};
  // A coordinator whose row went since the drag began takes no worker.
  const auto& rows = tree.rows.agent_rows;
  // The rows are looked up by machine and then by pane id, so a machine with no rows at all counts
  // as gone too.
  auto listed = rows.find(machine);
  if (listed == rows.end() ||
      std::none_of(listed->second.begin(), listed->second.end(), [&](const AgentPane& r) { return r.id == *pane; }))
    return;
  std::string boss = clean_label(pane_display_name(tree, coordinator));
  std::string who = clean_label(dragged.label.empty() ? pane_display_name(tree, PaneRef{dragged.machine, dragged.pane})
                                                      : dragged.label);
  std::uint8_t code = row_adopt_check(tree, dragged, coordinator);
  // Dropping a worker on the coordinator it already has changes nothing, so it ends without a
  // note, unlike the other refusals.
  if (code == std::uint8_t(AdoptionRefusal::OwnWorker)) return;
  if (code != kAdoptAccepted) {
    h.own().note(adoption_refusal_text(AdoptionRefusal(code), who, boss), false);
    return;
  }
  // The slug comes from the machine reference, never from a row's text.
  auto child = worker_reference(tree, dragged.machine, dragged.pane, machine);
  // The worker must be named in a way the coordinator's machine understands; without such a
  // reference no request can be made.
  if (!child) {
    h.own().note(fmt::format("{} was not adopted: this machine is not on the account (kelm login).", who), false);
    return;
  }
  // True when worker and coordinator sit on different machines; the job is told so along with the
  // reference.
  bool cross = !(dragged.machine == machine);
  emit_event(h.model(), h.app(), events::AdoptionBegun{});
  h.own().note(fmt::format("Making {} a worker of {}…", who, boss), true);
  // The answer comes after this call has returned, so the names, the reference and both machines
  // are copied for it. The tree and the dragged row are not kept.
  AdoptAsked asked{who, boss, *child, dragged.machine, machine};
  run(h, machine::adopt_worker_job(h.connector_for(machine), *pane, *child, cross, machine_display_name(tree, machine)),
      [asked](Host& h, kc::Result<kc::orch::Adopted> r) { apply_adopt_answer(h, asked, r); });
}

// Takes in either outcome: a note in both cases, the role question only after a success on a
// machine that takes roles, then fresh agent rows.
void apply_adopt_answer(Host& h, const AdoptAsked& asked, const kc::Result<kc::orch::Adopted>& r) {
  if (!r) {
    h.own().note(fmt::format("{} was not adopted: {}", asked.worker, r.error().chain()), false);
  } else {
    std::string text = fmt::format("{} is now a worker of {}, with its conversation so far.", asked.worker,
                                   asked.coordinator);
    if (kc::is_told_at_turn_end(*r, asked.child)) text += " It is working, so it is told once its turn ends.";
    h.own().note(std::move(text), true);
    // The role is kept by the coordinator's run, so it is set there.
    if (machine::machine_takes_roles(h.own().side(), h.model().machines.read(h.app()), asked.coordinator_machine))
      emit_event(h.model(), h.app(), events::AskWorkerRole{asked.coordinator_machine, asked.child, asked.worker});
  }
  // The rows are read again after a failure as well. When both panes share a machine, one read
  // covers them.
  h.own().refresh_agents(asked.worker_machine);
  if (!(asked.coordinator_machine == asked.worker_machine)) h.own().refresh_agents(asked.coordinator_machine);
}

// Works out which machine holds the coordinator, names the worker from there, and sends the
// release to that machine rather than the worker's own.
void let_worker_go(Host& h, const SavedTarget& machine, const kc::agents::AgentPane& row, std::string name,
                   std::string parent) {
  std::string who = clean_label(name);
  // The release is made on the coordinator's machine, which names the
  // worker from its own side.
  AgentTree tree = h.own().agent_tree();
  // Starts from the worker's own machine: a parent "%3" has no slug and stays here, while "box/%3"
  // moves to the machine the tree knows as "box". A slug the tree does not know also leaves it
  // here.
  SavedTarget at = machine;
  if (auto slug = split_machine_pane(parent).machine)
    if (auto there = machine_ref_for_slug(tree, *slug)) at = *there;
  // A bare pane id would name another pane over there.
  auto pane = worker_reference(tree, machine, row.id, at);
  if (!pane) {
    h.own().note(fmt::format("{} was not let go: this machine is not on the account (kelm login).", who), false);
    return;
  }
  h.own().note(fmt::format("Letting {} go…", who), true);
  // Both machines are captured by value, since the answer arrives after the references passed in
  // may be gone.
  run(h, machine::release_worker_job(h.connector_for(at), *pane),
      [who, machine, at](Host& h, kc::Result<kc::orch::Adopted> r) {
        h.own().note(r ? fmt::format("{} is no one's worker now.", who)
                       : fmt::format("{} was not let go: {}", who, r.error().chain()),
                     r.has_value());
        h.own().refresh_agents(machine);
        // The worker's rows and the coordinator's both show the tie, so the second machine is read
        // too, unless it is the same one.
        if (!(at == machine)) h.own().refresh_agents(at);
      });
}

// The name serves only the notes; the pane is what the request goes by.
void set_role(Host& h, const SavedTarget& at, std::string pane, std::string name, std::string role) {
  h.own().note(fmt::format("Setting {}'s role…", clean_label(name)), true);
  run(h, machine::about_job(h.connector_for(at), std::move(pane), std::move(role)),
      [name](Host& h, kc::Result<std::string> r) { apply_role_answer(h, name, r); });
}

// A successful answer carries the role as saved, and an empty one means the role was cleared, not
// that the call failed.
void apply_role_answer(Host& h, const std::string& name, const kc::Result<std::string>& r) {
  std::string who = clean_label(name);
  if (r) h.own().note(r->empty() ? fmt::format("{} has no role now", who) : fmt::format("{}: {}", who, *r), true);
  else h.own().note(fmt::format("{}'s role was not set: {}", who, r.error().chain()), false);
  h.own().refresh_local_machine();
}

}  // namespace varlith::adoptions

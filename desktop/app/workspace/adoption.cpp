#include "desktop/app/workspace/adoption.hpp"

#include <fmt/format.h>

#include "desktop/app/model/adoption.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/row_listeners.hpp"
#include "desktop/core/api.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

void on_row_dropped(Workspace& ws, const SavedTarget& machine, const std::string& session, std::int64_t index,
                    const DraggedAgentRow& dragged, std::optional<std::string> pane, Cx& cx) {
  AgentTree tree = agent_tree_of(ws, cx.app());
  if (!pane)
    if (auto lead = window_lead_pane(tree, machine, session, index)) pane = lead->id;
  if (!pane) return;
  PaneRef coordinator{machine, *pane};
  // A coordinator whose row went since the drag began takes no worker.
  const auto& rows = tree.rows.agent_rows;
  auto listed = rows.find(machine);
  if (listed == rows.end() ||
      std::none_of(listed->second.begin(), listed->second.end(), [&](const AgentPane& r) { return r.id == *pane; }))
    return;
  std::string boss = clean_label(pane_display_name(tree, coordinator));
  std::string who = clean_label(dragged.label.empty() ? pane_display_name(tree, PaneRef{dragged.machine, dragged.pane})
                                                      : dragged.label);
  std::uint8_t code = row_adopt_check(tree, dragged, coordinator);
  if (code == std::uint8_t(AdoptionRefusal::OwnWorker)) return;
  if (code != kAdoptAccepted) {
    show_adoption_note(ws, adoption_refusal_text(AdoptionRefusal(code), who, boss), false, cx);
    return;
  }
  // The slug comes from the machine reference, never from a row's text.
  auto child = worker_reference(tree, dragged.machine, dragged.pane, machine);
  if (!child) {
    show_adoption_note(ws, fmt::format("{} was not adopted: this machine is not on the account (kelm login).", who),
                       false, cx);
    return;
  }
  bool cross = !(dragged.machine == machine);
  emit_event(ws.model, cx.app(), events::AdoptionBegun{});
  show_adoption_note(ws, fmt::format("Making {} a worker of {}…", who, boss), true, cx);
  AdoptAsked asked{who, boss, *child, dragged.machine, machine};
  run_job(ws, cx,
          adopt_worker_job(ws.machine.connector_for(machine), *pane, *child, cross, machine_display_name(tree, machine)),
          [asked](Workspace& w, kc::Result<kc::orch::Adopted> r, Cx& c) { apply_adopt_answer(w, asked, r, c); });
}

void apply_adopt_answer(Workspace& ws, const AdoptAsked& asked, const kc::Result<kc::orch::Adopted>& r, Cx& cx) {
  if (!r) {
    show_adoption_note(ws, fmt::format("{} was not adopted: {}", asked.worker, r.error().chain()), false, cx);
  } else {
    std::string text = fmt::format("{} is now a worker of {}, with its conversation so far.", asked.worker,
                                   asked.coordinator);
    if (kc::is_told_at_turn_end(*r, asked.child)) text += " It is working, so it is told once its turn ends.";
    show_adoption_note(ws, std::move(text), true, cx);
    // The role is kept by the coordinator's run, so it is set there.
    if (machine_takes_roles(ws.machine, ws.model.machines.read(cx.app()), asked.coordinator_machine))
      emit_event(ws.model, cx.app(), events::AskWorkerRole{asked.coordinator_machine, asked.child, asked.worker});
  }
  refresh_agents(ws, asked.worker_machine, cx);
  if (!(asked.coordinator_machine == asked.worker_machine)) refresh_agents(ws, asked.coordinator_machine, cx);
}

}  // namespace varlith::workspace

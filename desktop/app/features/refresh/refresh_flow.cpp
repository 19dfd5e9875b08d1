// The machines' re-reads and the folds of their answers.
#include "desktop/app/features/refresh/refresh_flow.hpp"

#include "desktop/app/model/events.hpp"
#include "desktop/app/model/machine_agents.hpp"
#include "desktop/app/model/pane_refs.hpp"
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/workspace/api/flow_step.hpp"
#include "desktop/core/online/auth.hpp"
#include "desktop/core/online/control.hpp"

namespace varlith::refresh {

namespace kc = varlith::core;
namespace events = workspace::events;
using machine::LocalTarget;
using machine::MachineState;
using machine::is_local;

namespace {

// Starts the job and hands its result to `then` with a Host of that later step. Continuations
// therefore use the Host they are given and capture machines, sessions and keys by value, since
// the caller's references may be gone by then.
template <class T, class F>
void run(Host& h, kc::Task<T> job, F then) {
  h.run(workspace::api::step_after<Host>(std::move(job), std::move(then)), {});
}

}  // namespace

void local_machine(Host& h) {
  // Needs no kelm, so it comes before the target check and still happens when this machine has no
  // target.
  if (h.own().state().refresh_vault_index(machine_vault_dir() / ".kelm" / "index.json")) h.notify();
  auto target = h.own().side().local_target();
  if (!target) return;
  // The agent and session reads are separate jobs: each answer is folded on its own, in whatever
  // order they arrive, and one failing does not hold back the other.
  run(h, machine::local_agents_job(*target),
      [](Host& h, kc::Result<kc::agents::Agents> r) { apply_local_agent_rows(h, std::move(r)); });
  run(h, machine::local_sessions_job(*target),
      [](Host& h, kc::Result<std::vector<kc::mux::SessionInfo>> r) { apply_local_sessions(h, std::move(r)); });
}

void apply_local_sessions(Host& h, kc::Result<std::vector<kc::mux::SessionInfo>> r) {
  // Read on every pass: the same list again redraws nothing.
  MachineState state = h.own().state();
  bool changed = false;
  if (r) {
    // Must come before the list is moved into the state below. Either step alone is enough for a
    // redraw.
    changed = h.own().reopen_sessions(*r);
    if (state.take_local_sessions(std::move(*r))) changed = true;
  } else {
    changed = state.take_local_sessions_failure();
  }
  if (changed) h.notify();
}

void apply_local_agent_rows(Host& h, kc::Result<kc::agents::Agents> r) {
  // A failed read leaves the last rows and tally standing.
  if (!r) return;
  // The tally reads the panes before the next call moves them away. Its result is kept apart
  // because the rows may be unchanged while the tally is not, and apply_agent_rows would then not
  // redraw.
  const bool tally_changed = h.own().state().take_local_tally(r->panes);
  apply_agent_rows(h, LocalTarget{}, std::move(r->panes));
  if (tally_changed) h.notify();
}

bool apply_agent_rows(Host& h, const SavedTarget& machine, std::vector<kc::agents::AgentPane> rows) {
  if (!h.own().state().take_agent_rows(machine, std::move(rows))) return false;
  // Built after the new rows were taken, so the labels and the graph input below both include
  // them.
  AgentTree tree = h.own().agent_tree();
  AgentLabels::publish(agent_label_table(tree));
  const bool ready = h.own().side().ready() != nullptr;
  // Every graph tab's machine gets its input again, not just the machine whose rows changed.
  for (auto& graph_machine : h.own().graph_tab_machines()) {
    auto [own_slug, agents] = all_machine_agents(tree, ready, graph_machine);
    emit_event(h.model(), h.app(), events::GraphInput{graph_machine, std::move(own_slug), std::move(agents)});
  }
  h.notify();
  return true;
}

void publish_agent_labels(Host& h) {
  // Built whole before the swap, so readers never wait on it.
  AgentLabels::publish(agent_label_table(h.own().agent_tree()));
}

void agents(Host& h, const SavedTarget& machine) {
  run(h, machine::refresh_agents_job(h.connector_for(machine)), [machine](Host& h, kc::Result<kc::agents::Agents> r) {
    if (r) apply_agent_rows(h, machine, std::move(r->panes));
  });
}

void unfolded_windows(Host& h, bool include_others) {
  for (auto& key : h.own().state().unfolded_sessions(include_others))
    run(h, machine::windows_job(h.connector_for(key.first), key.second, ""),
        [key](Host& h, kc::Result<std::vector<kc::mux::WindowInfo>> r) { apply_session_windows(h, key, std::move(r)); });
  if (!include_others) return;
  for (auto& m : online_remote_machines(h.own().agent_tree())) agents(h, m);
}

void apply_session_windows(Host& h, const machine::SessionKey& key, kc::Result<std::vector<kc::mux::WindowInfo>> r) {
  // A failed read or an unchanged list stops here, so pictures are asked for only after a change.
  // The list is passed without a move because fetch_avatars still reads it.
  if (!r || !h.own().state().take_session_windows(key, *r)) return;
  fetch_avatars(h, *r);
  h.notify();
}

void fetch_avatars(Host& h, const std::vector<kc::mux::WindowInfo>& windows) {
  for (auto& key : h.own().state().avatars_to_ask(windows))
    run(h, machine::avatar_job(key), [key](Host& h, kc::Result<std::string> r) {
      if (h.own().state().take_avatar(key, std::move(r))) h.notify();
    });
}

void machine_health(Host& h) {
  std::vector<SavedTarget> wanted{LocalTarget{}};
  // A focused local view adds nothing, as this machine is already listed. The list thus holds one
  // machine, or two when the focus is on another one.
  if (auto f = h.own().focused_machine(); f && !is_local(*f)) wanted.push_back(*f);
  MachineState state = h.own().state();
  state.keep_ptys_of(wanted);
  for (auto& m : wanted) {
    // Skips this machine alone while its side is not ready; the focused remote machine is still
    // asked.
    if (is_local(m) && !h.own().side().ready()) continue;
    run(h, machine::machine_health_job(h.connector_for(m), state.cached_version(m), true),
        [m](Host& h, kc::Result<machine::MachineHealth> r) { apply_machine_health(h, m, std::move(r)); });
  }
}

void apply_machine_health(Host& h, const SavedTarget& machine, kc::Result<machine::MachineHealth> r) {
  if (h.own().state().take_health(machine, std::move(r))) h.notify();
}

void machines(Host& h) {
  // Comes first because signed_in() below has to reflect the sign-in just read.
  bool changed = h.own().reread_sign_in();
  if (!h.own().signed_in()) {
    if (h.own().state().take_signed_out()) changed = true;
    // The call stands left of the || so that it runs even when `changed` is already true. The
    // other way round, short-circuiting would leave an old notice up.
    changed = h.own().replace_sidebar_notice(std::nullopt) || changed;
    if (changed) h.notify();
    // Without a configured control plane there is nothing to be offline from.
    if (!kc::control_base()) return;
    run(h, kc::control_plane_reachable(), [](Host& h, bool up) { h.own().control_plane_answered(up); });
    return;
  }
  run(h, machine::machines_job(), [](Host& h, machine::MachinesAnswer a) { apply_machines(h, std::move(a)); });
}

void apply_machines(Host& h, machine::MachinesAnswer a) {
  // Unreachable, the offline state says it all; reachable, the list's
  // failure is the notice.
  std::optional<std::string> notice;
  // In every other case the notice stays empty, and replacing it below clears the one from an
  // earlier failure.
  if (!a.machines && !a.unreachable) notice = a.machines.error().text;
  // Noted before the answer is moved into the state, because the labels may be published only
  // after the new machines are in.
  const bool listed = a.machines.has_value();
  MachineState state = h.own().state();
  state.take_machines(std::move(a));
  h.own().replace_sidebar_notice(std::move(notice));
  if (listed) publish_agent_labels(h);
  h.own().machines_read();
  state.sync_colors();
  h.own().fetch_account_picture();
  h.notify();
}

void graphs(Host& h) {
  std::vector<SavedTarget> shown;
  if (h.own().side().local_target()) shown.push_back(LocalTarget{});
  for (auto& m : h.own().remote_machines_shown()) shown.push_back(m);
  // Dropping the machines no longer shown gets its own redraw, since the reads started below may
  // bring no change.
  if (h.own().state().forget_graphs_except(shown)) h.notify();
  for (auto& m : shown)
    run(h, machine::graph_sessions_job(h.connector_for(m)),
        [m](Host& h, kc::Result<kc::answers::GraphSessionList> r) { apply_graph_summaries(h, m, r); });
}

void apply_graph_summaries(Host& h, const SavedTarget& machine, const kc::Result<kc::answers::GraphSessionList>& r) {
  // This one set serves both the fold, which is told which sessions are shown, and the reads
  // below.
  std::set<std::string> shown = h.own().sessions_shown(machine);
  auto taken = h.own().state().take_graph_summaries(machine, r, shown);
  // An ignored answer also starts no session reads. An accepted one starts them even when the
  // tallies are unchanged, since a session's graph can differ on its own.
  if (taken.ignored) return;
  if (taken.changed) h.notify();
  for (auto& session : shown)
    run(h, machine::session_graph_job(h.connector_for(machine), session),
        [machine, session](Host& h, kc::Result<kc::graph::Graph> g) {
          apply_session_graph(h, machine, session, std::move(g));
        });
}

void apply_session_graph(Host& h, const SavedTarget& machine, const std::string& session,
                         kc::Result<kc::graph::Graph> r) {
  if (h.own().state().take_session_graph(machine, session, std::move(r))) h.notify();
}

void usage(Host& h, bool due) {
  // Until a read brings a figure (the agent may still be starting, or not
  // have read its accounts yet) every pass asks again, so the first figures
  // come seconds after they exist.
  auto local = h.own().side().local_target();
  // With `due` false and figures already held, nothing is asked; with `due` false and none held,
  // the read goes ahead. No local target means no read in either case.
  if (!local || !(due || !h.own().state().usage_has_figures())) return;
  std::optional<kc::ApiTarget> guard;
  // The guard stays empty when the agent reports usageGuard as 0; take_usage is given it along
  // with the answer.
  if (h.own().side().ready()->version.usageGuard != 0) guard = *local;
  run(h, machine::usage_job(*local), [guard](Host& h, kc::Result<kc::usage::Usage> r) {
    h.own().state().take_usage(std::move(r), guard, h.own().signed_in());
  });
}

void memory(Host& h) {
  if (auto local = h.own().side().local_target())
    run(h, machine::metrics_job(*local),
        [](Host& h, kc::Result<kc::metrics::Metrics> r) { h.own().state().take_memory(std::move(r)); });
}

void apply_signature_check(Host& h, std::optional<std::string> failure) {
  if (h.own().state().take_signature_check(std::move(failure))) h.notify();
}

void keep_awake(Host& h) {
  auto target = h.own().side().local_target();
  // Emits false at once instead of just returning, so an earlier true does not outlast the setting
  // or the local target.
  if (!target || !settings(h.app()).keepAwake) {
    emit_event(h.model(), h.app(), events::KeepAwake{false});
    return;
  }
  run(h, machine::local_agents_job(*target), [](Host& h, kc::Result<kc::agents::Agents> r) {
    // A failed read leaves this false, so it counts as no agent working.
    bool working = false;
    if (r)
      for (auto& p : r->panes) working = working || p.state == "working";
    // The setting is read again because it may have been switched off while the job ran.
    emit_event(h.model(), h.app(), events::KeepAwake{working && settings(h.app()).keepAwake});
  });
}

ui::Task keep_awake_loop(ui::Executor& exec, workspace::api::InWindow<RefreshHost> in_window) {
  for (;;) {
    // Sleeping first puts the first check 15 seconds after the start.
    co_await exec.sleep(std::chrono::seconds(15));
    // The loop ends once in_window returns false. In an extra window it goes on running but asks
    // nothing.
    if (!in_window([](Host& h) {
          if (!h.own().extra_window()) keep_awake(h);
        }))
      co_return;
  }
}

// Both calls start their reads and return without waiting, so the ended session leaves the lists
// only when the answers are folded.
void after_session_end(Host& h) {
  local_machine(h);
  machines(h);
}

}  // namespace varlith::refresh

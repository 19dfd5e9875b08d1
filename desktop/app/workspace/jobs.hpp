#pragma once
// The job bridge of the window: a job runs on kelm-net and its one result
// comes back into the workspace through a continuation, run inside one
// update on the UI thread. A result whose workspace is gone, or a job that
// was dropped before it sent, is dropped without a trace. And the jobs the
// window starts, each owning copies of what it reads.

#include <atomic>
#include <memory>
#include <utility>

#include "desktop/app/workspace/workspace.hpp"
#include "desktop/core/net.hpp"

namespace varlith::workspace {

namespace internal {
std::atomic<std::size_t>& jobs_counter();
}
// Jobs started by run_job whose continuation has not yet run or been dropped.
inline std::size_t jobs_in_flight() { return internal::jobs_counter().load(); }

// As run_job; `dropped` runs in its place when the job ended without a value.
// Offline the job is never started: it ends at once without a value.
template <class T, class F, class D>
void run_job_or_dropped(Workspace& ws, Cx& cx, varlith::core::Task<T> job, F continuation, D dropped) {
  internal::jobs_counter()++;
  auto cont = std::make_shared<std::pair<F, D>>(std::move(continuation), std::move(dropped));
  ui::Poster poster = ws.exec ? ws.exec->poster() : ui::Poster();
  ui::WeakEntity<Workspace> weak = cx.weak_entity();
  ui::App* app = &cx.app();
  if (ws.run_offline) {
    struct Done {
      ~Done() { internal::jobs_counter()--; }
    };
    poster.post([weak, app, cont, done = std::make_shared<Done>()] {
      weak.update(*app, [&](Workspace& w, Cx& c) { cont->second(w, c); });
    });
    return;
  }
  auto rx = varlith::core::spawn_job(std::move(job));
  // Woken on kelm-net (or at once when the job already ended); the poster
  // carries the result over to the UI thread.
  rx.on_ready([rx, poster, weak, app, cont]() mutable {
    // Counted until the continuation has run or its closure was dropped
    // unrun (the executor went first).
    struct Done {
      ~Done() { internal::jobs_counter()--; }
    };
    auto done = std::make_shared<Done>();
    poster.post([rx, weak, app, cont, done]() mutable {
      auto value = rx.try_take();
      weak.update(*app, [&](Workspace& w, Cx& c) {
        if (value) cont->first(w, std::move(*value), c);
        else cont->second(w, c);
      });
    });
  });
}

template <class T, class F>
void run_job(Workspace& ws, Cx& cx, varlith::core::Task<T> job, F continuation) {
  run_job_or_dropped(ws, cx, std::move(job), std::move(continuation), [](Workspace&, Cx&) {});
}

// A feature flow's job: its step (or `dropped`) runs with a fresh host over
// the workspace, a Steps made of the workspace and the context, in the
// update that takes the answer.
template <class Steps, class Step>
void run_flow_step(Workspace& ws, Cx& cx, varlith::core::Task<Step> job, Step dropped) {
  run_job_or_dropped(
      ws, cx, std::move(job),
      [](Workspace& w, Step step, Cx& c) {
        Steps h{w, c};
        step(h);
      },
      [dropped = std::move(dropped)](Workspace& w, Cx& c) {
        Steps h{w, c};
        dropped(h);
      });
}

// A feature flow's step on the workspace's loop after the delay; a
// workspace without loops never runs it.
template <class Steps, class Step>
ui::Timer flow_step_after(Workspace& ws, Cx& cx, ui::Millis delay, Step step) {
  if (!ws.exec) return {};
  return ws.exec->after(delay, [weak = cx.weak_entity(), app = &cx.app(), step = std::move(step)] {
    weak.update(*app, [&](Workspace& w, Cx& c) {
      Steps h{w, c};
      step(h);
    });
  });
}

// Detached work on kelm-net with nothing waiting for it; none offline.
template <class T>
void spawn_detached(const Workspace& ws, varlith::core::Task<T> job) {
  if (!ws.run_offline) (void)varlith::core::spawn_job(std::move(job));
}

// ---- jobs

using varlith::core::Connector;
using varlith::core::Result;

varlith::core::Task<Result<void>> mux_action_job(Connector c, std::string session, std::string action, std::string client,
                                             std::optional<varlith::core::json::Value> arg);
varlith::core::Task<Result<void>> new_session_job(Connector c, std::string name);
varlith::core::Task<Result<void>> kill_session_job(Connector c, std::string name);
varlith::core::Task<Result<std::vector<varlith::core::mux::WindowInfo>>> windows_job(Connector c, std::string session,
                                                                            std::string client);
// DELETE /api/windows?session=&window=, the window as text.
varlith::core::Task<Result<void>> close_window_job(Connector c, std::string session, std::string window);
varlith::core::Task<Result<varlith::core::mux::ClosePreview>> close_preview_job(Connector c, std::string session,
                                                                        std::optional<std::string> window);
varlith::core::Task<Result<varlith::core::graph::Graph>> session_graph_job(Connector c, std::string session);
varlith::core::Task<Result<varlith::core::answers::GraphSessionList>> graph_sessions_job(Connector c);
varlith::core::Task<Result<varlith::core::agents::Agents>> local_agents_job(varlith::core::ApiTarget t);
varlith::core::Task<Result<varlith::core::agents::Agents>> agents_job(Connector c);
varlith::core::Task<Result<std::vector<varlith::core::mux::SessionInfo>>> local_sessions_job(varlith::core::ApiTarget t);
varlith::core::Task<Result<varlith::core::metrics::Metrics>> metrics_job(varlith::core::ApiTarget t);
varlith::core::Task<Result<varlith::core::usage::Usage>> usage_job(varlith::core::ApiTarget t);

// A repository owner's picture (lower-case key): the cached file when it
// is under a week old, else downloaded from the code host and cached.
varlith::core::Task<Result<std::string>> avatar_job(std::string key);

// GET /api/tunnel of this machine's agent, its target made inside the job.
varlith::core::Task<Result<varlith::core::answers::Tunnel>> tunnel_job(varlith::core::AgentRecord rec);

struct MachineHealth {
  varlith::core::version::Version version;
  std::optional<varlith::core::ptys::Health> health;
};
varlith::core::Task<Result<MachineHealth>> machine_health_job(Connector c, std::optional<varlith::core::version::Version> v,
                                                          bool health);

// The machine's health when its agent counts ptys; none when it does not.
varlith::core::Task<Result<std::optional<varlith::core::ptys::Health>>> pty_health_job(Connector c);

// The active window's panes with their rectangles, in the agent's order;
// none when the agent keeps no pane history or no window is active, and
// empty while a pane is zoomed.
struct PaneGeometry {
  varlith::core::version::Version version;
  std::optional<std::vector<varlith::core::mux::PaneRow>> layout;
  bool zoomed = false;
};
varlith::core::Task<Result<PaneGeometry>> pane_geometry_job(Connector c, std::string session, std::string client,
                                                        std::optional<varlith::core::version::Version> v);


// The account's machines from the control plane; a failure says whether
// the control plane answered at all.
struct MachinesAnswer {
  Result<std::vector<varlith::core::machines::Machine>> machines;
  bool unreachable = false;
};
varlith::core::Task<MachinesAnswer> machines_job();

// The account's picture (desktop/app/features/account).
using accounts::account_picture_job;
using accounts::kAccountPictureLimit;

// POST /api/orch/release on the coordinator's machine, the worker named as
// that machine knows it.
varlith::core::Task<Result<varlith::core::orch::Adopted>> release_worker_job(Connector c, std::string pane);
// POST /api/orch/adopt on the coordinator's machine; across machines its
// version is read first and an agent without remote workers is not asked.
varlith::core::Task<Result<varlith::core::orch::Adopted>> adopt_worker_job(Connector c, std::string parent,
                                                                          std::string child, bool cross,
                                                                          std::string coordinator_machine);
// GET /api/agents of the machine, after a worker or role changed.
varlith::core::Task<Result<varlith::core::agents::Agents>> refresh_agents_job(Connector c);

struct SessionState {
  varlith::core::version::Version version;
  std::optional<std::vector<varlith::core::mux::WindowInfo>> windows;
  std::vector<varlith::core::agents::AgentPane> agents;
  std::optional<std::string> active_pane;
};
varlith::core::Task<Result<SessionState>> session_state_job(Connector c, std::string session, std::string client,
                                                        std::optional<varlith::core::version::Version> v, bool ui_mode);

// The previous pane of the active window: none sent with fewer than two.
varlith::core::Task<Result<void>> previous_pane_job(Connector c, std::string session, std::string client,
                                                std::int64_t window);

// Up to 10 attempts, 300 ms apart after a 409; other failures logged at
// debug level.
varlith::core::Task<void> ui_mode_job(Connector c, std::string session, std::string client, bool ui);

// Each machine's sessions and the snapshot that waits there, asked at
// once, each within 8 s; a machine that does not answer in time is left out.
struct SweepMachine {
  SavedTarget machine;
  Connector connector;
};
struct SweepAnswer {
  st::LiveSessions sessions;
  // In the machines' order.
  std::vector<MachinePending> pending;
};
varlith::core::Task<SweepAnswer> restore_sweep_job(std::vector<SweepMachine> machines,
                                               std::chrono::milliseconds limit = std::chrono::seconds(8));
// The sweep's answer taken in: the saved tabs pruned and restored (unless a
// tab was opened meanwhile), the start-up session opened when none is,
// the tabs saved, and the machines' snapshots queued for the restore card.
void finish_tab_restore(Workspace& ws, SavedTabs saved, std::string session, SweepAnswer answer, Cx& cx);

// ---- the continuations that fold the refreshes in

void apply_view_windows(Workspace& ws, std::size_t tab, std::uint32_t view,
                        Result<std::vector<varlith::core::mux::WindowInfo>> r, Cx& cx);
void apply_session_windows(Workspace& ws, const std::pair<SavedTarget, std::string>& key,
                           Result<std::vector<varlith::core::mux::WindowInfo>> r, Cx& cx);
void apply_session_state(Workspace& ws, const SavedTarget& machine, std::size_t tab, std::uint32_t view,
                         std::optional<SessionState> r, Cx& cx);
void apply_machine_health(Workspace& ws, const SavedTarget& machine, Result<MachineHealth> r, Cx& cx);
void store_machine_ptys(Workspace& ws, const SavedTarget& machine, std::optional<varlith::core::ptys::Ptys> ptys, Cx& cx);
void apply_machines(Workspace& ws, MachinesAnswer a, Cx& cx);

// This machine's tmux: `tmux -S <socket> ARGS…`.
varlith::core::Task<Result<void>> local_tmux_job(LocalReady agent, std::vector<std::string> args);

}  // namespace varlith::workspace

#pragma once
// The jobs a window starts on its machines: each runs on kelm-net, owns
// copies of what it reads and answers once.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app/machine/machine.hpp"
#include "desktop/core/api.hpp"
#include "desktop/core/net.hpp"
#include "desktop/core/restore.hpp"
#include "desktop/core/records/agents.hpp"
#include "desktop/core/records/graph.hpp"
#include "desktop/core/records/machines.hpp"
#include "desktop/core/records/mux.hpp"
#include "desktop/core/records/ptys.hpp"

namespace varlith::machine {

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


// POST /api/orch/release on the coordinator's machine, the worker named as
// that machine knows it.
varlith::core::Task<Result<varlith::core::orch::Adopted>> release_worker_job(Connector c, std::string pane);
// POST /api/orch/adopt on the coordinator's machine; across machines its
// version is read first and an agent without remote workers is not asked.
varlith::core::Task<Result<varlith::core::orch::Adopted>> adopt_worker_job(Connector c, std::string parent,
                                                                          std::string child, bool cross,
                                                                          std::string coordinator_machine);
// A worker's role on its machine, in one JSON body, never a shell or
// multiplexer argument.
varlith::core::Task<Result<std::string>> about_job(Connector c, std::string pane, std::string about);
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
  std::vector<std::pair<SavedTarget, std::optional<varlith::core::PendingInfo>>> pending;
};
varlith::core::Task<SweepAnswer> restore_sweep_job(std::vector<SweepMachine> machines,
                                               std::chrono::milliseconds limit = std::chrono::seconds(8));
// This machine's tmux: `tmux -S <socket> ARGS…`.
varlith::core::Task<Result<void>> local_tmux_job(LocalReady agent, std::vector<std::string> args);

}  // namespace varlith::machine

#pragma once
// The machines' re-reads' answers handed to a workspace as its jobs hand
// them over, for the tests, the benchmarks and desk-workspace's feeds: each
// folds in through the window's re-reads (desktop/app/features/refresh).

#include <string>
#include <utility>
#include <vector>

#include "desktop/app/workspace/flow_host.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/refresh.hpp"

namespace varlith::workspace {

namespace internal {
template <class F>
auto with_refresh(Workspace& ws, Cx& cx, F f) {
  Hosted<refresh::RefreshHost> h{ws, cx};
  return f(h);
}
}  // namespace internal

// This machine's sessions as its kelm answered.
inline void apply_local_sessions(Workspace& ws, varlith::core::Result<std::vector<varlith::core::mux::SessionInfo>> r,
                                 Cx& cx) {
  internal::with_refresh(ws, cx, [&](auto& h) { refresh::apply_local_sessions(h, std::move(r)); });
}
// This machine's agent rows.
inline void apply_local_agent_rows(Workspace& ws, varlith::core::Result<varlith::core::agents::Agents> r, Cx& cx) {
  internal::with_refresh(ws, cx, [&](auto& h) { refresh::apply_local_agent_rows(h, std::move(r)); });
}
// A machine's agents as its kelm answered: whether anything changed.
inline bool apply_agent_rows(Workspace& ws, const SavedTarget& machine,
                             std::vector<varlith::core::agents::AgentPane> rows, Cx& cx) {
  return internal::with_refresh(ws, cx, [&](auto& h) { return refresh::apply_agent_rows(h, machine, std::move(rows)); });
}
inline void apply_session_windows(Workspace& ws, const std::pair<SavedTarget, std::string>& key,
                                  Result<std::vector<varlith::core::mux::WindowInfo>> r, Cx& cx) {
  internal::with_refresh(ws, cx, [&](auto& h) { refresh::apply_session_windows(h, key, std::move(r)); });
}
inline void apply_machine_health(Workspace& ws, const SavedTarget& machine, Result<MachineHealth> r, Cx& cx) {
  internal::with_refresh(ws, cx, [&](auto& h) { refresh::apply_machine_health(h, machine, std::move(r)); });
}
inline void apply_machines(Workspace& ws, MachinesAnswer a, Cx& cx) {
  internal::with_refresh(ws, cx, [&](auto& h) { refresh::apply_machines(h, std::move(a)); });
}
// A machine's graph tallies, and a shown session's graph.
inline void apply_graph_summaries(Workspace& ws, const SavedTarget& machine,
                                  const varlith::core::Result<varlith::core::answers::GraphSessionList>& r, Cx& cx) {
  internal::with_refresh(ws, cx, [&](auto& h) { refresh::apply_graph_summaries(h, machine, r); });
}
inline void apply_session_graph(Workspace& ws, const SavedTarget& machine, const std::string& session,
                                varlith::core::Result<varlith::core::graph::Graph> r, Cx& cx) {
  internal::with_refresh(ws, cx, [&](auto& h) { refresh::apply_session_graph(h, machine, session, std::move(r)); });
}

}  // namespace varlith::workspace

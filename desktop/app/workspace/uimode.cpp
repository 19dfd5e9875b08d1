// The UI mode of the sessions a window shows: tmux's status line off and
// its mouse on for the desktop's own view of each session (or both back to
// what the session inherits, in Classic mode), and the pane rows that UI
// mode draws. Both operations only start jobs.
#include <fmt/format.h>

#include "desktop/app/shell/log.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/pane_rows.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/machine/localjobs.hpp"
#include "desktop/core/tmux.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;
using namespace std::chrono_literals;

namespace {

kc::Task<bool> remote_mode(kc::Connector c, std::string session, std::string client, bool ui) {
  co_await ui_mode_job(std::move(c), std::move(session), std::move(client), ui);
  co_return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> local_mode_pairs(PaneGroup& group) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& tab : group.tabs)
    if (auto* t = tab.term())
      for (auto& v : t->views)
        if (is_local(v.machine) && !v.local_shell) pairs.emplace_back(v.session, v.client);
  TabView* f = group.focused_view();
  if (f && !f->local_shell) {
    std::string client = f->client;
    std::stable_partition(pairs.begin(), pairs.end(), [&](auto& p) { return p.second == client; });
  }
  return pairs;
}

void apply_ui_mode(Workspace& ws, Cx& cx) {
  (void)cx;
  for (auto& tab : ws.group.tabs)
    if (auto* t = tab.term())
      for (auto& v : t->views)
        if (!is_local(v.machine)) spawn_detached(ws, remote_mode(ws.machine.connector_for(v.machine), v.session, v.client, ws.ui_mode));
  const LocalReady* here = ws.machine.ready();
  if (!here || here->version.mux != "tmux") return;
  LocalReady agent = *here;
  // All pairs at once, started in the list's order: the focused view's first.
  for (auto& [session, client] : local_mode_pairs(ws.group))
    spawn_detached(ws, apply_attach_options(agent, session, client, !ws.ui_mode));
}

void apply_ui_mode_to_views(Workspace& ws, Cx& cx) {
  auto* t = ws.group.active_term();
  if (!t) return;
  auto* ready = std::get_if<LocalReady>(&ws.machine.local_agent);
  std::uint64_t generation = frame_of(ws).mode_generation;
  for (auto& v : t->views) {
    if (v.local_shell) continue;
    bool local = is_local(v.machine);
    if (!ws.ui_mode || (local && !ready)) {
      if (v.view) {
        v.view->set_session_panes({});
        v.view->divider_drag = false;
        v.view->set_ui_mode(false);
      }
      v.zoomed = false;
      cx.notify();
      continue;
    }
    std::uint32_t id = v.id;
    if (!local) {
      run_job(ws, cx,
              pane_geometry_job(ws.machine.connector_for(v.machine), v.session, v.client,
                                machine_state(ws, cx.app()).cached_version(v.machine)),
              [id, generation, machine = v.machine](Workspace& w, kc::Result<PaneGeometry> r, Cx& c) {
                // A later toggle decides; this answer is of the mode before it.
                if (frame_of(w).mode_generation != generation || !w.ui_mode) return;
                kc::Result<RemotePaneRows> rows =
                    r ? kc::Result<RemotePaneRows>(RemotePaneRows{
                            std::move(r->version), PaneRowsAnswer{std::move(r->layout).value_or(std::vector<kc::mux::PaneRow>{}),
                                                                  r->zoomed}})
                      : kc::Result<RemotePaneRows>(kc::fail(r.error()));
                apply_remote_pane_rows(w, machine, id, std::move(rows), c);
              });
      continue;
    }
    auto target = local_client_target(v.session, v.client);
    if (!target) continue;
    bool allowed = ready->version.uiMode != 0;
    run_job(ws, cx, local_ui_mode_job(ready->record, *target, v.session + "__" + v.client),
            [id, allowed, generation](Workspace& w, kc::Result<PanesAnswer> r, Cx& c) {
              // A later toggle decides; this answer is of the mode before it.
              if (frame_of(w).mode_generation != generation || !w.ui_mode) return;
              kc::Result<PaneRowsAnswer> a = r ? kc::Result<PaneRowsAnswer>(PaneRowsAnswer{std::move(r->rows), r->zoomed})
                                               : kc::Result<PaneRowsAnswer>(kc::fail(r.error()));
              apply_local_pane_rows(w, id, allowed, std::move(a), c);
            });
  }
}

}  // namespace varlith::workspace

// The 3 s pass of an active window, and the 1 s redraw while a subagent
// runs.
#include <algorithm>

#include "desktop/app/workspace/flow_host.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/refresh.hpp"
#include "desktop/app/workspace/upgrade.hpp"
#include "desktop/core/changelog.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

void workspace_tick(Workspace& ws, std::uint32_t n, Cx& cx) {
  bool even = n % 2 == 0;
  Hosted<refresh::RefreshHost> h{ws, cx};
  if (n % 10 == 5 && ws.group.active) sync_tab_terminals(ws.group, *ws.group.active, false, cx);
  refresh::local_machine(h);
  emit_event(ws.model, cx.app(), events::RefreshCiBoard{});
  refresh::unfolded_windows(h, even);
  poll_layouts(ws, cx);
  if (even) refresh::graphs(h);
  // Usage is read once a minute, and on every pass until a read brings a
  // figure.
  refresh::usage(h, n % 20 == 1);
  if (n % 10 == 1) {
    refresh::memory(h);
    refresh::machine_health(h);
  }
  if (n % 20 == 2) {
    emit_event(ws.model, cx.app(), events::CheckMachineVersions{});
    Hosted<upgrades::UpgradeHost> u{ws, cx};
    ws.upgrade.check_machine_versions(u);
  }
  // The versions are read afresh now and then; nothing is redrawn for it.
  if (n % 20 == 0) machine_state(ws, cx.app()).forget_versions();
  if (ws.ui_mode) refresh_active_tab_panes(ws, cx);
  else refresh_session_state(ws, cx);
  if (n % 10 == 0 || (even && ws.model.machines.read(cx.app()).offline)) refresh::machines(h);
}

void redraw_tick(Workspace& ws, Cx& cx) {
  if (machine_state(ws, cx.app()).subagent_running()) cx.notify();
}

}  // namespace varlith::workspace

#pragma once
// What the workspace tells the views it hosts: each event is emitted on the
// model's emitter (Model::events) and delivered after the update that caused
// it, so a view subscribes (ui::Context::subscribe) without naming the
// workspace. An event nobody subscribes to yet is dropped.

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/app/model/agent_rows.hpp"
#include "desktop/core/error.hpp"
#include "desktop/core/records/metrics.hpp"
#include "desktop/core/records/mux.hpp"
#include "desktop/core/records/signin.hpp"
#include "desktop/core/records/small.hpp"

namespace varlith::workspace::events {

// The entity the events come from; it holds nothing.
struct Emitter {};

// Time to read each machine's kelm version again for its update row.
struct CheckMachineVersions {};
// Time to put each shown session's UI mode on it again and read its panes.
struct ApplyUiMode {};
// Time to read this machine's window layouts again (and put back those
// tmux lost).
struct PollLayouts {};
// Time to read the CI board again.
struct RefreshCiBoard {};
// The running version is newer than the one last seen (`previous`, empty
// on a first start); `rc` when release candidates are wanted.
struct WhatsNew {
  std::string previous, running;
  bool rc = false;
};
// Time to check for a newer desktop (the loop's schedule, or asked).
struct CheckAppUpdate {};
// Whether an agent works so that the machine should stay awake.
struct KeepAwake {
  bool wanted = false;
};
// The composer asked for the view (its id).
struct OpenCompose {
  std::uint32_t view = 0;
};
// A window list that changed: the owners of its repositories may have
// pictures to fetch.
struct WindowsChanged {
  std::vector<varlith::core::mux::WindowInfo> windows;
};
// This machine's tunnel, read for its join QR card.
struct JoinQrRead {
  varlith::core::Result<varlith::core::answers::Tunnel> tunnel;
};
// A device sign-in begun: its code, for the card that follows it.
struct SignInStarted {
  varlith::core::Result<varlith::core::signin::DeviceStart> start;
};

// An agent's row was dropped to adopt it: a field open to name another's
// role closes.
struct AdoptionBegun {};
// A worker adopted on the coordinator's machine that takes roles: the field
// to name its role opens, for the pane `pane` (the machine's own name of
// it) called `worker`.
struct AskWorkerRole {
  varlith::core::state::SavedTarget machine;
  std::string pane, worker;
};
// A machine menu's update was taken up: the menu closes.
struct MachineMenuDone {};

// A graph tab's input after some machine's agents changed: the agents of
// every machine but the tab's own (`own_slug`), by slug. The graph view
// keeps it and lays out again only when it differs from what it holds.
struct GraphInput {
  varlith::core::state::SavedTarget machine;
  std::string own_slug;
  std::vector<model::MachineAgents> agents;
};

}  // namespace varlith::workspace::events

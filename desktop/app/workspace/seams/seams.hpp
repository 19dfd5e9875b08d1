// desk-workspace's own commands over the whole workspace: the clock and
// calls, the window, the pointer and keys, the reads and the workspace's
// features (sidebar, update, upgrade, tabs, portal), a file
// each. A view's commands are a test-only library of its own package
// (desktop/app/main/seams.hpp lists them).
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app/workspace/api/seams.hpp"
#include "desktop/app/workspace/workspace.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/json/record.hpp"
#include "desktop/ui/platform/headless.hpp"
#include "desktop/ui/test/commands.hpp"

namespace varlith::workspace::seams {

using nlohmann::ordered_json;

using api::seams::CallSeam;
// Fields the workspace's own seams add to the `state` read.
using WorkspaceStateSeam = std::function<void(const Workspace&, ordered_json& state)>;

// What the views' seams get, and what the workspace's own seams read of
// the workspace itself.
struct Seams : api::seams::Host {
  using Host::Host;

  std::vector<WorkspaceStateSeam> workspace_state;
  // Redraws of the workspace since the first read that asked for them.
  int redraws = 0;
  // Ends the driver's loop after this command.
  std::function<void()> quit = [] {};

  std::optional<WorkspaceEntity> workspace() const;
  void with_workspace(const std::function<void(Workspace&, Cx&)>& fn);
  void count_redraws();

 private:
  ui::Subscription redraw_sub_;
  bool counting_ = false;
};

using api::seams::machine_arg;
using api::seams::machine_json;
using api::seams::say;
// Idle, and no job of the window's in flight; at most 15 s.
void settle(ui::Executor& exec);

template <class T>
varlith::core::Result<T> file_record(const std::string& path) {
  auto text = varlith::core::read_file(path);
  if (!text) return varlith::core::fail("cannot read " + path);
  auto r = varlith::core::json::parse<T>(*text);
  if (!r) return varlith::core::fail(r.error().text());
  return std::move(*r);
}

// The window's own commands, registered by the driver.
void add_timing_seams(Seams& s);
void add_window_seams(Seams& s);
void add_pointer_seams(Seams& s);
void add_read_seams(Seams& s);
void add_sidebar_seams(Seams& s);
void add_update_seams(Seams& s);
void add_upgrade_seams(Seams& s);
void add_tabs_seams(Seams& s);
void add_portal_seams(Seams& s);

}  // namespace varlith::workspace::seams

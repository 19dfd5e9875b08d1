#pragma once
// What desk-workspace hands the test seams of a view: the headless app, its
// command table, the places a view's seams hook into (the `call` functions
// and the `state` read), and what the window shows, read without the
// workspace. Each view's seams are a test-only library of its package,
// registered from one list beside the views' own (desktop/app/main/seams.hpp).

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app/workspace/api/flow_host.hpp"
#include "desktop/app/workspace/api/item.hpp"
#include "desktop/app/model/model.hpp"
#include "desktop/app/workspace/api/panel.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/app/workspace/api/status_item.hpp"
#include "desktop/app/workspace/api/strip.hpp"
#include "desktop/app/workspace/api/terminal.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/json/record.hpp"
#include "desktop/core/state/tabs.hpp"
#include "desktop/ui/exec/executor.hpp"
#include "desktop/ui/platform/headless.hpp"
#include "desktop/ui/test/commands.hpp"

namespace varlith::workspace::api::seams {

using nlohmann::ordered_json;

// One `call FUNCTION ARGS…` handler, given the words and the whole line (for
// a JSON argument that keeps its spaces): nothing when the function is not
// its own, else the command's error ("" when it went well).
using CallSeam =
    std::function<std::optional<std::string>(const std::vector<std::string>&, const ui::test::CommandLine&)>;
// Fields a view adds to the `state` read.
using StateSeam = std::function<void(ordered_json& state)>;
// An agent's row the driver drags over the window (`drag-move`, `drag-drop`):
// a view's rows see each move, and the first to take the drop answers true
// (the panes then see none of it).
using RowDragSeam = std::function<bool(const DraggedAgentRow& row, ui::Point at, bool drop)>;

struct Host {
  Host(ui::HeadlessPlatform& p, ui::Executor& e, ui::App& a, ui::test::CommandTable& t)
      : platform(p), exec(e), app(a), table(t) {}

  ui::HeadlessPlatform& platform;
  ui::Executor& exec;
  ui::App& app;
  ui::test::CommandTable& table;
  std::vector<CallSeam> calls;
  std::vector<StateSeam> state;
  std::vector<RowDragSeam> row_drags;

  // What the driver answers of its first window's workspace: whether
  // there is one, the item the active tab shows (none for a terminal tab),
  std::function<bool()> has_workspace = [] { return false; };
  std::function<ItemHandle()> active_item = [] { return ItemHandle(); };
  // every side tab's item, the active tab's first,
  std::function<std::vector<ItemHandle>()> items = [] { return std::vector<ItemHandle>(); };
  // the window's strips, top to bottom,
  std::function<std::vector<StripHandle>()> strips = [] { return std::vector<StripHandle>(); };
  // the status bar's pieces, in order,
  std::function<std::vector<StatusItemHandle>()> status_items = [] { return std::vector<StatusItemHandle>(); };
  // its model entities (none without a workspace),
  std::function<const model::Model*()> model = [] { return static_cast<const model::Model*>(nullptr); };
  // the dock's panels, both sides, and the services it gives its views
  // (none without a workspace),
  std::function<std::vector<PanelHandle>()> panels = [] { return std::vector<PanelHandle>(); };
  std::function<Services*()> services = [] { return static_cast<Services*>(nullptr); };
  // the composer open over it (its ui::Entity<compose::ComposeView>, empty
  // while none is),
  std::function<std::any()> composer = [] { return std::any(); };
  // every terminal of the tabs, by view id, and the active tab's focused view,
  std::function<std::vector<std::pair<std::uint32_t, TerminalHandle>>()> terminals = [] {
    return std::vector<std::pair<std::uint32_t, TerminalHandle>>();
  };
  std::function<std::optional<std::uint32_t>()> focused_terminal = [] { return std::optional<std::uint32_t>(); };
  // the host the window gives its features' flows: `fn` gets it inside one
  // update of the window; false without a workspace (with_flow below),
  std::function<bool(const std::function<void(FlowHost&)>&)> reach_flow =
      [](const std::function<void(FlowHost&)>&) { return false; };
  // and the loop run until idle with no job of the window's in flight.
  std::function<void()> settle = [] {};
  // Run after every command the driver answers.
  std::vector<std::function<void()>> after_command;

  void add(std::string name, std::string usage, std::size_t min, std::size_t max,
           std::function<std::string(const ui::test::CommandLine&)> run,
           std::function<bool(const ui::test::CommandLine&)> accepts = {}) {
    table.add({std::move(name), std::move(usage), min, max, std::move(run), std::move(accepts)});
  }
  // One feature's host; false as well when the window hosts no such feature.
  template <class Part>
  bool with_flow(const std::function<void(FeatureHost<Part>&)>& fn) {
    bool hosted = false;
    reach_flow([&](FlowHost& w) {
      if (!w.part<Part>()) return;
      hosted = true;
      FeatureHost<Part> h{w};
      fn(h);
    });
    return hosted;
  }
  ui::AppWindow* first_window() const {
    auto windows = app.windows();
    return windows.empty() ? nullptr : windows[0];
  }
};

// "ctrl", "shift-ctrl", "none"… as modifier bits.
std::uint8_t mods_arg(const std::string& s);
// One JSON line on standard output, flushed.
void say(const ordered_json& j);
ordered_json machine_json(const core::state::SavedTarget& m);
// "local", or "SLUG:NAME".
std::optional<core::state::SavedTarget> machine_arg(const std::string& text);

// The record a test wrote to the file.
template <class T>
varlith::core::Result<T> file_record(const std::string& path) {
  auto text = varlith::core::read_file(path);
  if (!text) return varlith::core::fail("cannot read " + path);
  auto r = varlith::core::json::parse<T>(*text);
  if (!r) return varlith::core::fail(r.error().text());
  return std::move(*r);
}

}  // namespace varlith::workspace::api::seams

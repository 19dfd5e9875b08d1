// What desk-workspace hands the test seams of each view: the headless app,
// its command table and the places a view's seams hook into (the `call`
// functions and the `state` read). A view's seams live in a file of their
// own here, so the driver itself keeps only the window, the pointer and the
// workspace's own reads.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app/workspace/workspace.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/json/record.hpp"
#include "desktop/ui/platform/headless.hpp"
#include "desktop/ui/test/commands.hpp"

namespace varlith::workspace::seams {

using nlohmann::ordered_json;

// One `call FUNCTION ARGS…` handler, given the words and the whole line (for
// a JSON argument that keeps its spaces): nothing when the function is not
// its own, else the command's error ("" when it went well).
using CallSeam =
    std::function<std::optional<std::string>(const std::vector<std::string>&, const ui::test::CommandLine&)>;
// Fields a view adds to the `state` read.
using StateSeam = std::function<void(const Workspace&, ordered_json& state)>;

struct Seams {
  Seams(ui::HeadlessPlatform& p, ui::Executor& e, ui::App& a, ui::test::CommandTable& t)
      : platform(p), exec(e), app(a), table(t) {}

  ui::HeadlessPlatform& platform;
  ui::Executor& exec;
  ui::App& app;
  ui::test::CommandTable& table;
  std::vector<CallSeam> calls;
  std::vector<StateSeam> state;
  // Redraws of the workspace since the first read that asked for them.
  int redraws = 0;

  void add(std::string name, std::string usage, std::size_t min, std::size_t max,
           std::function<std::string(const ui::test::CommandLine&)> run,
           std::function<bool(const ui::test::CommandLine&)> accepts = {}) {
    table.add({std::move(name), std::move(usage), min, max, std::move(run), std::move(accepts)});
  }
  ui::AppWindow* first_window() const;
  std::optional<WorkspaceEntity> workspace() const;
  void with_workspace(const std::function<void(Workspace&, Cx&)>& fn);
  void count_redraws();

 private:
  ui::Subscription redraw_sub_;
  bool counting_ = false;
};

void say(const ordered_json& j);
// Idle, and no job of the window's in flight; at most 15 s.
void settle(ui::Executor& exec);
ordered_json machine_json(const SavedTarget& m);
// "local", or "SLUG:NAME".
std::optional<SavedTarget> machine_arg(const std::string& text);

template <class T>
varlith::core::Result<T> file_record(const std::string& path) {
  auto text = varlith::core::read_file(path);
  if (!text) return varlith::core::fail("cannot read " + path);
  auto r = varlith::core::json::parse<T>(*text);
  if (!r) return varlith::core::fail(r.error().text());
  return std::move(*r);
}

// Each view's seams, registered by the driver.
void add_compose_seams(Seams& s);
void add_sidebar_seams(Seams& s);
void add_ci_seams(Seams& s);
void add_card_seams(Seams& s);
void add_update_seams(Seams& s);
void add_upgrade_seams(Seams& s);
void add_tabs_seams(Seams& s);
void add_portal_seams(Seams& s);
void add_graph_seams(Seams& s);

}  // namespace varlith::workspace::seams

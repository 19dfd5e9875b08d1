#pragma once
// The workspace window the benchmarks draw: one workspace on the headless
// platform with the terminal view and the headers' window strip registered,
// in a 1280×800 window drawn by render_workspace, as the program opens its
// first.

#include <functional>
#include <optional>

#include "desktop/app/views/terminal/pane_terminal.hpp"
#include "desktop/app/views/window_strip/window_strip.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace varlith::workspace {

struct BenchWorkspace {
  ui::test::TestApp t;
  std::optional<WorkspaceEntity> e;
  ui::AppWindow* w = nullptr;

  // `prepare` sets what the benchmark needs on the record before the window
  // opens; the window is the workspace's own once this returns.
  void open(const std::function<void(Workspace&)>& prepare) {
    varlith::terminal::register_terminal(t.app);
    varlith::window_strip::register_window_strip(t.app);
    Workspace ws;
    ws.model = model::make_model(t.app);
    ws.machine.client_id = "dbench000001";
    ws.exec = &t.exec;
    prepare(ws);
    e = t.app.create<Workspace>(std::move(ws));
    w = &t.open([this](ui::AppWindow& win) { return render_workspace(const_cast<Workspace&>(e->read(t.app)), e->downgrade(), win); },
                {1280, 800});
  }
};

}  // namespace varlith::workspace

#pragma once
// The test kit's part for the workspace's own tests (it links the
// workspace; the views' tests never include it): a workspace with no agent
// on the headless platform, one 1000×600 window drawn by render_workspace,
// changed in place by the tests.

#include <gtest/gtest.h>

#include <optional>

#include "desktop/app/testkit/home.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace desk_test {

// Settings and state the tests write go to a private home, set once a program.
inline const bool kBareHome = (program_home(), true);

struct BareWorkspace : ::testing::Test {
  ui::test::TestApp t;
  ui::AppWindow* w = nullptr;
  std::optional<varlith::workspace::WorkspaceEntity> e;

  // What a fixture sets on the workspace before its window opens.
  virtual void prepare(varlith::workspace::Workspace&) {}

  void SetUp() override {
    varlith::workspace::Workspace ws;
    ws.client_id = "dtest0000001";
    ws.exec = &t.exec;
    ws.sidebar_open = false;
    prepare(ws);
    e = t.app.create<varlith::workspace::Workspace>(std::move(ws));
    w = &t.open(
        [this](ui::AppWindow& win) {
          return varlith::workspace::render_workspace(const_cast<varlith::workspace::Workspace&>(e->read(t.app)),
                                                      e->downgrade(), win);
        },
        {1000, 600});
    w->now = [this] { return t.clock.now(); };
    with([&](varlith::workspace::Workspace& ws, varlith::workspace::Cx&) { ws.window = w; });
  }
  template <class F>
  void with(F&& f) {
    e->update(t.app, [&](varlith::workspace::Workspace& ws, varlith::workspace::Cx& cx) {
      f(ws, cx);
      cx.notify();
    });
    t.run_until_idle();
  }
};

}  // namespace desk_test

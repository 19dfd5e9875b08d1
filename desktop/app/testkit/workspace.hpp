#pragma once
// The test kit's part for the workspace's own tests (it links the
// workspace; the views' tests never include it): a workspace with no agent
// on the headless platform, one 1000×600 window drawn by render_workspace,
// changed in place by the tests.

#include <gtest/gtest.h>

#include <optional>

#include "desktop/app/testkit/home.hpp"
#include "desktop/app/views/terminal/pane_terminal.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace desk_test {

// Settings and state the tests write go to a private home, set once a program.
inline const bool kBareHome = (program_home(), true);

// Each event of type E the model's emitter sends, handed to fn while the
// subscription lives, as a view would take it.
template <class E, class F>
ui::Subscription on_event(ui::App& app, const varlith::workspace::model::Model& m, F fn) {
  return app.subscribe_raw(m.events.id(), typeid(E), [fn = std::move(fn)](const void* e, ui::App&) {
    fn(*static_cast<const E*>(e));
  });
}

struct BareWorkspace : ::testing::Test {
  ui::test::TestApp t;
  ui::AppWindow* w = nullptr;
  std::optional<varlith::workspace::WorkspaceEntity> e;

  // What a fixture sets on the workspace before its window opens.
  virtual void prepare(varlith::workspace::Workspace&) {}

  void SetUp() override {
    varlith::terminal::register_terminal(t.app);
    varlith::workspace::Workspace ws;
    ws.model = varlith::workspace::model::make_model(t.app);
    ws.machine.client_id = "dtest0000001";
    ws.exec = &t.exec;
    ws.dock.open = false;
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
  // A model record changed in place, as a job's answer would have.
  template <class T>
  T& poke(const ui::Entity<T>& e) {
    return const_cast<T&>(e.read(t.app));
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

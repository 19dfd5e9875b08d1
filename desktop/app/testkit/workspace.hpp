#pragma once
// The test kit's part for the workspace's own tests (it links the
// workspace; the views' tests never include it): a workspace with no agent
// on the headless platform with the terminal view and the headers' window
// strip registered, one 1000×600 window drawn by render_workspace,
// changed in place by the tests.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/testkit/feeds.hpp"
#include "desktop/app/testkit/home.hpp"
#include "desktop/app/views/terminal/pane_terminal.hpp"
#include "desktop/app/views/window_strip/window_strip.hpp"
#include "desktop/app/workspace/adoption.hpp"
#include "desktop/app/workspace/flow_host.hpp"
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
    varlith::window_strip::register_window_strip(t.app);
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

// A bare workspace whose tests open terminal tabs of their own and read the
// texts the frame drew.
struct FrameWorkspace : BareWorkspace {
  // A terminal tab of views on the sessions (one view fills it; more are
  // left for the test to lay out).
  void add_term(varlith::workspace::Workspace& ws, varlith::workspace::Cx& cx, std::vector<std::string> sessions,
                varlith::workspace::SavedTarget m = varlith::workspace::LocalTarget{}) {
    using namespace varlith::workspace;
    TermContent c;
    for (auto& s : sessions) c.views.push_back(new_terminal_view(ws, m, s, cx));
    c.focused = c.views.empty() ? 0 : c.views.back().id;
    c.layout = c.views.size() == 1 ? SplitNode::of(c.views[0].id) : SplitNode{};
    ws.group.tabs.push_back(Tab{term_tab_id(ws.group.next_tab_id++), std::move(c)});
  }
  // The first text drawn under the path (by its prefix): the text's own
  // path, or its nearest ancestor's with an id.
  std::optional<std::string> text_under(const std::string& path) {
    const auto& nodes = w->nodes();
    for (std::size_t i = 0; i < nodes.size(); i++) {
      const ui::Element& el = *nodes[i].element;
      if (el.kind != ui::ElementKind::text) continue;
      std::string p(nodes[i].path);
      for (int q = nodes[i].parent; p.empty() && q >= 0; q = nodes[std::size_t(q)].parent) p = nodes[std::size_t(q)].path;
      if (p.starts_with(path)) return el.text;
    }
    return std::nullopt;
  }
};

// The pane area of a bare workspace whose tabs count as restored: terminal
// tabs laid out as a test gives them.
struct PaneWorkspace : BareWorkspace {
  void prepare(varlith::workspace::Workspace& ws) override { ws.tabs_restored = true; }
  // A terminal tab of views on the sessions, laid out as given (the leaves
  // name the views by their place, 0 first).
  void add_term(std::vector<std::string> sessions,
                std::function<varlith::workspace::SplitNode(const std::vector<std::uint32_t>&)> layout) {
    with([&](varlith::workspace::Workspace& ws, varlith::workspace::Cx& cx) {
      using namespace varlith::workspace;
      TermContent c;
      std::vector<std::uint32_t> ids;
      for (auto& s : sessions) {
        c.views.push_back(new_terminal_view(ws, LocalTarget{}, s, cx));
        ids.push_back(c.views.back().id);
      }
      c.focused = ids[0];
      c.layout = layout(ids);
      ws.group.tabs.push_back(Tab{term_tab_id(ws.group.next_tab_id++), std::move(c)});
      ws.group.active = ws.group.tabs.size() - 1;
    });
  }
  static varlith::workspace::SplitNode split(bool row, std::vector<float> ratios,
                                            std::vector<varlith::workspace::SplitNode> kids) {
    return varlith::workspace::SplitNode{std::nullopt, row, std::move(ratios), std::move(kids)};
  }
  const varlith::workspace::Workspace& ws() { return e->read(t.app); }
  bool drawn(const std::string& id) { return bool(w->bounds_of(id)); }
};

}  // namespace desk_test

// The steps the tests take where the program's own come from a card's key
// or a job's answer.
namespace varlith::workspace {

// The rename card's text given, then its save.
inline void save_rename_card(Workspace& ws, std::string typed, Cx& cx) {
  Hosted<renames::RenameHost> h{ws, cx};
  frame_of(ws).rename.save(h, std::move(typed));
}

// A role's answer as the adoption flow takes it.
inline void apply_about_answer(Workspace& ws, const std::string& name, const varlith::core::Result<std::string>& r,
                               Cx& cx) {
  Hosted<adoptions::AdoptionHost> h{ws, cx};
  adoptions::apply_role_answer(h, name, r);
}

}  // namespace varlith::workspace

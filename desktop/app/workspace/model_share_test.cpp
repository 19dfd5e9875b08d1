// The model as a view sees it: an entity of its own observes one of the
// model's entities and reads it again when told, while the workspace's job
// asks a real kelm (a private home and tmux socket) and its continuation
// writes the answer.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <thread>

#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/testkit/share.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith::workspace;
namespace kc = varlith::core;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ModelShare : public desk_test::DeskShare {
 protected:
  std::string previous_home;

  void SetUp() override {
    if (const char* h = std::getenv("VARLITH_HOME")) previous_home = h;
    start_share("bars");
    ::setenv("VARLITH_HOME", home.c_str(), 1);
  }
  void TearDown() override {
    stop_share();
    ::setenv("VARLITH_HOME", previous_home.c_str(), 1);
  }
  // A window of the share running the fake agent as claude.
  void claude_window(const std::string& name) {
    fs::create_directories(dir / "bin");
    fs::create_symlink(KELM_FAKEAGENT_BIN, dir / "bin" / "claude");
    fs::path cue = dir / (name + ".cue");
    std::ofstream(cue).flush();
    ASSERT_TRUE(tmux_cmd({"new-window", "-d", "-t", "=bars:", "-n", name, (dir / "bin" / "claude").string(), "--box",
                          "claude", "--cue", cue.string()})
                    .ok());
  }
};

// What a view keeps of the rows it was told of.
struct RowsView {
  int told = 0;
  std::vector<kc::agents::AgentPane> rows;
  ui::Subscription observing;
};

TEST_F(ModelShare, AViewIsToldOfTheAgentRowsTheLocalMachinesAnswerBrings) {
  claude_window("helper");
  auto rec = kc::load_agent_record();
  ASSERT_TRUE(rec);
  ui::test::TestApp t;
  Workspace init;
  init.model = model::make_model(t.app);
  init.machine.client_id = "dbars0000001";
  init.exec = &t.exec;
  init.machine.local_agent = LocalReady{*rec, kc::version::Version{}};
  WorkspaceEntity e = t.app.create<Workspace>(std::move(init));

  // The view holds the model, never the workspace.
  const model::Model m = e.read(t.app).model;
  auto view = t.app.create<RowsView>();
  view.update(t.app, [&](RowsView& v, ui::Context<RowsView>& cx) {
    v.observing = cx.observe(m.agent_rows, [rows = m.agent_rows](RowsView& self, ui::Context<RowsView>& c) {
      self.told++;
      auto& all = rows.read(c.app()).agent_rows;
      auto it = all.find(LocalTarget{});
      self.rows = it == all.end() ? std::vector<kc::agents::AgentPane>{} : it->second;
    });
  });
  auto refresh = [&] {
    e.update(t.app, [](Workspace& ws, Cx& cx) { refresh_local_machine(ws, cx); });
    while (jobs_in_flight() > 0)
      if (t.exec.run_until_idle() == 0) std::this_thread::sleep_for(1ms);
    t.exec.run_until_idle();
  };
  auto claude_seen = [&] {
    for (auto& r : view.read(t.app).rows)
      if (r.agent == "claude" && r.session == "bars") return true;
    return false;
  };
  EXPECT_EQ(view.read(t.app).told, 0);
  // An answer equal to the one before changes nothing and tells nobody; a
  // quick agent can answer the same twice before the claude window shows.
  int answers = 0, changes = 0;
  std::optional<std::vector<kc::agents::AgentPane>> before;
  for (; answers < 300 && !claude_seen(); answers++) {
    refresh();
    const auto& all = m.agent_rows.read(t.app).agent_rows;
    auto it = all.find(LocalTarget{});
    if (it != all.end() && (!before || *before != it->second)) {
      changes++;
      before = it->second;
    }
    if (!claude_seen()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(claude_seen()) << "the agent never reported the claude window";
  // Each changed answer is told once, and what the view read is the model's.
  EXPECT_EQ(view.read(t.app).told, changes);
  EXPECT_EQ(view.read(t.app).rows.size(), m.agent_rows.read(t.app).agent_rows.at(LocalTarget{}).size());

  // A view that stopped observing hears nothing more.
  view.update(t.app, [](RowsView& v, ui::Context<RowsView>&) { v.observing.reset(); });
  refresh();
  EXPECT_EQ(view.read(t.app).told, changes);
}

}  // namespace

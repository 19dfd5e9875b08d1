// What each click on a sidebar row asks of its host, the release's parent
// reference as the coordinator's machine names the worker, the fold a
// session row keeps in the settings, and the tips of the fold arrow and of
// a dragged window row.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>

#include "desktop/app/testkit/home.hpp"
#include "desktop/app/testkit/services.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/views/sidebar/rows.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith;
using namespace varlith::sidebar;
namespace model = varlith::workspace::model;
namespace sapi = varlith::workspace::api;

// Settings the folds write go to a private home.
// (The program's one home, removed when the program ends.)
const bool kHome = (desk_test::program_home(), true);

// A host that writes down what it was asked, over records of its own.
struct Recorder final : Host {
  ui::test::TestApp t;
  model::AgentRows rows;
  model::Sessions sessions;
  model::Machines machines;
  model::Graphs graphs;
  std::string local_slug = "here";
  bool term_tab = true;
  std::vector<std::string> asked;
  desk_test::HookedServices services_ = [this] {
    desk_test::HookedServices s(t.app);
    s.went = [this](const SavedTarget&, const std::string& session, std::int64_t i) {
      asked.push_back("go " + session + ":" + std::to_string(i));
    };
    s.opened = [this](std::string_view kind, const sapi::ItemArgs& a) { asked.push_back(std::string(kind) + " " + a.scope); };
    return s;
  }();

  ui::App& app() override { return t.app; }
  sapi::Services& services() override { return services_; }
  AgentTree agent_tree() override {
    return AgentTree{rows, sessions, machines, graphs, local_slug, "This machine", nullptr};
  }
  bool terminal_tab_active() override { return term_tab; }
  void open_beside(const SavedTarget&, const std::string& s, std::optional<std::int64_t> w) override {
    asked.push_back("beside " + s + (w ? ":" + std::to_string(*w) : std::string()));
  }
  void rename_window(const SavedTarget&, const std::string& s, std::int64_t i, const std::string& name) override {
    asked.push_back("rename " + s + ":" + std::to_string(i) + " " + name);
  }
  void focus_session(const SavedTarget&, const std::string& s) override { asked.push_back("focus " + s); }
  void folds_changed() override { asked.push_back("folds"); }
  void let_worker_go(const SavedTarget&, const AgentPane& row, std::string name, std::string parent) override {
    asked.push_back("release " + row.id + " " + name + " from " + parent);
  }
  void retry_local_agent() override { asked.push_back("retry"); }
  void new_session(const SavedTarget&) override { asked.push_back("new session"); }
  void close_session(const SavedTarget&, const std::string& s) override { asked.push_back("close " + s); }
  void set_role(const SavedTarget&, std::string address, std::string name, std::string role) override {
    asked.push_back("role " + address + " " + name + " " + role);
  }
  void return_focus() override { asked.push_back("focus back"); }
  void reshow_note() override { asked.push_back("note again"); }
  std::vector<std::string> take() { return std::exchange(asked, {}); }
};

using Asked = std::vector<std::string>;

TEST(SidebarRows, WindowRowClicks) {
  Recorder host;
  WindowRow row{LocalTarget{}, "desk", 3, "build"};
  struct Case {
    const char* name;
    kit::Click click;
    bool term_tab;
    Asked want;
  } cases[] = {
      {"a double click renames", {true, 0, 2}, true, {"rename desk:3 build"}},
      {"Shift opens the session beside, pinned", {true, ui::mod_shift, 1}, true, {"beside desk:3"}},
      {"Alt is no split modifier", {true, ui::mod_alt, 1}, true, {"go desk:3"}},
      {"Shift off a terminal tab goes to the window", {true, ui::mod_shift, 1}, false, {"go desk:3"}},
      {"a keyboard click goes to the window", {false, 0, 2}, true, {"go desk:3"}},
  };
  for (auto& c : cases) {
    host.term_tab = c.term_tab;
    window_row_clicked(host, row, c.click);
    EXPECT_EQ(host.take(), c.want) << c.name;
  }
  window_rename_clicked(host, row);
  EXPECT_EQ(host.take(), (Asked{"rename desk:3 build"}));
}

TEST(SidebarRows, SessionRowFoldsTheCurrentOneAndFocusesOthers) {
  Recorder host;
  auto folded = [&] {
    auto& list = settings(host.t.app).foldedSessions;
    return std::find(list.begin(), list.end(), "local/desk") != list.end();
  };
  bool was = folded();
  SessionRow current{LocalTarget{}, "desk", true, false};
  session_row_clicked(host, current, kit::Click{true, 0, 1});
  EXPECT_NE(folded(), was);
  EXPECT_EQ(host.take(), (Asked{"folds"}));
  session_row_clicked(host, current, kit::Click{false, 0, 1});  // a key folds too
  EXPECT_EQ(folded(), was);
  session_row_clicked(host, current, kit::Click{true, 0, 2});
  EXPECT_EQ(host.take(), (Asked{"folds", "focus desk"}));
  session_row_clicked(host, SessionRow{LocalTarget{}, "desk", true, std::nullopt}, kit::Click{true, 0, 1});
  session_row_clicked(host, SessionRow{LocalTarget{}, "bars", false, false}, kit::Click{true, 0, 1});
  session_row_clicked(host, SessionRow{LocalTarget{}, "bars", false, false}, kit::Click{true, ui::mod_shift, 1});
  EXPECT_EQ(host.take(), (Asked{"focus desk", "focus bars", "beside bars"}));
  EXPECT_EQ(folded(), was);
  toggle_session_fold(host, RemoteTarget{"studio", "Studio"}, "main");
  auto& list = settings(host.t.app).foldedSessions;
  EXPECT_NE(std::find(list.begin(), list.end(), "studio/main"), list.end());
}

TEST(SidebarRows, TipsOfTheFoldArrowAndTheDraggedWindowRow) {
  EXPECT_EQ(fold_tip(true), "Show its windows");
  EXPECT_EQ(fold_tip(false), "Hide its windows");
  EXPECT_EQ(split_tip_label("build", 1), "Open build on the right");
  EXPECT_EQ(split_tip_label("build", std::nullopt), "build: drop it on a terminal to open it beside");
  struct Case {
    std::uint8_t zone;
    const char* label;
  } cases[] = {{0, "Open build on the left"}, {2, "Open build above"}, {3, "Open build below"}};
  for (auto& c : cases) EXPECT_EQ(split_tip_label("build", c.zone), c.label);
}

TEST(SidebarRows, ReleaseNamesTheCoordinatorAsItsMachineDoes) {
  Recorder host;
  const RemoteTarget studio{"studio", "Studio"};
  host.machines.account_machines.push_back(varlith::core::machines::Machine{.slug = "studio", .name = "Studio"});
  auto worker = [](std::string id, std::string parent) {
    AgentPane a;
    a.id = std::move(id), a.session = "desk", a.window = 2, a.agent = "claude", a.title = "helper " + a.id;
    a.orch = varlith::core::agents::PaneOrch{.role = "worker", .parent = std::move(parent)};
    return a;
  };
  host.rows.agent_rows[LocalTarget{}] = {worker("%2", "%1"), worker("%3", "studio/%7"), worker("%4", "gone/%1")};
  host.rows.agent_rows[studio] = {worker("%8", "here/%1")};
  auto menus = host.t.app.create<Menus>();
  auto release = [&](const SavedTarget& machine, const std::string& pane) {
    menus.update(host.t.app, [&](Menus& m, MenusCx& cx) {
      m.window_menu = WindowRowRef{machine, "desk", 2};
      window_release_clicked(host, m, cx, machine, pane);
    });
    EXPECT_FALSE(menus.read(host.t.app).window_menu) << pane << ": the menu closes first";
  };
  struct Case {
    SavedTarget machine;
    std::string pane;
    Asked want;
  } cases[] = {
      {LocalTarget{}, "%9", {}},  // no longer among the agents
      {LocalTarget{}, "%2", {"release %2 helper %2 from %1"}},
      {LocalTarget{}, "%3", {"release %3 helper %3 from studio/%7"}},
      {LocalTarget{}, "%4", {"release %4 helper %4 from gone/%1"}},  // an unknown machine: as given
      {studio, "%8", {"release %8 helper %8 from here/%1"}},
  };
  for (auto& c : cases) {
    release(c.machine, c.pane);
    EXPECT_EQ(host.take(), c.want) << c.pane;
  }
  // Without this machine's slug nothing names it: the parent goes as given.
  host.local_slug.clear();
  release(studio, "%8");
  EXPECT_EQ(host.take(), (Asked{"release %8 helper %8 from here/%1"}));
}

}  // namespace

// The workspace's pop-up closers, and what the clicks on the sidebar's rows
// (through the sidebar panel's host over the window's services), the agent
// chart and the sub-view bar do to the workspace.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "desktop/app/shell/changes.hpp"
#include "desktop/kit/popups_harness.hpp"
#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/workspace.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/popups.hpp"
#include "desktop/app/workspace/row_listeners.hpp"
#include "desktop/app/views/sidebar/panel.hpp"
#include "desktop/app/views/sidebar/rows.hpp"

namespace {

using namespace varlith;
using namespace varlith::workspace;
using sidebar::SessionRow;
using sidebar::WindowRow;

struct Rows : desk_test::BareWorkspace {
  void prepare(Workspace& ws) override { ws.tabs_restored = true; }
  void SetUp() override {
    sidebar::register_sidebar(t.app);
    BareWorkspace::SetUp();
    with([](Workspace& w, Cx& cx) { host_views(w, cx); });
  }
  Workspace& ws() { return const_cast<Workspace&>(e->read(t.app)); }
  // What a sidebar row's listener does, run as its click runs it: with the
  // panel's host, whose calls change the workspace once the click is over.
  sidebar::HostRunner host() { return sidebar::sidebar_panel(ws().dock.panels)->run_host(); }
  void click(const std::function<void(sidebar::Host&)>& fn) {
    host()(t.app, fn);
    t.run_until_idle();
  }
  // A terminal tab with views of the sessions on this machine, the first focused.
  std::vector<std::uint32_t> add_term(std::vector<std::string> sessions) {
    std::vector<std::uint32_t> ids;
    with([&](Workspace& w, Cx& cx) {
      TermContent c;
      for (auto& s : sessions) {
        c.views.push_back(new_terminal_view(w, LocalTarget{}, s, cx));
        ids.push_back(c.views.back().id);
      }
      c.focused = ids[0];
      c.layout = SplitNode::of(ids[0]);
      for (std::size_t i = 1; i < ids.size(); i++) insert_split(c.layout, ids[i - 1], ids[i], false, false);
      w.group.tabs.push_back(Tab{term_tab_id(w.group.next_tab_id++), std::move(c)});
      w.group.active = w.group.tabs.size() - 1;
    });
    return ids;
  }
  TermContent& term() { return *ws().group.tabs[*ws().group.active].term(); }
  TabView* view(std::uint32_t id) {
    for (auto& v : term().views)
      if (v.id == id) return &v;
    return nullptr;
  }
};

// Each pop-up as it is opened, and whether it is open now.
struct PopupCase {
  Popup which;
  std::string_view id;
  std::function<void(Workspace&)> open;
  std::function<bool(const Workspace&)> is_open;
};
std::vector<PopupCase> popup_cases() {
  return {
      {Popup::tab_list, "tab-list", [](Workspace& w) { w.group.tab_list_open = true; },
       [](const Workspace& w) { return w.group.tab_list_open; }},
      {Popup::window_list, "win-list",
       [](Workspace& w) {
         w.group.window_list_open = true;
         w.group.window_list_view = 3;
       },
       [](const Workspace& w) { return w.group.window_list_open; }},
  };
}

TEST_F(Rows, APressOutsideClosesEachPopupAndGoesOn) {
  auto weak = e->downgrade();
  std::vector<desk_test::OutsidePressCase> cases;
  for (auto& c : popup_cases()) {
    cases.push_back({std::string(c.id), [this, c] { with([&](Workspace& w, Cx&) { c.open(w); }); },
                     [this, c] { return c.is_open(ws()); },
                     [weak, c](ui::Element&& e) -> ui::Element { return close_on_outside_press(std::move(e), weak, c.which); }});
  }
  desk_test::expect_outside_press_closes(t, cases);
  for (auto& c : popup_cases()) EXPECT_FALSE(close_popup(ws().group, c.which)) << c.id;
}

TEST_F(Rows, WindowRowClicks) {
  auto ids = add_term({"desk", "bars"});
  WindowRow row{LocalTarget{}, "desk", 3, "build"};
  // A double click renames the window on its name.
  click([&](sidebar::Host& host) {
    sidebar::window_row_clicked(host, row, kit::Click{true, 0, 2});
  });
  auto& card = frame_of(ws()).rename.card;
  ASSERT_TRUE(card);
  EXPECT_EQ(card->current, "build");
  EXPECT_EQ(card->placeholder, "Window name");
  EXPECT_EQ(std::get<WindowTarget>(card->target).index, 3);
  card.reset();
  // Shift (the split modifier here) opens the session beside, pinned to the window.
  click([&](sidebar::Host& host) {
    sidebar::window_row_clicked(host, row, kit::Click{true, ui::mod_shift, 1});
  });
  ASSERT_EQ(term().views.size(), 3u);
  TabView* added = view(term().focused);
  ASSERT_TRUE(added);
  EXPECT_NE(added->id, ids[0]);
  EXPECT_EQ(added->session, "desk");
  EXPECT_EQ(added->pending_window, 3);
  // Alt is no split modifier: a plain click goes to the window.
  click([&](sidebar::Host& host) {
    sidebar::window_row_clicked(host, row, kit::Click{true, ui::mod_alt, 1});
  });
  EXPECT_EQ(term().views.size(), 3u);
  // On a settings tab Shift goes to the window instead of splitting.
  with([](Workspace& w, Cx&) {
    w.group.tabs.push_back(Tab{TabId{api::ItemKey{"settings"}}, SideItem{}});
    w.group.active = w.group.tabs.size() - 1;
  });
  click([&](sidebar::Host& host) {
    sidebar::window_row_clicked(host, row, kit::Click{true, ui::mod_shift, 1});
  });
  ASSERT_TRUE(ws().group.active);
  ASSERT_TRUE(ws().group.tabs[*ws().group.active].term());
  std::size_t views = 0;
  for (auto& tab : ws().group.tabs)
    if (auto* tt = tab.term()) views += tt->views.size();
  EXPECT_EQ(views, 3u);
  // The pencil renames too; a keyboard click does not.
  click([&](sidebar::Host& host) {
    sidebar::window_row_clicked(host, row, kit::Click{false, 0, 2});
  });
  EXPECT_FALSE(frame_of(ws()).rename.card);
  click([&](sidebar::Host& host) {
    sidebar::window_rename_clicked(host, row);
  });
  EXPECT_TRUE(frame_of(ws()).rename.card);
}

TEST_F(Rows, SessionRowFoldsTheCurrentOneAndFocusesOthers) {
  add_term({"desk"});
  auto folded = [&] {
    auto& list = settings(t.app).foldedSessions;
    return std::find(list.begin(), list.end(), "local/desk") != list.end();
  };
  bool was = folded();
  SessionRow row{LocalTarget{}, "desk", true, false};
  click([&](sidebar::Host& host) {
    sidebar::session_row_clicked(host, row, kit::Click{true, 0, 1});
  });
  EXPECT_NE(folded(), was);
  click([&](sidebar::Host& host) {
    sidebar::session_row_clicked(host, row, kit::Click{false, 0, 1});
  });
  EXPECT_EQ(folded(), was);
  click([&](sidebar::Host& host) {
    sidebar::session_row_clicked(host, row, kit::Click{true, 0, 2});
  });
  EXPECT_EQ(folded(), was);
  // Another session comes to the front in a tab of its own; Shift splits.
  SessionRow other{LocalTarget{}, "bars", false, false};
  click([&](sidebar::Host& host) {
    sidebar::session_row_clicked(host, other, kit::Click{true, 0, 1});
  });
  EXPECT_EQ(ws().group.tabs.size(), 2u);
  EXPECT_EQ(term().views[0].session, "bars");
  click([&](sidebar::Host& host) {
    sidebar::session_row_clicked(host, SessionRow{LocalTarget{}, "desk", false, std::nullopt},
                                                       kit::Click{true, ui::mod_shift, 1});
  });
  EXPECT_EQ(term().views.size(), 2u);
  EXPECT_EQ(folded(), was);
}

TEST_F(Rows, ChartAndSubViewClicks) {
  auto ids = add_term({"desk"});

  with([&](Workspace& w, Cx&) {
    TabView* v = view(ids[0]);
    v->windows = {varlith::core::mux::WindowInfo{.index = 1, .active = true}};
    // Showing the chat of its first agent, as the pane area keeps it.
    for (auto id : {"%1", "%2"}) {
      varlith::core::agents::AgentPane a;
      a.id = id, a.session = "desk", a.window = 1, a.agent = "claude";
      v->agents.push_back(a);
    }
    w.group.chat_panes.insert({LocalTarget{}, "%1"});
    v->set_sub_view(SubView{"subagent", "old", "lead", "%1/a"});
  });
  ASSERT_TRUE(view(ids[0])->chat());
  ChartAgent lead{.key = "%1", .kind = "pane", .session = "desk", .window = 1, .label = "lead"};
  ChartAgent other{.key = "%2", .kind = "pane", .session = "desk", .window = 1};
  ChartAgent sub{.key = "%1/abc", .kind = "subagent", .session = "desk", .parent = "%1", .detail = "reads files"};
  std::vector<ChartAgent> model{lead, other, sub};
  // An agent of the active window while the pane shows chat: the chat follows it.
  with([&](Workspace& w, Cx& cx) { chart_row_clicked(w, ids[0], other, model, cx); });
  EXPECT_FALSE(view(ids[0])->sub_view());
  EXPECT_EQ(view(ids[0])->agent_pane, "%2");
  EXPECT_TRUE(ws().group.chat_panes.contains({LocalTarget{}, "%2"}));
  // A subagent needs the machine's subagent chats.
  with([&](Workspace& w, Cx& cx) { chart_row_clicked(w, ids[0], sub, model, cx); });
  EXPECT_FALSE(view(ids[0])->sub_view());
  with([&](Workspace& w, Cx& cx) {
    poke(w.model.machines).machines[LocalTarget{}].chatSubagents = 1;
    chart_row_clicked(w, ids[0], sub, model, cx);
  });
  ASSERT_TRUE(view(ids[0])->sub_view());
  EXPECT_EQ(view(ids[0])->sub_view()->key, "%1/abc");
  EXPECT_EQ(view(ids[0])->sub_view()->owner, "lead");
  EXPECT_EQ(view(ids[0])->sub_view()->description, "reads files");
  // A stale view changes nothing; the back button drops the sub-view.
  with([&](Workspace& w, Cx& cx) {
    sub_back_clicked(w, 999, cx);
    chart_row_clicked(w, 999, lead, model, cx);
  });
  EXPECT_TRUE(view(ids[0])->sub_view());
  with([&](Workspace& w, Cx& cx) { sub_back_clicked(w, ids[0], cx); });
  EXPECT_FALSE(view(ids[0])->sub_view());

  // A worker adopted from another session: its own session's window, even
  // while the pane shows chat and the index equals the active window's.
  ChartAgent adopted{.key = "%9", .kind = "pane", .session = "other", .window = 1, .parent = "%1"};
  with([&](Workspace& w, Cx& cx) { chart_row_clicked(w, ids[0], adopted, {lead, adopted}, cx); });
  std::vector<std::string> sessions;
  const TabView* first = nullptr;
  for (auto& tab : ws().group.tabs)
    if (auto* c = tab.term())
      for (auto& v : c->views) {
        sessions.push_back(v.session);
        if (v.id == ids[0]) first = &v;
      }
  EXPECT_NE(std::find(sessions.begin(), sessions.end(), "other"), sessions.end()) << fmt::format("{}", fmt::join(sessions, " "));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->agent_pane, "%2") << "the chat of this session stays";
}

TEST_F(Rows, ReleaseClosesTheMenuAndNamesTheWorker) {
  auto menus = t.app.create<sidebar::Menus>();
  auto release = [&](const std::string& pane) {
    host()(t.app, [&](sidebar::Host& h) {
      menus.update(t.app, [&](sidebar::Menus& m, sidebar::MenusCx& mcx) {
        sidebar::window_release_clicked(h, m, mcx, LocalTarget{}, pane);
      });
    });
  };
  menus.update(t.app, [](sidebar::Menus& m, sidebar::MenusCx&) {
    m.window_menu = sidebar::WindowRowRef{LocalTarget{}, "desk", 2};
  });
  with([this](Workspace& w, Cx&) {
    varlith::core::agents::AgentPane worker;
    worker.id = "%2", worker.session = "desk", worker.window = 2, worker.agent = "claude", worker.title = "helper";
    worker.orch = varlith::core::agents::PaneOrch{.role = "worker", .parent = "%1"};
    poke(w.model.agent_rows).agent_rows[LocalTarget{}] = {worker};
  });
  // A worker no longer among the agents: only the menu closes.
  release("%9");
  t.run_until_idle();
  EXPECT_FALSE(menus.read(t.app).window_menu);
  EXPECT_FALSE(ws().dock.adoption_note);
  release("%2");
  EXPECT_EQ(ws().dock.adoption_note, (AdoptionNote{"Letting helper go…", true}));
  // No agent runs here, so the release fails and says why.
  desk_test::eventually(t, [] { return jobs_in_flight() == 0; }, std::chrono::seconds(2));
  EXPECT_EQ(ws().dock.adoption_note, (AdoptionNote{"helper was not let go: kelm is not running on this machine", false}));
}

}  // namespace

namespace {

// The note that answers a role: cleared, saved (as the machine saved it),
// or refused with the failure's causes.
TEST_F(Rows, TheRoleAnswersNote) {
  struct Case {
    varlith::core::Result<std::string> answer;
    AdoptionNote note;
  };
  const Case cases[] = {
      {std::string(), {"helper has no role now", true}},
      {std::string("reviews the diffs"), {"helper: reviews the diffs", true}},
      {varlith::core::fail("the run is gone"), {"helper's role was not set: the run is gone", false}},
  };
  for (const Case& c : cases) {
    with([&](Workspace& w, Cx& cx) { apply_about_answer(w, "helper", c.answer, cx); });
    EXPECT_EQ(ws().dock.adoption_note, c.note);
  }
  desk_test::eventually(t, [] { return jobs_in_flight() == 0; }, std::chrono::seconds(10));
}

TEST_F(Rows, OpeningAShownSessionGoesToItsWindowAtOnceABesideOneLater) {
  auto ids = add_term({"desk"});
  auto hinted = [&] {
    for (auto& v : term().views)
      if (v.id == term().focused) return v.view && v.view->pane_hint_pending;
    return false;
  };
  with([](Workspace& w, Cx& cx) { open_session_in_tabs(w, LocalTarget{}, "desk", 2, "", cx); });
  EXPECT_TRUE(hinted());
  with([&](Workspace&, Cx&) { view(ids[0])->view->pane_hint_pending = false; });
  // Beside the focused view: the new view connects first.
  with([](Workspace& w, Cx& cx) { open_session_in_tabs(w, LocalTarget{}, "desk", 2, "", cx, true); });
  ASSERT_EQ(term().views.size(), 2u);
  ASSERT_NE(term().focused, ids[0]);
  EXPECT_FALSE(hinted());
  t.exec.advance(std::chrono::milliseconds(1100));
  EXPECT_FALSE(hinted());
  t.exec.advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(hinted());
}

}  // namespace

// The sidebar as a list: over many sessions it builds only the rows in
// view, reaches the last by the wheel, keeps a worker's window under its
// coordinator's tree and not in its own list, follows the agents' rows as
// they change from frame to frame, and a fold below the view moves nothing
// in it; the fold arrow's tip and the tip a dragged window row carries.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "desktop/app/testkit/services.hpp"
#include "desktop/app/shell/changes.hpp"
#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/testkit/home.hpp"
#include "desktop/app/views/sidebar/sidebar.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith;
using namespace varlith::sidebar;
namespace model = varlith::workspace::model;
namespace sapi = varlith::workspace::api;

// Rows a list may build for a view of 800 px: those in view (a window row
// is 20 px or more), one beyond them above and below, and one cut in two.
constexpr std::size_t kRowsInView = 800 / 20 + 2 * 1 + 2;

struct Clicks {
  std::vector<std::string> lines;
  // The side of a pane the window's drop hint names.
  std::optional<std::uint8_t> side;
};
struct ClickHost final : Host {
  ui::App& a;
  Clicks& told;
  desk_test::HookedServices services_;
  ClickHost(ui::App& app, Clicks& c) : a(app), told(c), services_(app) {
    services_.side = c.side;
    services_.went = [this](const SavedTarget&, const std::string& s, std::int64_t i) {
      told.lines.push_back(fmt::format("go {}:{}", s, i));
    };
  }
  ui::App& app() override { return a; }
  sapi::Services& services() override { return services_; }
  AgentTree agent_tree() override { std::abort(); }
  bool terminal_tab_active() override { return false; }
  void open_beside(const SavedTarget&, const std::string&, std::optional<std::int64_t>) override {}
  void rename_window(const SavedTarget&, const std::string&, std::int64_t, const std::string&) override {}
  void focus_session(const SavedTarget&, const std::string& s) override { told.lines.push_back("focus " + s); }
  void folds_changed() override { told.lines.push_back("folds"); }
  void let_worker_go(const SavedTarget&, const AgentPane&, std::string, std::string) override {}
  void retry_local_agent() override {}
  void new_session(const SavedTarget&) override {}
  void close_session(const SavedTarget&, const std::string&) override {}
  void set_role(const SavedTarget&, std::string, std::string, std::string) override {}
  void return_focus() override {}
  void reshow_note() override {}
};

// The sidebar over the model as this machine ("here", its agent ready)
// draws it, its clicks told to `clicks`.
ui::Element sidebar_of(const model::Model& m, const ui::Entity<Menus>& menus, Clicks& clicks,
                       const std::optional<std::string>& signed_in, float width, ui::AppWindow& win) {
  ui::App& app = win.app();
  AgentTree tree{m.agent_rows.read(app), m.sessions.read(app), m.machines.read(app), m.graphs.read(app),
                 "here", "This machine", nullptr};
  LocalAgentView local;
  local.kind = LocalAgentView::Kind::ready;
  HostRunner run = [&clicks](ui::App& app, const std::function<void(Host&)>& fn) {
    ClickHost h(app, clicks);
    fn(h);
  };
  SidebarFrame f{tree,    m,   local,             std::nullopt,    false, signed_in, width, std::nullopt,
                 nullptr, run, menus.downgrade(), menus.read(app), {}};
  return ui::div().size(ui::pct(100), ui::pct(100)).flex_row().child(render_sidebar(f, win));
}

// 40 sessions of 10 windows on this machine; in session 0 the first
// window's agent coordinates the agents of windows 1 and 2.
struct Sidebar : ::testing::Test {
  desk_test::TempHome home{"sidebar-list"};
  ui::test::TestApp t;
  model::Model m = model::make_model(t.app);
  ui::Entity<Menus> menus = t.app.create<Menus>();
  Clicks clicks;
  ui::AppWindow* w = nullptr;
  // Signed in, the account's other machines follow this one's.
  std::optional<std::string> signed_in;
  float width = 300;

  void SetUp() override {
    model::Sessions sessions;
    std::vector<AgentPane> agents;
    for (int s = 0; s < 40; s++) {
      varlith::core::mux::SessionInfo info;
      info.name = fmt::format("s{}", s);
      for (int i = 0; i < 10; i++)
        sessions.session_windows[{LocalTarget{}, info.name}].push_back(
            {.index = i, .name = fmt::format("w{}", i), .command = "zsh"});
      info.windows = 10;
      sessions.local_sessions.push_back(info);
    }
    for (int i = 0; i < 3; i++) {
      AgentPane a;
      a.id = fmt::format("%{}", i), a.session = "s0", a.window = i, a.agent = "claude", a.state = "idle";
      a.orch = varlith::core::agents::PaneOrch{.run = "r", .role = i ? "worker" : "coordinator", .parent = i ? "%0" : ""};
      agents.push_back(a);
    }
    m.sessions.update(t.app, [&](model::Sessions& x, auto&) { x = sessions; });
    m.agent_rows.update(t.app, [&](model::AgentRows& x, auto&) { x.agent_rows[LocalTarget{}] = agents; });
    w = &t.open([this](ui::AppWindow& win) { return sidebar_of(m, menus, clicks, signed_in, width, win); }, {900, 800});
    t.run_until_idle();
  }
  const ui::ScrollHandle::Rows& rows() { return menus.read(t.app).rows->handle().rows(); }
  void frame() {
    w->refresh();
    t.run_until_idle();
  }
  // The wheel down until the list shows its last row: it learns the rows'
  // heights as it goes, so its end is a few turns on.
  void to_end() {
    for (int i = 0; i < 10 && rows().last + 1 < rows().count; i++) t.scroll("sidebar-list", {0, -1e6f});
  }
};

TEST_F(Sidebar, BuildsOnlyTheRowsInViewAndReachesTheLastByTheWheel) {
  // The machine's header, status, view buttons, 40 sessions of 10 windows
  // less the two nested in session 0's tree, that tree's lines (its head
  // and those two windows), the two buttons and the end.
  EXPECT_EQ(rows().count, 3u + 40u * 11u - 2u + 3u + 3u);
  EXPECT_LE(rows().built, kRowsInView);
  EXPECT_TRUE(w->find("row-Local-s0"));
  EXPECT_TRUE(w->find("winrow-Local-s0-0"));
  EXPECT_FALSE(w->find("row-Local-s39")) << "far below the view";
  EXPECT_FALSE(w->find("new-shell"));

  for (int i = 0; i < 3; i++) t.scroll("sidebar-list", {0, -300});
  EXPECT_GT(rows().first, 0u);
  EXPECT_LE(rows().built, rows().last - rows().first + 1 + 2) << "scrolled into the middle";

  to_end();
  EXPECT_LE(rows().built, kRowsInView);
  EXPECT_FALSE(w->find("row-Local-s0"));
  ASSERT_TRUE(w->find("winrow-Local-s39-9"));
  EXPECT_TRUE(w->find("new-shell"));
  // A row that came into view takes its clicks as any other.
  ASSERT_TRUE(t.click("winrow-Local-s39-9"));
  EXPECT_EQ(clicks.lines, (std::vector<std::string>{"go s39:9"}));

  // A frame with nothing changed builds no more than the view again, and
  // a row beyond it either way.
  frame();
  EXPECT_LE(rows().built, kRowsInView);
  EXPECT_LE(rows().built, rows().last - rows().first + 1 + 2);
  EXPECT_TRUE(w->find("winrow-Local-s39-9"));
}

TEST_F(Sidebar, AWorkersWindowStaysUnderItsCoordinatorsTree) {
  // Windows 1 and 2 lead workers of window 0's agent: drawn in its tree
  // (the list's count leaves them out of the session's own list).
  ASSERT_TRUE(w->find("winrow-Local-s0-1"));
  ASSERT_TRUE(w->find("winrow-Local-s0-2"));
  auto lead = w->find("winrow-Local-s0-0"), worker = w->find("winrow-Local-s0-1"), next = w->find("winrow-Local-s0-3");
  ASSERT_TRUE(lead && worker && next);
  EXPECT_LT(lead->element->bounds.y, worker->element->bounds.y);
  EXPECT_LT(worker->element->bounds.y, next->element->bounds.y);
  EXPECT_GT(worker->element->bounds.x, next->element->bounds.x) << "indented under its coordinator";
}

TEST_F(Sidebar, ANewFramesRowsFollowTheAgentsRowsAsTheyChange) {
  const std::size_t count = rows().count;
  auto worker_of = [&](int window, const char* parent) {
    m.agent_rows.update(t.app, [&](model::AgentRows& x, auto&) {
      auto& orch = *x.agent_rows[LocalTarget{}][std::size_t(window)].orch;
      orch.role = *parent ? "worker" : "coordinator";
      orch.parent = parent;
    });
    frame();
  };
  // Window 2's agent leaves window 0's tree: its window is back in the
  // session's own list (a line of the tree less, a row of the session
  // more), and goes under the tree again when it returns.
  worker_of(2, "");
  EXPECT_EQ(rows().count, count);
  auto tree_row = w->find("winrow-Local-s0-1"), own = w->find("winrow-Local-s0-2");
  ASSERT_TRUE(tree_row && own);
  EXPECT_GT(tree_row->element->bounds.x, own->element->bounds.x);
  worker_of(2, "%0");
  EXPECT_EQ(rows().count, count);
  // Window 1's agent now works for window 2's, which works for window 0's:
  // window 2's Workers head is one line more.
  worker_of(1, "%2");
  EXPECT_EQ(rows().count, count + 1);
  auto lead = w->find("winrow-Local-s0-0"), mid = w->find("winrow-Local-s0-2"), deep = w->find("winrow-Local-s0-1");
  ASSERT_TRUE(lead && mid && deep);
  EXPECT_LT(mid->element->bounds.y, deep->element->bounds.y);
  EXPECT_GT(deep->element->bounds.x, mid->element->bounds.x) << "nested under window 2's agent";
}

TEST_F(Sidebar, AnAgentsNewStateShowsInTheNextFrameWithNothingGatheredAgain) {
  // A worker on another machine reports to a pane gone from this one: it
  // is placed under run r's coordinator, window 0's agent, beside its two
  // workers.
  m.agent_rows.update(t.app, [&](model::AgentRows& x, auto&) {
    AgentPane a;
    a.id = "%7", a.session = "far", a.window = 0, a.agent = "codex", a.state = "idle";
    a.orch = varlith::core::agents::PaneOrch{.run = "r", .role = "worker", .parent = "here/%9"};
    x.agent_rows[RemoteTarget{"m1", "Machine 1"}] = {a};
  });
  frame();
  // The workers' group head as drawn.
  auto label = [&] {
    for (const ui::FrameNode& n : w->nodes())
      if (n.element->kind == ui::ElementKind::text && n.element->text.starts_with("Workers · "))
        return n.element->text;
    return std::string();
  };
  ASSERT_EQ(label(), "Workers · 3");
  auto set_state = [&](const SavedTarget& machine, std::size_t row, const char* state) {
    m.agent_rows.update(t.app, [&](model::AgentRows& x, auto&) { x.agent_rows[machine][row].state = state; });
    std::size_t read = tree_work_on_this_thread().rows_read;
    std::size_t collected = AgentTreeFrame::trees_collected_on_this_thread();
    frame();
    EXPECT_EQ(tree_work_on_this_thread().rows_read, read) << "the orphans were gathered again for " << state;
    EXPECT_EQ(AgentTreeFrame::trees_collected_on_this_thread(), collected) << "the tree was collected again for " << state;
  };
  const SavedTarget far = RemoteTarget{"m1", "Machine 1"};
  // A worker in the tree, then the orphan, then both back.
  set_state(LocalTarget{}, 1, "working");
  EXPECT_EQ(label(), "Workers · 1 working");
  set_state(far, 0, "working");
  EXPECT_EQ(label(), "Workers · 2 working");
  set_state(LocalTarget{}, 1, "idle");
  EXPECT_EQ(label(), "Workers · 1 working");
  set_state(far, 0, "idle");
  EXPECT_EQ(label(), "Workers · 3");
  // A change of place is gathered anew: window 2's agent leaves the tree.
  const std::size_t collected = AgentTreeFrame::trees_collected_on_this_thread();
  m.agent_rows.update(t.app, [&](model::AgentRows& x, auto&) {
    auto& orch = *x.agent_rows[LocalTarget{}][2].orch;
    orch.role = "coordinator", orch.parent = "";
    x.agent_rows[LocalTarget{}][1].state = "working";
  });
  frame();
  EXPECT_EQ(label(), "Workers · 1 working");
  EXPECT_TRUE(w->find("line-child-local-%1") || w->find("winrow-Local-s0-1"));
  EXPECT_GT(AgentTreeFrame::trees_collected_on_this_thread(), collected);
}

TEST_F(Sidebar, TheRowsAreListedAgainOnlyWhenWhatDecidesThemChanges) {
  auto shows = [&](std::string_view text) {
    for (const ui::FrameNode& n : w->nodes())
      if (n.element->kind == ui::ElementKind::text && n.element->text == text) return true;
    return false;
  };
  frame();
  std::size_t listed = sidebar_listings_on_this_thread();
  frame();
  t.scroll("sidebar-list", {0, -300});
  t.scroll("sidebar-list", {0, 300});
  EXPECT_EQ(sidebar_listings_on_this_thread(), listed) << "a frame with nothing new, and a scrolled one";
  // What a row reads as it is built needs no new list: a question shows at
  // once on the session's row.
  m.waiting.update(t.app, [&](model::Waiting& x, auto&) { x.waiting[{"s0", 1}] = "Proceed?"; });
  frame();
  EXPECT_TRUE(w->find("ask-session-s0"));
  EXPECT_EQ(sidebar_listings_on_this_thread(), listed);

  // Each change of what decides the rows lists them again, and shows.
  std::size_t before = 0;
  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<bool()> shown;
  } cases[] = {
      {"a window renamed",
       [&] {
         m.sessions.update(t.app, [&](model::Sessions& x, auto&) {
           x.session_windows[{LocalTarget{}, "s0"}][4].name = "renamed";
         });
       },
       [&] { return shows("renamed"); }},
      {"a session added",
       [&] {
         m.sessions.update(t.app, [&](model::Sessions& x, auto&) {
           x.local_sessions.insert(x.local_sessions.begin(), varlith::core::mux::SessionInfo{.name = "first"});
         });
       },
       [&] { return w->find("row-Local-first") != nullptr; }},
      {"a session folded", [&] { toggle_folded_session(t.app, "local/s0"); },
       [&] { return !w->find("winrow-Local-s0-4"); }},
      {"the tree's group folded",
       [&] {
         toggle_folded_session(t.app, "local/s0");
         frame();
         ASSERT_TRUE(w->find("winrow-Local-s0-1"));
         listed = sidebar_listings_on_this_thread();
         menus.update(t.app, [&](Menus& x, MenusCx& cx) {
           for (const ui::FrameNode& n : w->nodes())
             if (n.element->id_.starts_with("head-")) {
               toggle_tree_fold(x, n.element->id_.substr(5), true, cx);
               break;
             }
         });
       },
       [&] { return w->find("winrow-Local-s0-4") && !w->find("winrow-Local-s0-1"); }},
      {"a narrower sidebar", [&] { width = 240; }, [&] { return w->find("row-Local-s0") != nullptr; }},
      {"signed in",
       [&] {
         before = rows().count;
         signed_in = "someone@example.com";
       },
       [&] { return rows().count == before + 2; }},  // the head and its note
  };
  for (auto& c : cases) {
    listed = sidebar_listings_on_this_thread();
    c.change();
    frame();
    EXPECT_GT(sidebar_listings_on_this_thread(), listed) << c.what;
    EXPECT_TRUE(c.shown()) << c.what;
  }
}

// Two sidebars over one model in windows tall enough to show every row:
// one kept from frame to frame, one made anew for each frame with the kept
// one's folds. After each change both must draw the same.
struct KeptAndFresh : ::testing::Test {
  desk_test::TempHome home{"sidebar-kept"};
  ui::test::TestApp t;
  model::Model m = model::make_model(t.app);
  ui::Entity<Menus> kept = t.app.create<Menus>(), fresh = t.app.create<Menus>();
  Clicks clicks;
  ui::AppWindow* kept_window = nullptr;
  ui::AppWindow* fresh_window = nullptr;
  const SavedTarget far = RemoteTarget{"m1", "Machine 1"};

  static AgentPane agent(std::string id, std::string session, int window, std::string state) {
    AgentPane a;
    a.id = std::move(id), a.session = std::move(session), a.window = window, a.agent = "claude";
    a.state = std::move(state), a.title = "a task";
    return a;
  }
  static varlith::core::agents::PaneOrch orch(std::string run, std::string parent) {
    return {.run = std::move(run), .role = parent.empty() ? "coordinator" : "worker", .parent = std::move(parent)};
  }
  ui::AppWindow& open(ui::Entity<Menus>& menus) {
    return t.open([this, &menus](ui::AppWindow& win) { return sidebar_of(m, menus, clicks, "ana@example.com", 300, win); },
                  {900, 4000});
  }

  // This machine: s0's window 0 coordinates run r with workers in windows
  // 1 and 2, window 3 has an agent of its own; in s1 window 0 leads a team
  // with a teammate in window 1. Machine 1's two workers report to panes
  // gone from here: one of run r, placed under its coordinator, one of a
  // run no pane takes.
  void SetUp() override {
    model::Sessions sessions;
    auto windows = [&](const SavedTarget& machine, const std::string& session, int n) {
      for (int i = 0; i < n; i++)
        sessions.session_windows[{machine, session}].push_back(
            {.index = i, .name = fmt::format("w{}", i), .active = i == 0, .command = "zsh"});
    };
    windows(LocalTarget{}, "s0", 5);
    windows(LocalTarget{}, "s1", 3);
    windows(far, "far", 2);
    sessions.local_sessions = {{.name = "s0", .windows = 5}, {.name = "s1", .windows = 3}};
    std::vector<AgentPane> here{agent("%0", "s0", 0, "working"), agent("%1", "s0", 1, "idle"),
                                agent("%2", "s0", 2, "working"), agent("%3", "s0", 3, "idle"),
                                agent("%4", "s1", 0, "idle"),    agent("%5", "s1", 1, "idle")};
    here[0].orch = orch("r", ""), here[1].orch = orch("r", "%0"), here[2].orch = orch("r", "%0");
    here[4].team = varlith::core::agents::PaneTeam{.name = "t", .role = "lead"};
    here[5].team = varlith::core::agents::PaneTeam{.name = "t", .role = "teammate", .member = "ana", .leadPane = "%4"};
    std::vector<AgentPane> there{agent("%7", "far", 0, "idle"), agent("%8", "far", 1, "idle")};
    there[0].orch = orch("r", "here/%9"), there[1].orch = orch("q", "here/%8");
    varlith::core::machines::Machine machine{.slug = "m1", .name = "Machine 1", .online = true};
    machine.status.state = "online";
    machine.sessions.push_back({.name = "far", .windows = 2});
    m.sessions.update(t.app, [&](model::Sessions& x, auto&) { x = sessions; });
    m.machines.update(t.app, [&](model::Machines& x, auto&) { x.account_machines = {machine}; });
    m.agent_rows.update(t.app, [&](model::AgentRows& x, auto&) {
      x.agent_rows[LocalTarget{}] = here;
      x.agent_rows[far] = there;
    });
    kept_window = &open(kept);
    fresh_window = &open(fresh);
    t.run_until_idle();
  }
  // Every node drawn: where it is, its text and its colours (a pulsing
  // dot's fill, read from the clock as it paints, left out).
  static std::vector<std::string> drawn(ui::AppWindow& win) {
    auto color = [](const std::optional<ui::Color>& c) {
      return c ? fmt::format("{:.3f},{:.3f},{:.3f},{:.3f}", c->r, c->g, c->b, c->a) : std::string("-");
    };
    std::vector<std::string> out;
    for (const ui::FrameNode& n : win.nodes()) {
      const ui::Element& e = *n.element;
      const bool pulses = e.has_extras() && e.extras().paint_background;
      const ui::Rect& b = e.bounds;
      out.push_back(fmt::format("{} '{}' {},{} {}x{} bg {} fg {} border {} opacity {}", n.path, e.text, b.x, b.y, b.w,
                                b.h, pulses ? "pulse" : color(e.style.background), color(e.style.text.color),
                                color(e.style.border_color), e.style.opacity));
    }
    return out;
  }
  const ui::ScrollHandle::Rows& rows(ui::Entity<Menus>& menus) { return menus.read(t.app).rows->handle().rows(); }
};

TEST_F(KeptAndFresh, AKeptSidebarDrawsAfterEachChangeWhatOneMadeAnewDraws) {
  auto rows_of = [&](const SavedTarget& machine, auto&& f) {
    m.agent_rows.update(t.app, [&](model::AgentRows& x, auto&) { f(x.agent_rows[machine]); });
  };
  auto here = [&](auto&& f) { rows_of(LocalTarget{}, f); };
  // One subagent in the given state, running or done.
  auto subagents = [](std::string state) {
    varlith::core::agents::SubagentItem item{.id = "a1", .type = "explore", .description = "look", .state = state};
    const bool running = state == "running";
    return varlith::core::agents::Subagents{.running = running, .done = !running, .items = {item}};
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    // A change of what no row's place reads lists no rows again.
    bool listed_as_before = false;
  } cases[] = {
      {"a worker's state", [&] { here([](auto& r) { r[1].state = "working"; }); }, true},
      {"the placed orphan's state", [&] { rows_of(far, [](auto& r) { r[0].state = "working"; }); }, true},
      {"the unplaced orphan's state", [&] { rows_of(far, [](auto& r) { r[1].state = "working"; }); }, true},
      {"a coordinator's title", [&] { here([](auto& r) { r[0].title = "review the plan"; }); }, true},
      {"a worker asks",
       [&] { here([](auto& r) { r[2].prompt = varlith::core::agents::Prompt{.id = "p", .question = "Proceed?"}; }); },
       true},
      {"a plain agent's state", [&] { here([](auto& r) { r[3].state = "working"; }); }, true},
      {"a plain agent's subagent starts",
       [&] { here([&](auto& r) { r[3].subagents = subagents("running"); }); }},
      {"its subagent ends",
       [&] { here([&](auto& r) { r[3].subagents = subagents("done"); }); }},
      {"a worker's subagent starts",
       [&] { here([&](auto& r) { r[1].subagents = subagents("running"); }); }},
      {"a teammate is done", [&] { here([](auto& r) { r[5].state = "done"; }); }},
      {"a lead's own teammates", [&] { here([](auto& r) { r[4].teammates = {{{.name = "bo", .state = "working"}}}; }); }},
      {"a worker is done", [&] { here([](auto& r) { r[2].orch->done = true; }); }},
      {"a new agent", [&] { here([](auto& r) { r.push_back(agent("%9", "s0", 4, "working")); }); }},
      {"an agent gone", [&] { here([](auto& r) { r.erase(r.begin() + 1); }); }},
      {"an agent takes a coordinator", [&] { here([](auto& r) { r[2].orch = orch("r", "%0"); }); }},
      {"a window renamed",
       [&] {
         m.sessions.update(t.app, [&](model::Sessions& x, auto&) {
           x.session_windows[{LocalTarget{}, "s0"}][3].name = "renamed";
         });
       }},
      {"the workers' group folded",
       [&] {
         kept.update(t.app, [&](Menus& x, MenusCx& cx) { toggle_tree_fold(x, "here/s0/%0/workers", true, cx); });
       }},
      {"a worker's state in the folded group", [&] { here([](auto& r) { r[1].state = "idle"; }); }, true},
      {"a session folded", [&] { toggle_folded_session(t.app, "local/s1"); }},
      {"the teammate's state in the folded session", [&] { here([](auto& r) { r[4].state = "working"; }); }},
      {"the other machine gone",
       [&] { m.machines.update(t.app, [&](model::Machines& x, auto&) { x.account_machines.clear(); }); }},
      {"an orphan's state while its machine is gone", [&] { rows_of(far, [](auto& r) { r[1].state = "idle"; }); }, true},
      {"the machine back",
       [&] {
         varlith::core::machines::Machine machine{.slug = "m1", .name = "Machine 1", .online = true};
         machine.status.state = "online";
         machine.sessions.push_back({.name = "far", .windows = 2});
         m.machines.update(t.app, [&](model::Machines& x, auto&) { x.account_machines = {machine}; });
       }},
      {"the other machine renamed",
       [&] { m.machines.update(t.app, [&](model::Machines& x, auto&) { x.account_machines[0].name = "Machine One"; }); }},
      {"the other machine folded", [&] { toggle_folded_machine(t.app, "m1"); }},
      {"an orphan's state on the folded machine", [&] { rows_of(far, [](auto& r) { r[0].state = "idle"; }); }, true},
      {"its rows gone",
       [&] { m.agent_rows.update(t.app, [&](model::AgentRows& x, auto&) { x.agent_rows.erase(far); }); }},
  };
  for (auto& c : cases) {
    c.change();
    const std::size_t listed = sidebar_listings_on_this_thread();
    kept_window->refresh();
    t.run_until_idle();
    if (c.listed_as_before) {
      EXPECT_EQ(sidebar_listings_on_this_thread(), listed) << c.what;
    }
    std::map<std::string, bool> folds = kept.read(t.app).tree_folds;
    fresh = t.app.create<Menus>();
    fresh.update(t.app, [&](Menus& x, auto&) { x.tree_folds = folds; });
    fresh_window->refresh();
    t.run_until_idle();
    ASSERT_EQ(rows(kept).built, rows(kept).count) << c.what << ": every row in view";
    const auto a = drawn(*kept_window), b = drawn(*fresh_window);
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) at++;
    EXPECT_TRUE(at == a.size() && at == b.size()) << c.what << ": drawn as kept " << (at < a.size() ? a[at] : "<end>")
                                                  << "\n   drawn anew " << (at < b.size() ? b[at] : "<end>");
  }
}

TEST_F(Sidebar, AnAgentTreeFarTallerThanTheViewBuildsOnlyItsLinesInView) {
  // Window 0's agent in session s0 leads 400 workers more, in windows the
  // session does not list: its tree runs some 10,000 px below the view.
  const std::size_t count = rows().count;
  m.agent_rows.update(t.app, [&](model::AgentRows& x, auto&) {
    auto& here = x.agent_rows[LocalTarget{}];
    for (int i = 0; i < 400; i++) {
      AgentPane a;
      a.id = fmt::format("%{}", 100 + i), a.session = "s0", a.window = 100 + i, a.agent = "claude", a.state = "idle";
      a.title = fmt::format("worker {}", i);
      a.orch = varlith::core::agents::PaneOrch{.run = "r", .role = "worker", .parent = "%0"};
      here.push_back(a);
    }
  });
  frame();
  EXPECT_EQ(rows().count, count + 400) << "each worker a row of the list";
  EXPECT_LE(rows().built, kRowsInView);
  ASSERT_TRUE(w->find("winrow-Local-s0-100"));
  EXPECT_FALSE(w->find("winrow-Local-s0-499")) << "far below the view";
  EXPECT_FALSE(w->find("row-Local-s1")) << "below the tree";

  // The wheel down through the tree: never more than the view built, each
  // worker below the one before and indented under the lead, the last one
  // reached and taking its click.
  const float lead_x = w->find("winrow-Local-s0-0")->element->bounds.x;
  int turns = 0;
  for (; turns < 200 && !w->find("winrow-Local-s0-499"); turns++) {
    t.scroll("sidebar-list", {0, -300});
    ASSERT_LE(rows().built, kRowsInView) << "after " << turns << " turns";
    const ui::FrameNode* prev = nullptr;
    for (int i = 0; i < 400; i++) {
      const ui::FrameNode* row = w->find(fmt::format("winrow-Local-s0-{}", 100 + i));
      if (!row) continue;
      EXPECT_GT(row->element->bounds.x, lead_x);
      if (prev) {
        EXPECT_GT(row->element->bounds.y, prev->element->bounds.y);
      }
      prev = row;
    }
  }
  ASSERT_TRUE(w->find("winrow-Local-s0-499")) << "not reached in " << turns << " turns";
  EXPECT_GT(turns, 10) << "the tree is taller than a few views";
  ASSERT_TRUE(t.click("winrow-Local-s0-499"));
  EXPECT_EQ(clicks.lines, (std::vector<std::string>{"go s0:499"}));

  // Its head folds the tree back to one line; the rows after it follow.
  for (int i = 0; i < 200 && !w->find("head-here/s0/%0/workers"); i++) t.scroll("sidebar-list", {0, 300});
  ASSERT_TRUE(t.click("head-here/s0/%0/workers"));
  frame();
  EXPECT_EQ(rows().count, count - 2) << "the head stays; its two first workers' windows and the 400 go";
  EXPECT_FALSE(w->find("winrow-Local-s0-100"));
  EXPECT_LE(rows().built, kRowsInView);
}

TEST_F(Sidebar, TheAccountsOtherMachinesAreRowsOfTheSameList) {
  // 30 other machines of 8 sessions of 3 windows each, below this one's.
  const std::size_t count = rows().count;
  signed_in = "ana@example.com";
  model::Sessions sessions = m.sessions.read(t.app);
  std::vector<varlith::core::machines::Machine> account;
  for (int k = 0; k < 30; k++) {
    varlith::core::machines::Machine machine{.slug = fmt::format("m{}", k), .name = fmt::format("M{}", k), .online = true};
    for (int s = 0; s < 8; s++) {
      machine.sessions.push_back({.name = fmt::format("r{}", s), .windows = 3});
      for (int i = 0; i < 3; i++)
        sessions.session_windows[{RemoteTarget{machine.slug, machine.name}, fmt::format("r{}", s)}].push_back(
            {.index = i, .name = fmt::format("w{}", i), .command = "zsh"});
    }
    account.push_back(machine);
  }
  m.sessions.update(t.app, [&](model::Sessions& x, auto&) { x = sessions; });
  m.machines.update(t.app, [&](model::Machines& x, auto&) { x.account_machines = account; });
  frame();
  // The heading, then each machine's header, view buttons and sessions.
  EXPECT_EQ(rows().count, count + 1 + 30 * (2 + 8 * 4));
  EXPECT_LE(rows().built, kRowsInView);
  EXPECT_FALSE(w->find("machine-m0")) << "below this machine's 40 sessions";

  to_end();
  EXPECT_LE(rows().built, kRowsInView);
  ASSERT_TRUE(w->find("row-m29_M29-r7"));
  ASSERT_TRUE(w->find("winrow-m29_M29-r7-2"));
  EXPECT_FALSE(w->find("row-Local-s39"));
  ASSERT_TRUE(t.click("winrow-m29_M29-r7-2"));
  EXPECT_EQ(clicks.lines, (std::vector<std::string>{"go r7:2"}));
}

TEST_F(Sidebar, ATreesLinesFollowTheSidebarsWidth) {
  // A worker's window row sits in from its coordinator's by the tree's
  // indent, which is narrower in a narrow sidebar.
  auto in = [&] {
    return w->find("winrow-Local-s0-1")->element->bounds.x - w->find("winrow-Local-s0-0")->element->bounds.x;
  };
  const float wide = in();
  width = 200;
  frame();
  const float narrow = in();
  EXPECT_LT(narrow, wide);
  // The same as lines made anew at that width: the workers' fold shut and
  // opened again.
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(t.click("head-here/s0/%0/workers"));
    frame();
  }
  EXPECT_FLOAT_EQ(in(), narrow);
  width = 300;
  frame();
  EXPECT_FLOAT_EQ(in(), wide);
}

TEST_F(Sidebar, AFoldBelowTheViewMovesNothingInIt) {
  // Scrolled to the middle, so rows lie both above and below the view.
  for (int i = 0; i < 5; i++) t.scroll("sidebar-list", {0, -600});
  auto top = rows().first;
  ASSERT_GT(top, 0u);
  auto shown = [&](int s) { return w->find(fmt::format("row-Local-s{}", s)); };
  int first_shown = -1;
  for (int s = 0; s < 40 && first_shown < 0; s++)
    if (shown(s)) first_shown = s;
  ASSERT_GE(first_shown, 0);
  float y = shown(first_shown)->element->bounds.y;
  std::size_t count = rows().count;

  // s39 folds: its windows leave the list; the rows in view stay put.
  toggle_folded_session(t.app, "local/s39");
  frame();
  EXPECT_EQ(rows().count, count - 10);
  ASSERT_TRUE(shown(first_shown));
  EXPECT_FLOAT_EQ(shown(first_shown)->element->bounds.y, y);
  toggle_folded_session(t.app, "local/s39");
  frame();
  EXPECT_EQ(rows().count, count);
}

TEST_F(Sidebar, TheFoldArrowsTipAndTheTipOfADraggedWindowRow) {
  auto tip = [&](const std::string& id) -> std::string {
    const ui::FrameNode* n = w->find(id);
    if (!n || !n->element->has_extras() || !n->element->extras().tooltip_builder) return "<no tip>";
    ui::Element e = n->element->extras().tooltip_builder(*w);
    return e.children.empty() ? "" : e.children[0].text;
  };
  EXPECT_EQ(tip("fold-Local-s1"), "Hide its windows");
  toggle_folded_session(t.app, "local/s1");
  frame();
  EXPECT_EQ(tip("fold-Local-s1"), "Show its windows");
  toggle_folded_session(t.app, "local/s1");
  frame();

  // s1's windows have no agent: the drag shows where the drop would open.
  const ui::FrameNode* row = w->find("winrow-Local-s1-3");
  ASSERT_TRUE(row);
  ui::Rect b = row->element->bounds;
  ui::Point at{b.x + b.w / 2, b.y + b.h / 2};
  t.move_to(at);
  t.press(at);
  t.move_to({at.x + 40, at.y + 30});
  varlith::Palette p = varlith::palette(t.app);
  struct Case {
    std::optional<std::uint8_t> side;
    std::string label;
    varlith::Hsla border, text;
  } cases[] = {{std::nullopt, "w3: drop it on a terminal to open it beside", p.border, p.muted_text},
               {1, "Open w3 on the right", p.accent, p.text},
               {2, "Open w3 above", p.accent, p.text},
               {std::nullopt, "w3: drop it on a terminal to open it beside", p.border, p.muted_text}};
  for (auto& c : cases) {
    clicks.side = c.side;
    frame();
    const ui::Element* preview = w->drag_preview();
    ASSERT_TRUE(preview);
    ASSERT_EQ(preview->children.size(), 1u);
    const ui::Element& box = preview->children[0];
    EXPECT_EQ(box.id_, "split-tip");
    ASSERT_EQ(box.children.size(), 1u);
    EXPECT_EQ(box.children[0].text, c.label);
    EXPECT_EQ(box.style.border_color, varlith::color_of(c.border)) << c.label;
    EXPECT_EQ(box.style.text.color, varlith::color_of(c.text)) << c.label;
  }
  t.release({at.x + 40, at.y + 30});
  EXPECT_FALSE(w->drag_preview());
}

}  // namespace

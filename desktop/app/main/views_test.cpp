// The wiring list's conversations for the graph's details pane: the chat
// view of a subagent, and of the pane the trail leads back to.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/app/main/views.hpp"
#include "desktop/app/testkit/home.hpp"
#include "desktop/core/state/tabs.hpp"
#include "desktop/app/online/online.hpp"
#include "desktop/app/workspace/api/window_action.hpp"
#include "desktop/kit/input.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith;
using namespace varlith::graph;
namespace kc = varlith::core;

GraphNode agent(std::string id, std::string kind, std::string parent, std::optional<std::int64_t> window) {
  GraphNode n;
  n.id = n.label = std::move(id);
  n.kind = std::move(kind);
  n.parent = std::move(parent);
  n.window = window;
  return n;
}

TEST(GraphConversations, TheDetailsPaneHoldsTheChatView) {
  ui::test::TestApp t;
  kit::init(t.app);
  t.app.set_global(UiExecutor{&t.exec});
  GraphView init;
  init.machine_label = "box";
  init.session_name = "bars";
  Graph g;
  g.session = "bars";
  g.nodes = {agent("%1", "pane", "", 1), agent("%1/a1", "subagent", "%1", std::nullopt)};
  g.edges = {{"%1", "%1/a1", "spawn"}};
  init.model = g;
  init.agent_version = kc::version::Version{};
  init.agent_version->chat = 2;
  init.agent_version->chatSubagents = 1;
  init.connector = kc::make_connector([](bool) -> kc::Task<kc::Result<kc::ApiTarget>> {
    co_return kc::fail(kc::Error{"kelm is not running on this machine", {}, {}});
  });
  init.conversations = graph_conversations();
  auto view = t.app.create<GraphView>(std::move(init));
  ui::AppWindow& window = t.open([&](ui::AppWindow& w) { return render_graph_page(view, w); }, {1280, 800});
  t.run_until_idle();
  auto find = [&](const std::string& id) -> const ui::FrameNode* {
    for (const ui::FrameNode& n : window.nodes())
      if (n.element->id_ == id) return &n;
    return nullptr;
  };
  auto ids = [&] {
    std::string out;
    for (const ui::FrameNode& n : window.nodes())
      if (!n.element->id_.empty()) out += n.element->id_ + " ";
    return out;
  };

  ASSERT_TRUE(t.click("graph-node-1", &window));
  t.run_until_idle();
  ASSERT_TRUE(view.read(t.app).details_view);
  ASSERT_TRUE(find("graph-details"));
  EXPECT_FLOAT_EQ(find("graph-details")->element->bounds.w, 560);
  EXPECT_TRUE(find("chat-status")) << ids();
  EXPECT_FALSE(find("chat-input")) << "a subagent is not typed to";

  // The trail's pane gets its own conversation, which takes typing.
  ASSERT_TRUE(t.click("graph-trail-0", &window));
  t.run_until_idle();
  EXPECT_EQ(view.read(t.app).selected_node, "%1");
  EXPECT_FLOAT_EQ(find("graph-details")->element->bounds.w, 560);
  EXPECT_TRUE(find("chat-input")) << ids();
}

// Every kind tabs.json holds is brought back by the view that registered
// it, and the key it comes back with saves it as it was: the saved file of
// every kind reads back into the same tabs.
TEST(SavedKinds, EveryKindComesBackThroughItsRegistration) {
  namespace st = kc::state;
  namespace api = workspace::api;
  ui::test::TestApp t;
  register_views(t.app);
  auto saved = st::load_saved_tabs_from(std::filesystem::path(DESKTOP_STATE_TESTDATA) / "tabs_every_kind.json");
  ASSERT_TRUE(saved);
  desk_test::TempDir vault("saved-kinds-vault");
  for (st::SavedTab tab : saved->tabs) {
    if (tab.kind == "term") continue;
    const api::ItemKind* kind = api::find_item_kind(t.app, tab.kind);
    ASSERT_TRUE(kind && kind->restore && kind->save) << tab.kind;
    if (tab.kind == "vault") {
      EXPECT_FALSE(kind->restore(tab)) << "a vault whose folder is gone stays closed";
      tab = st::saved_tab(st::tab::Vault{vault.path()});
    }
    auto args = kind->restore(tab);
    ASSERT_TRUE(args) << tab.kind;
    const api::ItemKey key = api::item_key(t.app, tab.kind, *args);
    auto again = kind->save(key);
    ASSERT_TRUE(again) << tab.kind;
    if (auto graph = st::saved_tab_as<st::tab::Graph>(tab)) {
      // The window a graph is scoped to is its item's to save, not its key's.
      EXPECT_EQ(args->graph_window, graph->window);
      graph->window.reset();
      tab = st::saved_tab(*graph);
    }
    EXPECT_EQ(*again, tab) << tab.kind;
  }
  for (std::string_view unsaved : {"ghosts", "diff", "changes", "whats_new", "chat", "subagent"}) {
    const api::ItemKind* kind = api::find_item_kind(t.app, unsaved);
    ASSERT_TRUE(kind) << unsaved;
    EXPECT_FALSE(kind->save) << unsaved;
  }
}

// The titles the views give the tabs of their kinds whose items give none.
TEST(SavedKinds, EveryKindTitlesItsTabs) {
  namespace api = workspace::api;
  using kc::state::LocalTarget;
  ui::test::TestApp t;
  register_views(t.app);
  struct Case {
    api::ItemKey key;
    std::optional<std::int64_t> window;
    std::string want;
  } cases[] = {
      {{"docs", LocalTarget{}}, {}, "Documents · here"},
      {{"metrics", LocalTarget{}}, {}, "Metrics · here"},
      {{"ghosts", LocalTarget{}}, {}, "Ghost shells · here"},
      {{"graph", LocalTarget{}, ""}, {}, "Agents · here"},
      {{"graph", LocalTarget{}, "bars"}, {}, "Agents · here › bars"},
      {{"graph", LocalTarget{}, "bars"}, 2, "Agents · here › bars › 2"},
      {{"diff", LocalTarget{}, "%3"}, {}, "Changes · here › %3"},
      {{"changes", LocalTarget{}, "s1", {}, 2}, {}, "Changes · here › s1"},
      {{"settings"}, {}, "Settings"},
      {{"shortcuts"}, {}, "Shortcuts"},
      {{"whats_new"}, {}, "What's New"},
      {{"vault", {}, {}, "/home/u/notes"}, {}, "Vault · notes"},
      {{"vault", {}, {}, "/home/u/notes/"}, {}, "Vault · notes"},
      {{"doc", LocalTarget{}, "a//b/"}, {}, "Doc · here › a › b"},
      {{"doc", LocalTarget{}, "x\x1b[1m"}, {}, "Doc · here › x[1m"},
  };
  for (auto& c : cases) {
    const api::ItemKind* kind = api::find_item_kind(t.app, c.key.kind);
    ASSERT_TRUE(kind && kind->title) << c.key.kind;
    EXPECT_EQ(kind->title(c.key, c.key.machine ? "here" : "", c.window), c.want) << c.key.kind;
  }
}

// The window's menu entry for a worker's changes reaches the view that opens
// them: a wiring list that drops the diff view leaves the entry doing nothing.
TEST(WindowActions, TheViewThatOpensTheTabCarriesOutItsAction) {
  namespace api = varlith::workspace::api;
  ui::test::TestApp t;
  register_views(t.app);
  EXPECT_NE(api::find_window_action(t.app, "workspace::ShowWorkerChanges"), nullptr);
  EXPECT_EQ(api::find_window_action(t.app, "workspace::NoSuchAction"), nullptr);
}

}  // namespace

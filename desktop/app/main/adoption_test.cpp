// What the answers of an adoption and of the graph reads leave in the
// window: the adoption's notes and the role field on the coordinator's
// machine; the tallies and session graphs kept, replaced or dropped by who
// answered how, with the model told only of a change.
#include <gtest/gtest.h>

#include "desktop/app/testkit/workspace.hpp"
#include "desktop/app/workspace/adoption.hpp"
#include "desktop/app/views/sidebar/panel.hpp"

namespace adoption_answers_test {

using namespace varlith;
using namespace varlith::workspace;
namespace kc = varlith::core;

const RemoteTarget kStudio{"studio", "Studio"};

struct Answers : desk_test::BareWorkspace {
  int told = 0;
  ui::Subscription sub;
  void prepare(Workspace& ws) override {
    ws.tabs_restored = true;
    ws.run_offline = true;
  }
  void SetUp() override {
    sidebar::register_sidebar(t.app);
    BareWorkspace::SetUp();
    with([](Workspace& ws, Cx& cx) { host_views(ws, cx); });
    sub = t.app.observe_raw(e->read(t.app).model.graphs.id(), [this](ui::App&) { told++; });
  }
  const model::Graphs& graphs() { return e->read(t.app).model.graphs.read(t.app); }
  void tally(const SavedTarget& m, kc::Result<kc::answers::GraphSessionList> r) {
    with([&](Workspace& ws, Cx& cx) { apply_graph_summaries(ws, m, r, cx); });
  }
  static kc::answers::GraphSessionList list(std::vector<kc::graph::GraphSummary> s) {
    kc::answers::GraphSessionList l;
    l.sessions = std::move(s);
    return l;
  }
  std::optional<AdoptionNote> note() { return e->read(t.app).dock.adoption_note; }
};

TEST_F(Answers, TalliesKeepWhatAnUnreachableMachineToldAndDropOnA404) {
  tally(kStudio, list({{"a", 1, 0, 0, 0}, {"b", 2, 1, 1, 0}, {"a", 3, 2, 0, 1}}));
  EXPECT_EQ(told, 1);
  ASSERT_EQ(graphs().graph_summaries.size(), 2u);
  EXPECT_EQ(graphs().graph_summaries.at({kStudio, "a"}).nodes, 3u);  // the later one
  EXPECT_TRUE(graphs().graph_read.contains(kStudio));
  tally(kStudio, list({{"b", 2, 1, 1, 0}, {"a", 3, 2, 0, 1}}));
  EXPECT_EQ(told, 1);  // the same tally again
  // A graph of a session no view shows, then a machine that timed out.
  with([&](Workspace& ws, Cx&) { poke(ws.model.graphs).graphs[{kStudio, "a"}] = kc::graph::Graph{"a", {}, {}}; });
  tally(kStudio, kc::fail("timed out"));
  EXPECT_EQ(told, 1);
  EXPECT_EQ(graphs().graph_summaries.size(), 2u);
  EXPECT_EQ(graphs().graphs.size(), 1u);
  tally(kStudio, kc::fail(kc::status_error(404)));
  EXPECT_EQ(told, 2);
  EXPECT_TRUE(graphs().graph_summaries.empty());
  EXPECT_FALSE(graphs().graph_read.contains(kStudio));
  EXPECT_TRUE(graphs().graphs.empty());  // not shown: gone at the machine's tally
  tally(kStudio, kc::fail(kc::status_error(404)));
  EXPECT_EQ(told, 2);
  // This machine's failure of any kind is an empty answer.
  tally(LocalTarget{}, list({{"x", 1, 0, 0, 0}}));
  tally(LocalTarget{}, kc::fail("connection refused"));
  EXPECT_EQ(told, 4);
  EXPECT_TRUE(graphs().graph_summaries.empty());
}

// The tallies follow the machines the tabs show: a machine no tab shows
// loses what it told at the next even pass, with one redraw.
TEST_F(Answers, AMachineNoTabShowsLosesItsTalliesAtTheNextEvenPass) {
  tally(kStudio, list({{"a", 1, 0, 0, 0}}));
  with([&](Workspace& ws, Cx&) { poke(ws.model.graphs).graphs[{kStudio, "a"}] = kc::graph::Graph{"a", {}, {}}; });
  ASSERT_EQ(graphs().graph_summaries.size(), 1u);
  int before = told;
  with([&](Workspace& ws, Cx& cx) { workspace_tick(ws, 3, cx); });
  EXPECT_EQ(graphs().graph_summaries.size(), 1u) << "odd passes read no tallies";
  with([&](Workspace& ws, Cx& cx) { workspace_tick(ws, 4, cx); });
  EXPECT_TRUE(graphs().graph_summaries.empty());
  EXPECT_TRUE(graphs().graph_read.empty());
  EXPECT_TRUE(graphs().graphs.empty());
  EXPECT_EQ(told, before + 1);
  with([&](Workspace& ws, Cx& cx) { workspace_tick(ws, 6, cx); });
  EXPECT_EQ(told, before + 1) << "nothing more to drop";
}

TEST_F(Answers, ASessionGraphIsKeptOnlyWhenItDiffers) {
  kc::graph::Graph g{"bars", {kc::graph::GraphNode{.id = "%1", .kind = "pane"}}, {}};
  auto apply = [&](kc::Result<kc::graph::Graph> r) {
    with([&](Workspace& ws, Cx& cx) { apply_session_graph(ws, LocalTarget{}, "bars", std::move(r), cx); });
  };
  apply(g);
  apply(g);
  EXPECT_EQ(told, 1);
  apply(kc::fail("down"));
  EXPECT_EQ(graphs().graphs.at({LocalTarget{}, "bars"}), g);
  g.nodes[0].briefAt = 1;
  apply(g);
  EXPECT_EQ(told, 2);
}

TEST_F(Answers, TheAdoptionsAnswerNotesAndOffersTheRoleWhereTheRunIs) {
  AdoptAsked asked{"C", "P", "studio/%4", kStudio, LocalTarget{}};
  kc::Error refused{"it would loop (409)", {}, {}};
  with([&](Workspace& ws, Cx& cx) {
    apply_adopt_answer(ws, asked, kc::fail(std::move(refused).caused_by(kc::Error{"loop", {}, {}})), cx);
  });
  EXPECT_EQ(note(), (AdoptionNote{"C was not adopted: it would loop (409): loop", false}));
  kc::orch::Adopted answer;
  answer.told = std::unordered_map<std::string, std::string>{{"studio/%4", "at turn end"}};
  // This machine's kelm without roles: the note, no field.
  with([&](Workspace& ws, Cx& cx) { apply_adopt_answer(ws, asked, answer, cx); });
  EXPECT_EQ(note(), (AdoptionNote{"C is now a worker of P, with its conversation so far. It is working, so it is told "
                                  "once its turn ends.",
                                  true}));
  auto field = [&] {
    auto& f = sidebar::sidebar_panel(e->read(t.app).dock.panels)->menus().read(t.app).role_field;
    return f ? std::optional(f->at) : std::nullopt;
  };
  EXPECT_FALSE(field());
  answer.told->clear();
  with([&](Workspace& ws, Cx& cx) {
    LocalReady ready;
    ready.version.chatSubagents = 1;
    ws.machine.local_agent = ready;
    apply_adopt_answer(ws, asked, answer, cx);
  });
  EXPECT_EQ(note()->text, "C is now a worker of P, with its conversation so far.");
  EXPECT_EQ(field(), (sidebar::RoleAddress{LocalTarget{}, "studio/%4"}));
}

}  // namespace adoption_answers_test

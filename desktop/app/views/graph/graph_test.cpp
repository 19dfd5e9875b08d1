// The graph page's geometry (zoom, wheel, fit, layout, a window's scope),
// its saved layout file, the all-sessions merge, how answers are applied,
// and its reads of a real share.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "desktop/app/model/graph_model.hpp"
#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/home.hpp"
#include "desktop/app/testkit/memory_limit.hpp"
#include "desktop/app/testkit/proxy.hpp"
#include "desktop/app/testkit/share.hpp"
#include "desktop/app/views/graph/adoption.hpp"
#include "desktop/app/views/graph/cards.hpp"
#include "desktop/app/views/graph/details.hpp"
#include "desktop/app/views/graph/geometry.hpp"
#include "desktop/app/views/graph/graph_view.hpp"
#include "desktop/app/views/graph/history_panel.hpp"
#include "desktop/app/views/graph/saved_layout.hpp"
#include "desktop/core/agent.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/net.hpp"
#include "desktop/kit/input.hpp"
#include "desktop/ui/test/testkit.hpp"
#include <fmt/format.h>
#include "kelm/testkit/fake_account.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/testkit/tls.hpp"

namespace varlith::graph {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of HistoryStatus and not in the unnamed one below. The danger flag is written out too, because
// two statuses may share their text and differ only in it, and a failed comparison would otherwise
// print two equal lines.
void PrintTo(const HistoryStatus& s, std::ostream* os) { *os << s.text << (s.danger ? " (danger)" : ""); }
}  // namespace varlith::graph

namespace {

using namespace varlith::graph;
using varlith::AdoptionRefusal;
namespace kc = varlith::core;
namespace fs = std::filesystem;

// Builds the least a graph node needs; tests set the other fields on the result. A node without a
// window keeps nullopt, which is not the same as window 0: the scope and click tests below rely on
// that difference.
GraphNode node(std::string id, std::string kind = "pane", std::optional<std::int64_t> window = std::nullopt) {
  GraphNode n;
  n.id = std::move(id);
  n.kind = std::move(kind);
  n.window = window;
  return n;
}
// A pair compares with == and is printed by GoogleTest with both coordinates, so a wrong place
// shows its numbers on failure.
std::pair<float, float> xy(ui::Point p) { return {p.x, p.y}; }
// The first argument is the parent, the second the node below it. The default kind "orch" is the
// one that makes a worker of its coordinator; "team", "spawn" and "subagent" edges have to be
// asked for by name.
GraphEdge edge(std::string from, std::string to, std::string kind = "orch") { return {from, to, kind}; }

// Pure functions over a ZoomPan: each takes the state and returns the next one, so the loops feed
// every result back in to reach the limits. The screen place of a canvas point is point × zoom +
// pan, which is what the pan values below are worked out from.
TEST(GraphGeometry, ZoomStepsWheelAndFit) {
  ZoomPan z;
  std::vector<float> in;
  for (int i = 0; i < 5; ++i) in.push_back((z = zoom_step(z, 1.25f, {800, 600})).zoom);
  // The fourth step would be 1.25^4 = 2.44 and is held at 2.0, and a fifth changes nothing more.
  // Exact equality is fine here, since 1.25, 1.5625, 1.953125 and 2.0 are all exact in a float.
  EXPECT_EQ(in, (std::vector<float>{1.25f, 1.5625f, 1.953125f, 2.0f, 2.0f}));
  z = {};
  std::vector<float> out;
  for (int i = 0; i < 8; ++i) out.push_back((z = zoom_step(z, 0.8f, {800, 600})).zoom);
  ASSERT_EQ(out.size(), 8u);
  // 0.8^7 is 0.2097152, still above the lower limit; the eighth step would give 0.168 and is held
  // at 0.2.
  EXPECT_FLOAT_EQ(out[6], 0.2097152f);
  EXPECT_FLOAT_EQ(out[7], 0.2f);
  // The canvas point under the centre stays there.
  auto once = zoom_step({}, 1.25f, {800, 600});
  // The centre of 800 × 600 is (400, 300). At zoom 1.25 that canvas point would be drawn at (500,
  // 375), so the pan takes back 100 and 75.
  EXPECT_FLOAT_EQ(once.pan.x, -100);
  EXPECT_FLOAT_EQ(once.pan.y, -75);

  // A zooming wheel multiplies by exp(dy / 100): 60 gives exp(0.6) = 1.82, 100 would give 2.72 and
  // is held at 2.0, and -100 gives 0.368. The exponential makes a turn forward and the same turn
  // back cancel out, as long as no limit is met.
  EXPECT_NEAR(wheel({}, {0, 60}, true, {0, 0}).zoom, std::exp(0.6f), 1e-5);
  EXPECT_FLOAT_EQ(wheel({}, {0, 100}, true, {0, 0}).zoom, 2.0f);
  EXPECT_NEAR(wheel({}, {0, -100}, true, {0, 0}).zoom, 0.368f, 1e-3);
  // With the third argument false the same wheel only pans: both deltas are added to the pan and
  // the zoom stays 1.
  auto panned = wheel({}, {5, 60}, false, {0, 0});
  EXPECT_EQ(std::make_tuple(panned.zoom, panned.pan.x, panned.pan.y), std::make_tuple(1.0f, 5.0f, 60.0f));
  auto about = wheel({}, {0, 100}, true, {100, 50});
  // At zoom 2 the point (100, 50) would land on (200, 100), so the pan becomes (-100, -50).
  EXPECT_FLOAT_EQ(about.pan.x, -100);  // the point under the pointer stays
  EXPECT_FLOAT_EQ(about.pan.y, -50);

  // One card of 220 px at x = 24 has its middle at 134; the middle of the viewport is 450, so the
  // pan is 450 - 134 = 316. A drawing that fits is not enlarged past zoom 1, and it is centred
  // across but left at the top, hence pan.y = 0.
  auto f = fit({{{24, 24}, 104}}, {900, 600});
  ASSERT_TRUE(f);
  EXPECT_FLOAT_EQ(f->zoom, 1.0f);
  EXPECT_FLOAT_EQ(f->pan.x, 316);
  EXPECT_FLOAT_EQ(f->pan.y, 0);
  EXPECT_FALSE(fit({{{24, 24}, 104}}, {0, 0})) << "no viewport size yet: the fit waits";
  // Without cards there is no box to fit, so the answer is empty and the caller's zoom and pan
  // have to stay as they are.
  EXPECT_FALSE(fit({}, {900, 600}));
  // A wide drawing shrinks, never below 0.2.
  std::vector<CardBox> wide;
  // The last card starts at 24 + 199 × 244 and ends at 48,800 px. Fitting that into 900 px would
  // need a zoom of about 0.018, far below the limit.
  for (int i = 0; i < 200; ++i) wide.push_back({{24 + 244.0f * float(i), 24}, 74});
  EXPECT_FLOAT_EQ(fit(wide, {900, 600})->zoom, 0.2f);
}

TEST(GraphGeometry, Layout) {
  // R over A and B, B first in the kept list; a second root after them.
  std::vector<GraphNode> nodes{node("B"), node("R"), node("A"), node("S")};
  // Siblings take their columns in the order of the node list, not of the edges: the edge to A
  // comes first here, yet B gets column 0. The parent stands over the middle of its children, (0 +
  // 1) / 2 = 0.5, and the next root S starts at the first free column, 2.
  auto l = layout_nodes(nodes, {edge("R", "A"), edge("R", "B")});
  EXPECT_EQ(l["B"], (Slot{0, 1}));
  EXPECT_EQ(l["A"], (Slot{1, 1}));
  EXPECT_EQ(l["R"], (Slot{0.5f, 0}));
  EXPECT_EQ(l["S"], (Slot{2, 0}));
  // A slot becomes a point as 24 + slot × 244 across and 24 + depth × (tallest card + 56) down. R
  // is at 24 + 0.5 × 244 = 146, and with a tallest card of 104 the rows are 160 px apart.
  EXPECT_FLOAT_EQ(node_point("R", {}, l, 104)->x, 146);
  EXPECT_FLOAT_EQ(node_point("B", {}, l, 104)->y, 24 + 160);
  EXPECT_EQ(xy(*node_point("B", {{"B", {5, 6}}}, l, 104)), xy({5, 6})) << "a manual place wins";
  // An id the layout does not hold gives no point, and not the corner of the canvas, so callers
  // must check before they dereference.
  EXPECT_FALSE(node_point("nowhere", {}, l, 104));

  // A node listed twice takes its later place among its siblings.
  auto twice = layout_nodes({node("R"), node("A"), node("B"), node("A")}, {edge("R", "A"), edge("R", "B")});
  EXPECT_EQ(twice["B"], (Slot{0, 1}));
  EXPECT_EQ(twice["A"], (Slot{1, 1}));

  // Depth 2 with a tallest card of 104.
  auto deep = layout_nodes({node("a"), node("b"), node("c")}, {edge("a", "b"), edge("b", "c")});
  // Two rows down: 24 + 2 × 160 = 344.
  EXPECT_FLOAT_EQ(node_point("c", {}, deep, 104)->y, 344);

  // The first edge into a node places it; a cycle with no root lands on
  // row 0 after the rooted trees.
  auto two = layout_nodes({node("p1"), node("p2"), node("c"), node("x"), node("y")},
                          {edge("p2", "c"), edge("p1", "c"), edge("x", "y"), edge("y", "x")});
  // p1 is left childless in column 0, because c was already given to p2 by the earlier edge; p2
  // and c share column 1. x and y point at each other, so neither is a root, and they follow in
  // columns 2 and 3 instead of being dropped or walked forever.
  EXPECT_EQ(two["c"].depth, 1u);
  EXPECT_EQ(two["p2"].slot, two["c"].slot);
  EXPECT_EQ(two["x"], (Slot{2, 0}));
  EXPECT_EQ(two["y"], (Slot{3, 0}));

  // Another machine's answer may be a very long chain: no recursion.
  std::vector<GraphNode> chain;
  // Node 0 has no parent, so the links begin at i = 1 and the 100,000 nodes form one single path.
  // A walk that called itself once for each level could run out of stack on it; the layout and the
  // window scope both have to get through.
  std::vector<GraphEdge> links;
  for (int i = 0; i < 100000; ++i) {
    chain.push_back(node(std::to_string(i)));
    if (i) links.push_back(edge(std::to_string(i - 1), std::to_string(i)));
  }
  auto long_layout = layout_nodes(chain, links);
  EXPECT_EQ(long_layout["99999"].depth, 99999u);
  // None of the nodes has a window yet. Asking for window 0 has to find nothing, which fails if a
  // missing window is read as 0.
  auto scoped = window_scope_of(chain, links, 0);
  EXPECT_TRUE(scoped.nodes.empty());
  // Only node 50000 is in window 3. It keeps itself, the 49,999 nodes below it and the 50,000
  // above it, which makes all 100,000; the ones above are context only, as they are not in the
  // window themselves.
  chain[50000].window = 3;
  scoped = window_scope_of(chain, links, 3);
  EXPECT_EQ(scoped.nodes.size(), 100000u);
  EXPECT_EQ(scoped.context.size(), 50000u);
}

// Every id finds its first node among 3,000, each listed twice, and no
// other id finds one.
TEST(GraphGeometry, TheIndexOfNodeIds) {
  // The second round repeats every id, so list positions 3000 to 5999 are duplicates. Only the
  // positions of the first round may come back.
  std::vector<GraphNode> nodes;
  for (int round = 0; round < 2; round++)
    for (int i = 0; i < 3000; i++) nodes.push_back(node(fmt::format("%{}", i)));
  const NodeIndex index(nodes);
  ASSERT_EQ(index.first_of.size(), nodes.size());
  // Two ways to the same answer: find goes from an id to its first position, while first_of goes
  // from any list position to the first one with that id. Position 3005 holds "%5" again, so both
  // give 5.
  for (std::size_t i = 0; i < nodes.size(); i++) {
    EXPECT_EQ(index.find(nodes[i].id), i % 3000) << nodes[i].id;
    EXPECT_EQ(index.first_of[i], i % 3000) << nodes[i].id;
  }
  // Ids that were not put in must end with nothing and not with a neighbour's position. The empty
  // id and a default-made index, which has no nodes behind it, have to answer in the same way.
  for (int i = 3000; i < 9000; i++) EXPECT_FALSE(index.find(fmt::format("%{}", i))) << i;
  EXPECT_FALSE(index.find(""));
  EXPECT_FALSE(NodeIndex().find("%1"));
}

// The seeds are the panes of the asked window. From them the scope goes down to everything below
// and up to their ancestors, which are kept as context only.
TEST(GraphGeometry, AWindowKeepsItsPanesWhatIsBelowAndTheirAncestors) {
  auto remote = node("studio/%9", "pane", 1);
  remote.session = "other";  // a node of another session is never a seed
  // For window 1 the seeds are w1 and w2. sub comes in from below w1, although it has no window,
  // and lead from above it; sib stands beside them in window 2 and is left out.
  std::vector<GraphNode> nodes{node("lead", "pane", 0), node("w1", "pane", 1), node("sib", "pane", 2),
                               node("sub", "subagent"), remote, node("w2", "pane", 1)};
  std::vector<GraphEdge> edges{edge("lead", "w1"), edge("lead", "sib"), edge("w1", "sub", "subagent"),
                               edge("w2", "w1", "team")};
  auto s = window_scope_of(nodes, edges, 1);
  std::vector<std::string> kept;
  for (auto& n : s.nodes) kept.push_back(n.id);
  // The kept nodes stay in the order of the node list, not in the order in which they were found.
  EXPECT_EQ(kept, (std::vector<std::string>{"lead", "w1", "sub", "w2"}));
  // w2 is above w1 as well, but it is in the window itself, so it is no context node.
  EXPECT_EQ(s.context, (std::unordered_set<std::string>{"lead"}));
  EXPECT_EQ(s.edges.size(), 3u) << "the sibling's edge is not kept";
  EXPECT_TRUE(window_scope_of(nodes, edges, 7).nodes.empty());
  // Of several "orch" edges into one node the last one counts here, and other kinds are passed
  // over: b wins over a, and the team edge from c does not matter. The layout and the adoption
  // checks go by the first edge in, so the two must not be exchanged.
  EXPECT_EQ(collect_orch_parents({edge("a", "w"), edge("b", "w"), edge("c", "w", "team")}).at("w"), "b");
}

// A key is the machine's label and the session's name. The view over all sessions has an empty
// session name and stores its places under "*", so it does not share them with any one session's
// view.
TEST(GraphSavedLayout, TheFileAndItsKeys) {
  EXPECT_EQ(layout_key("box", "bars"), "box › bars");
  EXPECT_EQ(layout_key("box", ""), "box › *");

  // The refused texts are places with three numbers or one, a list where the places by id should
  // be, text after the object, a number too large for a float (1e39) and a list at the top.
  // Trailing white space is fine. One bad entry refuses the whole text and not only that entry.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"box › bars":{"%1":[120,40]}})", true}, {"{} \n\t ", true},
      {R"({"k":{"%1":[1,2,3]}})", false},         {R"({"k":{"%1":[1]}})", false},
      {R"({"k":[]})", false},                      {R"({} x)", false},
      {R"({"k":{"%1":[1e39,0]}})", false},        {"[]", false},
  };
  for (auto& c : cases) EXPECT_EQ(parse_graph_state_map(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(xy(parse_graph_state_map(cases[0].text)->at("box › bars").at("%1")), xy({120, 40}));

  fs::path dir = kelm::testkit::tempDir("graph-layout");
  fs::path file = dir / "desktop" / "graph.json";
  // Neither the file nor its folder exists yet, and reading that is an empty map rather than a
  // failure.
  EXPECT_TRUE(load_graph_state(file).empty());
  // A reset with no file: the folder and an empty object.
  save_graph_state(file, "box › bars", {});
  EXPECT_EQ(kc::read_file(file).value_or("?"), "{}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the permission bits are compared: the file may be read and written by its owner and by no
  // one else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another view's key survives a save; an empty set removes only its key.
  save_graph_state(file, "box › *", {{"%2", {1.5f, 2}}});
  // Each save names one view's key and hands over that view's full set of places, so the other
  // keys have to be read from the file and written back.
  save_graph_state(file, "box › bars", {{"%1", {120, 40}}});
  auto all = load_graph_state(file);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(xy(all["box › *"].at("%2")), xy({1.5f, 2}));
  save_graph_state(file, "box › bars", {});
  all = load_graph_state(file);
  EXPECT_EQ(all.size(), 1u);
  EXPECT_TRUE(all.count("box › *"));
  // The exact text, with its two-space indents and its floats written as 1.5 and 2.0, is pinned
  // here; a change of the writer's format shows up in this line.
  EXPECT_EQ(kc::read_file(file).value_or(""), "{\n  \"box › *\": {\n    \"%2\": [\n      1.5,\n      2.0\n    ]\n  }\n}");

  // A file past the bound reads as malformed, so the next save starts anew.
  std::string big = R"({"k":{"%1":[1,2]},"pad":{)";
  // The padding is well-formed JSON of the right shape, so nothing but its length can make the
  // file unreadable. The loop stops at the bound or just past it, and the closing braces take the
  // text over it.
  for (int i = 0; big.size() < kMaxGraphState; ++i) big += (i ? "," : "") + fmt::format(R"("n{}":[0,0])", i);
  big += "}}";
  // The stream is a temporary, closed at the end of this statement, so the text is in the file
  // before the next line reads it.
  std::ofstream(file, std::ios::trunc) << big;
  EXPECT_TRUE(load_graph_state(file).empty());
  fs::remove_all(dir);
}

// One session's answer in the form the merge takes: a Result, so that successes and failures can
// stand in one list.
kc::Result<Graph> answer(std::vector<GraphNode> nodes, std::vector<GraphEdge> edges) {
  Graph g;
  g.nodes = std::move(nodes);
  g.edges = std::move(edges);
  return g;
}

// The merge takes two lists that run in step: the i-th answer belongs to the i-th session name. A
// failed session is left out as long as another one brought nodes.
TEST(GraphRead, EverySessionMergedInListOrder) {
  auto own = node("%3");
  own.session = "own";
  // s1 gives %1 and %2. s3 lists %2 again, which stays with s1, and brings %3, whose own session
  // "own" is kept in place of "s3". The repeated "orch" edge counts once, while the team edge
  // between the same two nodes is a second edge.
  auto m = merge_session_graphs(
      {"s1", "s2", "s3"},
      {answer({node("%1"), node("%2")}, {edge("%1", "%2")}), kc::fail(kc::Error{"s2 is gone", {}, {}}),
       answer({node("%2"), own}, {edge("%1", "%2"), edge("%1", "%2", "team")})});
  ASSERT_TRUE(m) << m.error().chain();
  ASSERT_EQ(m->graph.nodes.size(), 3u);
  EXPECT_EQ(m->node_sessions, (std::unordered_map<std::string, std::string>{{"%1", "s1"}, {"%2", "s1"}, {"%3", "own"}}));
  EXPECT_EQ(m->graph.edges.size(), 2u);

  // When no session answered, the first failure in list order stands for them all.
  auto failed = merge_session_graphs({"a", "b"}, {kc::fail(kc::Error{"first", {}, {}}), kc::fail(kc::Error{"second", {}, {}})});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "first");
  // Failures beside sessions with no nodes: the first failure still shows.
  EXPECT_FALSE(merge_session_graphs({"a", "b"}, {answer({}, {}), kc::fail(kc::Error{"b", {}, {}})}));
  // No sessions at all is not a failure: the result is an empty graph.
  auto none = merge_session_graphs({}, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->graph.nodes.empty());
}

// Answers are put into the view directly, without a connection, so each step shows what one answer
// changes in the error, the model and the pending fit.
TEST(GraphRead, AnswersFailuresAndTheFit) {
  ui::test::TestApp t;
  ui::App& app = t.app;
  GraphView init;
  init.machine_label = "box";
  init.session_name = "bars";
  auto e = app.create<GraphView>(std::move(init));
  auto apply = [&](kc::Result<MergedGraph> r) {
    e.update(app, [&](GraphView& v, Cx& cx) { apply_graph_answer(v, std::move(r), cx); });
  };
  auto view = [&]() -> const GraphView& { return e.read(app); };
  // Cleared first, so that a fit found pending after the first nodes can only come from that
  // answer.
  e.update(app, [](GraphView& v, Cx&) { v.fit_pending = false; });
  // A 404 is the one status with words of its own, as it means the other side does not know the
  // request. Others, such as the 401 further down, show as plain HTTP status after the common
  // opening.
  apply(kc::fail(kc::status_error(404)));
  EXPECT_EQ(view().graph_error, "This machine's kelm does not report the agent graph yet. `kelm upgrade` there.");
  apply(MergedGraph{*answer({node("%1")}, {}), {}});
  EXPECT_FALSE(view().graph_error);
  EXPECT_TRUE(view().fit_pending) << "the first nodes are fitted";
  e.update(app, [](GraphView& v, Cx&) { v.fit_pending = false; });
  apply(MergedGraph{*answer({node("%1"), node("%2")}, {}), {}});
  EXPECT_FALSE(view().fit_pending) << "later answers keep the zoom and pan";
  // The text shown is the whole chain, the error and then its cause, joined by ": ".
  apply(kc::fail(kc::error_with_cause("kelm is not running on this machine", kc::Error{"gone", {}, {}})));
  EXPECT_EQ(view().graph_error, "Could not read the graph: kelm is not running on this machine: gone");
  ASSERT_TRUE(view().model);
  EXPECT_EQ(view().model->nodes.size(), 2u) << "a failure keeps the last graph";
  apply(kc::fail(kc::status_error(401)));
  EXPECT_EQ(view().graph_error, "Could not read the graph: HTTP 401");
  EXPECT_EQ(graph_title(view()), "Agents · box › bars");

  // The scope: "This session" widens a window's view and fits; the owner
  // re-scopes; "All sessions" only asks.
  std::vector<std::optional<std::int64_t>> scopes;
  int all = 0;
  // The handler gets the event as an untyped pointer. The cast is right only because the
  // subscription names the same type in its typeid; change one and the other has to follow.
  auto sub = t.app.subscribe_raw(e.id(), typeid(ScopeChanged), [&](const void* ev, ui::App&) {
    scopes.push_back(static_cast<const ScopeChanged*>(ev)->window);
  });
  auto sub_all = t.app.subscribe_raw(e.id(), typeid(ShowAllSessions), [&](const void*, ui::App&) { ++all; });
  // Four of these calls leave a trace: window 3 is announced once, its repetition is not, going
  // back to the session is announced as nullopt, and the last call only sends its own request.
  // fit_pending is cleared in the middle so that the true found at the end comes from
  // show_this_session.
  e.update(app, [](GraphView& v, Cx& cx) {
    show_this_session(v, cx);  // already the session: nothing
    show_graph_window(v, 3, cx);
    show_graph_window(v, 3, cx);
    v.fit_pending = false;
    show_this_session(v, cx);
    show_all_sessions(v, cx);
  });
  // Emitted events wait in a queue, so both lists would still be empty without this.
  t.app.flush_effects();
  EXPECT_EQ(scopes, (std::vector<std::optional<std::int64_t>>{3, std::nullopt}));
  EXPECT_EQ(all, 1);
  EXPECT_FALSE(view().window_scope);
  EXPECT_TRUE(view().fit_pending);
}

// An answer is held once, in the model: alone it is the model, its own
// nodes and not a copy, and the page reads them where they are; what other
// machines add stands around it. After every answer and every input the
// model is what build_graph_model makes of the last of each, a new one only
// when it differs, and one that changed only what the cards say keeps the
// cards where they stood.
TEST(GraphRead, TheAnswerIsHeldOnceInTheModel) {
  namespace agents = varlith::core::agents;
  ui::test::TestApp t;
  // The kit has to be set up before the page is first drawn.
  kit::init(t.app);
  GraphView init;
  init.machine_label = "box";
  init.session_name = "bars";
  auto e = t.app.create<GraphView>(std::move(init));
  t.open([&](ui::AppWindow& w) { return render_graph_page(e, w); }, {1280, 800});
  t.run_until_idle();
  auto v = [&]() -> const GraphView& { return e.read(t.app); };
  // The address of the node list is taken before the move. Moving a vector hands over its storage,
  // so an equal address later proves that no copy was made on the way into the model.
  auto apply = [&](Graph g) {
    MergedGraph m{std::move(g), {}};
    const GraphNode* sent = m.graph.nodes.data();
    e.update(t.app, [&](GraphView& g, Cx& cx) { apply_graph_answer(g, std::move(m), cx); });
    t.run_until_idle();
    return sent;
  };
  // "home" is the name under which the other machines know this one: a parent written "home/%1" is
  // this machine's %1.
  auto input = [&](std::vector<MachineAgents> machines) {
    e.update(t.app, [&](GraphView& g, Cx& cx) { set_graph_input(g, "home", std::move(machines), cx); });
    t.run_until_idle();
  };

  Graph first{"bars", {node("%1", "pane", 1), node("%2", "pane", 2), node("%3", "pane", 3)}, {edge("%1", "%2")}};
  // The parent is a pane of a machine that has not reported yet, so at first the model is the
  // answer alone. The first step below brings that machine in.
  first.nodes[2].parent = "studio/%9";
  const GraphNode* sent = apply(first);
  ASSERT_TRUE(v().model);
  EXPECT_EQ(v().model->nodes.data(), sent) << "the answer's nodes are the model's";
  ASSERT_TRUE(v().page_layout);
  EXPECT_EQ(v().page_layout->kept.nodes.data(), v().model->nodes.data()) << "the page reads the model in place";

  // Studio's %9 coordinates %3 and its %7 works for %1.
  auto studio = [](std::string seven_state) {
    agents::AgentPane nine, seven;
    nine.id = "%9", nine.session = "s", nine.agent = "claude", nine.state = "idle";
    seven.id = "%7", seven.session = "s", seven.agent = "claude", seven.state = std::move(seven_state);
    seven.orch = agents::PaneOrch{.run = "r", .role = "worker", .parent = "home/%1"};
    return std::vector<MachineAgents>{{"studio", "Studio", true, {nine, seven}, {}}};
  };
  // second changes one state in the answer and third adds a node to it: the first must leave the
  // cards where they are, the second must place them anew.
  Graph second = first;
  second.nodes[1].state = "working";
  Graph third = second;
  third.nodes.push_back(node("%4", "pane", 4));
  // Each step says what to do, which answer and machines should then be in force, and whether it
  // should bring a new model and a new placing of the cards. The steps build on one another, so
  // their order matters.
  struct Step {
    const char* what;
    std::function<void()> run;
    Graph answer;
    std::vector<MachineAgents> machines;
    bool new_model, placed;
  };
  const Step steps[] = {
      {"a coordinator in front, a worker after", [&] { input(studio("idle")); }, first, studio("idle"), true, true},
      {"the same input", [&] { input(studio("idle")); }, first, studio("idle"), false, false},
      {"the worker at work", [&] { input(studio("working")); }, first, studio("working"), true, false},
      {"an agent of the answer at work", [&] { apply(second); }, second, studio("working"), true, false},
      {"the same answer", [&] { apply(second); }, second, studio("working"), false, false},
      {"an agent more", [&] { apply(third); }, third, studio("working"), true, true},
      {"the other machine gone", [&] { input({}); }, third, {}, true, true},
  };
  // Both counters are read before the step and compared after it, so a step that should do nothing
  // is held to exactly no change.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const auto revision = v().model_revision;
    const auto placements = v().page_counts.placements;
    s.run();
    ASSERT_TRUE(v().model);
    // The expected model is built from scratch out of the last answer and the last machines, which
    // catches anything a former step left behind in the view.
    EXPECT_EQ(*v().model, varlith::build_graph_model(s.answer, "home", s.machines));
    EXPECT_EQ(v().model_revision, revision + (s.new_model ? 1 : 0));
    EXPECT_EQ(v().page_counts.placements, placements + (s.placed ? 1 : 0));
    // The header's count takes both "working" and "running" as at work, and it has to follow a new
    // state even when the cards were not placed again.
    std::size_t working = 0;
    for (const auto& n : v().model->nodes) working += n.state == "working" || n.state == "running";
    EXPECT_EQ(v().page_layout->working, working);
    std::vector<std::string> drawn, ids;
    for (const auto& [id, at] : drawn_positions(v())) drawn.push_back(id);
    for (const auto& n : v().model->nodes) ids.push_back(n.id);
    // Sorted on both sides, as only the set of ids matters here and not the order in which the
    // places are kept.
    std::sort(drawn.begin(), drawn.end());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(drawn, ids) << "every card is placed";
  }
}

// Each test gets a share of its own with a running agent. The connection jobs are called directly,
// with no page over them.
class GraphShare : public ::testing::Test, public desk_test::Share {
 protected:
  void SetUp() override { start("bars"); }
  void TearDown() override { stop(); }
  // The port is that of the running agent while the token is the caller's choice, so a wrong token
  // reaches the real agent and is turned down by it.
  kc::ApiTarget target(const std::string& token) const {
    kc::AgentRecord rec;
    rec.port = agent_json().value("port", 0);
    rec.token = token;
    return kc::loopback_target(rec);
  }
};

// Both jobs first use the target at hand, and on a refusal ask the connector for a fresh one and
// try once more. A second refusal is the answer; otherwise a token that stays bad would be asked
// for without end.
TEST_F(GraphShare, AnExpiredTargetIsAskedAfreshOnce) {
  struct Case {
    bool fresh_good;
  } cases[] = {{true}, {false}};
  for (auto& c : cases) {
    auto stale = target("expired");
    auto fresh = target(c.fresh_good ? agent_json().value("token", "") : "still-expired");
    // The connector captures by value, so the counter sits behind a shared pointer: copies of the
    // connector then count into the same number.
    auto asked = std::make_shared<std::atomic<int>>(0);
    // The argument tells what is wanted: false for the target at hand, which is the stale one
    // here, true for one made afresh. Only the second kind is counted.
    auto conn = kc::make_connector([=](bool f) -> kc::Task<kc::Result<kc::ApiTarget>> {
      if (f) ++*asked;
      co_return f ? fresh : stale;
    });
    auto g = kc::run_blocking(fetch_graph(conn, "bars"));
    // Two layers: the outer value says that the job ended with an answer, the inner one whether
    // that answer is a graph or an error.
    ASSERT_TRUE(g);
    EXPECT_EQ(*asked, 1);
    EXPECT_EQ(g->has_value(), c.fresh_good);
    if (!c.fresh_good) {
      EXPECT_EQ(g->error().chain(), "HTTP 401");
    }
    auto names = kc::run_blocking(graph_sessions_job(conn));
    ASSERT_TRUE(names);
    // The second job starts with the stale target again and has a retry of its own, so the count
    // goes from 1 to 2 in both cases.
    EXPECT_EQ(*asked, 2);
    if (c.fresh_good) {
      EXPECT_EQ(**names, (std::vector<std::string>{"bars"}));
    }
  }
}

}  // namespace

namespace {

// desk-graph and desk-workspace over a real share with three fake claude
// panes in session "bars".
class GraphTab : public desk_test::DeskShare {
 protected:
  // The fake agent is linked under the name "claude" and started by that path, one window for each
  // of the three names. In tmux, "=bars:" matches the session's name exactly and not as a prefix,
  // and -d keeps the new window from being selected.
  void SetUp() override {
    start_share("bars");
    fs::create_directories(dir / "bin");
    fs::create_symlink(KELM_FAKEAGENT_BIN, dir / "bin" / "claude");
    for (std::string name : {"lead", "w1", "w2"})
      ASSERT_TRUE(tmux_cmd({"new-window", "-d", "-t", "=bars:", "-n", name, (dir / "bin" / "claude").string(), "--box",
                            "claude"})
                      .ok());
  }
  void TearDown() override { stop_share(); }
  // The program and its subcommand go in front of the caller's arguments. emplace ends whatever
  // run of the program was held before, so a test can open it several times.
  void open_graph(std::vector<std::string> args, std::optional<desk_test::Env> env = std::nullopt) {
    args.insert(args.begin(), {DESK_GRAPH, "graph"});
    desk.emplace(std::move(args), env.value_or(this->env()), dir.string());
    ASSERT_TRUE(desk->started());
  }
  // desk-graph of session bars once its three agents and its version are read.
  nlohmann::json open_with_agents() {
    // Waits for the nodes and for the agent's version, which are read separately; adoption needs
    // both. The outcome of the wait is not checked here and the last state is returned in any
    // case, so callers have to assert on the number of nodes.
    open_graph({"--session", "bars", "--label", "box"});
    nlohmann::json s;
    desk_test::soon([&] {
      send("advance 2000");
      s = state();
      return s["nodes"].size() == 3 && !s["agent_version"].is_null();
    });
    return s;
  }
  // The drawn elements, or an empty list when the program gave no answer, so that loops over it
  // find nothing instead of failing.
  nlohmann::json elements() {
    auto lines = send("dump");
    return lines.empty() ? nlohmann::json::array() : lines[0]["elements"];
  }
  // Matches the whole id. An empty result means the element is not drawn now, which is how the
  // tests check that a button is absent.
  std::optional<nlohmann::json> element(const std::string& id) {
    for (auto& e : elements())
      if (e["id"] == id) return e;
    return std::nullopt;
  }
  std::string text(const std::string& id) {
    auto e = element(id);
    return e && e->contains("text") ? (*e)["text"].get<std::string>() : "";
  }
  // The text has to match in full; a part of a longer text does not count.
  bool has_text(const std::string& want) {
    for (auto& line : send("texts"))
      for (auto& t : line["texts"])
        if (t == want) return true;
    return false;
  }
};

TEST_F(GraphTab, TheSessionsCardsAndTheirSavedPlaces) {
  fs::path file = home / "desktop" / "graph.json";
  // The places of another view are written before the program starts. They must come through both
  // the save and the reset below.
  std::ofstream(file) << R"({"box › other":{"%9":[1,2]}})";
  open_graph({"--session", "bars", "--label", "box"});
  nlohmann::json s;
  ASSERT_TRUE(desk_test::soon([&] {
    send("advance 2000");
    s = state();
    return s["nodes"].size() == 3;
  })) << s.dump();
  EXPECT_EQ(s["title"], "Agents · box › bars");
  EXPECT_TRUE(has_text("Agents · box › bars"));
  EXPECT_TRUE(has_text("3 agents, 0 handoffs"));
  EXPECT_FALSE(element("graph-reset")) << "no saved places yet";

  // A card dragged onto empty canvas stays there and is saved under the
  // view's key, beside the other keys, owner-only.
  send("drag graph-node-0 graph-zoom");
  s = state();
  ASSERT_EQ(s["card_positions"].size(), 1u) << s.dump();
  // Parsing without exceptions gives a discarded value for bad text, which the is_object check
  // then reports along with what the file holds.
  auto saved = nlohmann::json::parse(kc::read_file(file).value_or("null"), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << kc::read_file(file).value_or("");
  EXPECT_EQ(saved["box › other"], nlohmann::json::parse(R"({"%9":[1.0,2.0]})"));
  ASSERT_TRUE(saved.contains("box › bars"));
  EXPECT_EQ(saved["box › bars"].size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The reset removes this view's key from the file and not only its places on the page.
  send("click graph-reset");
  saved = nlohmann::json::parse(kc::read_file(file).value_or("null"), nullptr, false);
  EXPECT_FALSE(saved.contains("box › bars"));
  EXPECT_TRUE(saved.contains("box › other"));
  EXPECT_TRUE(state()["card_positions"].empty());

  // Zoom in about the centre, and the zoom box says so.
  auto before = state()["zoom"].get<float>();
  send("click graph-zoom-in");
  EXPECT_FLOAT_EQ(state()["zoom"].get<float>(), std::min(before * 1.25f, 2.0f));
  send("quit");
}

// An agent's graph far larger than an agent sends (nodes, or one node's
// label, past the graph's limit) is refused as the reading error says; the
// page, under a memory limit, keeps answering.
TEST_F(GraphTab, AGraphPastItsLimitIsRefusedAndThePageGoesOn) {
  auto proxy = desk_test::proxy_in_front(*this);
  std::string nodes;
  // The limit is met in two ways: here by very many small nodes, at least 5 MiB of them, and in
  // the second body by a single label of 6 MiB. Both have to be refused.
  for (int i = 0; nodes.size() < (5u << 20); i++)
    nodes += fmt::format(R"({}{{"id":"%{}","session":"bars","window":0,"label":"worker {}"}})", i ? "," : "", i, i);
  for (const std::string& body : {R"({"nodes":[)" + nodes + R"(],"edges":[]})",
                                  R"({"nodes":[{"id":"%1","label":")" + std::string(6u << 20, 'x') + R"("}],"edges":[]})"}) {
    proxy->answer("/api/graph?", body);
    std::vector<std::string> argv = {DESK_GRAPH, "graph", "--session", "bars", "--label", "box"};
    auto env = this->env();
    // This rewrites both the arguments and the environment, so it has to come before the program
    // is started; for that reason open_graph is not used here.
    desk_test::limit_memory(argv, env, 1500);
    desk.emplace(std::move(argv), env, dir.string());
    ASSERT_TRUE(desk->started());
    nlohmann::json s;
    EXPECT_TRUE(desk_test::soon([&] {
      send("advance 2000");
      s = state();
      return !s["graph_error"].is_null();
    })) << s.dump();
    EXPECT_NE(s["graph_error"].get<std::string>().find("request or response body error: body limit exceeded"),
              std::string::npos)
        << s["graph_error"];
    // A refused answer leaves nothing behind: no part of its nodes reaches the page.
    EXPECT_TRUE(s["nodes"].empty());
    send("quit");
    // An exit status of 0 shows that the program went on to a normal end and was not stopped by
    // the memory limit. It is then let go, so that the next body meets a new process.
    EXPECT_EQ(desk->wait(), 0);
    desk.reset();
  }
}

TEST_F(GraphTab, NoAgentAndTheFunctions) {
  auto env = this->env();
  // The home folder named here holds no agent, so the reading fails before any request is made.
  // With no graph to show, the page keeps its waiting text beside the error.
  env["VARLITH_HOME"] = (dir / "nobody").string();
  open_graph({"--session", "bars", "--label", "box"}, env);
  auto s = state();
  EXPECT_EQ(s["graph_error"], "Could not read the graph: kelm is not running on this machine");
  EXPECT_TRUE(has_text("Reading the graph…"));

  // Calls one of the program's functions by name with its JSON. A call without an answer gives
  // null, which fails the comparison after it instead of reading past an empty list.
  auto call = [&](const std::string& line) {
    auto out = send("call " + line);
    return out.empty() ? nlohmann::json() : out[0]["result"];
  };
  // The numbers are those of the geometry tests above, this time taken through the program's own
  // JSON, so a field misread on the way in or out shows here.
  auto f = call(R"(fit {"cards":[{"at":[24,24],"height":104}],"viewport":[900,600]})");
  EXPECT_EQ(f["zoom"], 1.0);
  EXPECT_EQ(f["pan"], nlohmann::json::parse("[316.0,0.0]"));
  auto z = call(R"(zoom {"steps":5,"viewport":[800,600]})");
  std::vector<float> zooms;
  for (auto& step : z) zooms.push_back(step["zoom"]);
  EXPECT_EQ(zooms, (std::vector<float>{1.25f, 1.5625f, 1.953125f, 2.0f, 2.0f}));
  EXPECT_EQ(z[0]["pan"], nlohmann::json::parse("[-100.0,-75.0]"));
  auto l = call(R"(layout {"nodes":["B","R","A"],"edges":[{"from":"R","to":"A"},{"from":"R","to":"B"}]})");
  EXPECT_EQ(l["B"]["slot"], 0.0);
  EXPECT_EQ(l["A"]["slot"], 1.0);
  EXPECT_EQ(l["R"]["x"], 146.0);
  EXPECT_EQ(call(R"(state_label {"state":"waiting"})"), "needs input");
  EXPECT_EQ(call(R"(elapsed_text {"at":1000,"now":61000})"), "1 min");
  // The run log's edge cases, events as kelm writes them.
  struct Log {
    std::string line, want;
  } logs[] = {
      {R"(event_detail {"event":{"kind":"idle","stopReason":"limit"}})", "ended its turn without kelm worker done"},
      {R"(event_detail {"event":{"kind":"idle","stopReason":"_limit"}})", "stopped at its usage limit"},
      {R"(event_kind_label {"event":{"kind":"delivered","ok":false}})", "told"},
      {R"(event_kind_label {"event":{"kind":"send","ok":false}})", "send ✗"},
      {R"(party_label {"pane":"main-pc/%12"})", "%12 · main-pc"},
      {R"(handoff_label {"event":{"kind":"adopt","by":"app","to":"%3","toName":"w2"}})", "app → w2"},
      {"runlog_label {\"run\":\"r\",\"objectives\":{\"r\":\"" + std::string(81, 'x') + "\"}}",
       std::string(79, 'x') + "…"},
  };
  for (auto& c : logs) EXPECT_EQ(call(c.line), c.want) << c.line;
  send("quit");
}

// Cards dropped on cards over the real share: an adoption the machine's
// kelm makes, the two refusals, and the release.
TEST_F(GraphTab, AdoptionByDropAndRelease) {
  nlohmann::json s = open_with_agents();
  ASSERT_EQ(s["nodes"].size(), 3u) << s.dump();
  // Card ids carry the position in the node list, not the pane's id, so the position is looked up
  // by the label when it is needed. For an unknown label the answer names no card.
  auto card = [&](const std::string& label) {
    auto nodes = state()["nodes"];
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (nodes[i]["label"] == label) return "graph-node-" + std::to_string(i);
    return std::string("none");
  };
  auto flash = [&] {
    auto f = state()["flash"];
    return f.is_null() ? std::string() : f["text"].get<std::string>();
  };
  // A message ending in "…" says that the request is still under way, so the wait goes on until
  // there is a message without it. The full text is returned because the prefix alone does not
  // tell success from failure.
  auto settled_flash = [&](const std::string& prefix) {
    std::string f;
    desk_test::soon([&] {
      send("settle");
      f = flash();
      return !f.empty() && !f.ends_with("…");
    });
    EXPECT_TRUE(f.starts_with(prefix)) << f;
    return f;
  };
  std::string w1 = card("w1"), lead = card("lead");
  send("drop " + w1 + " " + lead);
  // The adoption goes through the machine's kelm, so its message comes later; the refusals further
  // down are decided from the graph at hand and are read without waiting.
  EXPECT_EQ(settled_flash("w1"), "w1 is now a worker of lead, with its conversation so far. Both were told.");
  EXPECT_TRUE(state()["card_positions"].empty()) << "a card dropped on a card goes back";
  // The new worker's role, typed into the field the adoption opened.
  EXPECT_EQ(state()["role_editor"], nlohmann::json::parse(R"({"pane":"%2","name":"w1"})"));
  ASSERT_TRUE(element("graph-role-field"));
  // The spaces around the word are typed as well; the message below shows the role without them.
  send("type   reviewer  ");
  send("key enter");
  EXPECT_EQ(settled_flash("w1"), "w1: reviewer");
  EXPECT_FALSE(element("graph-role-field"));
  // The new edge is not drawn from the drop itself: it comes with a later reading of the graph.
  ASSERT_TRUE(desk_test::soon([&] {
    send("advance 2000");
    return !state()["edges"].empty();
  }));
  EXPECT_EQ(state()["edges"][0]["kind"], "orch");

  send("drop " + lead + " " + w1);
  EXPECT_EQ(flash(), "Not adopted: w1 works under lead: it would go round.");
  // Dragged by its title: a press on its "No role" line opens the role
  // editor instead.
  send("drop graph-title-" + w1.substr(std::string("graph-node-").size()) + " " + lead);
  EXPECT_EQ(flash(), "Not adopted: w1 already works for lead.");
  EXPECT_TRUE(state()["drop_hint"].is_null()) << "no hint outlives the drop";

  send("click graph-flash-close");
  EXPECT_EQ(flash(), "");
  std::string release = "graph-release-" + w1.substr(std::string("graph-node-").size());
  // The release button exists only on a card that works for someone, so this also shows that the
  // adoption has reached the page.
  ASSERT_TRUE(element(release)) << state().dump();
  send("click " + release);
  EXPECT_EQ(settled_flash("w1"), "w1 is no one's worker now.");
  send("quit");
}

// The history of a real share, from its agent and from this machine's kelm.
TEST_F(GraphTab, TheHistoryFromTheAgentAndFromKelm) {
  kc::AgentRecord rec;
  rec.port = agent_json().value("port", 0);
  rec.token = agent_json().value("token", "");
  auto target = kc::loopback_target(rec);
  // The argument is ignored: the target is good, so a fresh one is the same one.
  auto conn = kc::make_connector([=](bool) -> kc::Task<kc::Result<kc::ApiTarget>> { co_return target; });
  // The job takes the runs to read, the connector and whether the agent is on this machine. With
  // false the rows come from the agent over the connection.
  auto remote = kc::run_blocking(history_job({}, conn, false));
  ASSERT_TRUE(remote);
  // Both outcomes are right, as an agent may have its orchestration switched off. The facts have
  // to come in either case.
  EXPECT_TRUE(std::holds_alternative<history::Loaded>(remote->state) || std::holds_alternative<history::NotGiven>(remote->state));
  ASSERT_TRUE(remote->facts);
  EXPECT_FALSE(remote->facts->version.empty());
  EXPECT_FALSE(remote->facts->this_machine);

  // This machine's history comes from the kelm program the login shell
  // finds (none may be installed here); the facts still come from the agent.
  auto local = kc::run_blocking(history_job({}, conn, true));
  ASSERT_TRUE(local);
  // Only one failure is accepted here, that there is no kelm program to run; another text would be
  // a real fault of the reading.
  if (auto* f = std::get_if<history::Failed>(&local->state)) {
    EXPECT_EQ(f->text, "kelm was not found");
  }
  ASSERT_TRUE(local->facts);
  EXPECT_TRUE(local->facts->this_machine);

  auto gone = kc::make_connector([](bool) -> kc::Task<kc::Result<kc::ApiTarget>> {
    co_return kc::fail(kc::Error{"kelm is not running on this machine", {}, {}});
  });
  auto failed = kc::run_blocking(history_job({"r1"}, gone, false));
  ASSERT_TRUE(failed);
  // When there is no target, the connector's own words become the state of the history, and with
  // no agent asked there are no facts.
  EXPECT_EQ(failed->state, HistoryState{history::Failed{"kelm is not running on this machine"}});
  EXPECT_FALSE(failed->facts);
}

// The share's history read by desk-graph: as another machine of the
// account (the share's agent behind a TLS front that a control plane of
// our own opens), then through this machine's kelm program, then through a
// kelm older than its history command; and an agent of an older kelm that
// answers 404.
class GraphHistoryShare : public GraphTab {
 protected:
  std::unique_ptr<kelm::testkit::FakeAccount> fake;
  // The share comes first, since the account is signed in inside its home. The variable is set for
  // the length of this function only, so the sign-in lands there and the rest of the test process
  // keeps its own environment.
  void SetUp() override {
    GraphTab::SetUp();
    fake = std::make_unique<kelm::testkit::FakeAccount>();
    desk_test::ScopedEnv in_home("VARLITH_HOME", home.string());
    fake->signIn();
  }
  // Taken down in the reverse order: the program talks to the fake account, so it has to end
  // first, and the share goes last.
  void TearDown() override {
    desk.reset();
    fake.reset();
    GraphTab::TearDown();
  }
  // Points the program at the fake account. SSL_CERT_FILE names the fake's certificate authority,
  // without which the TLS front could not be verified.
  desk_test::Env account_env() const {
    auto e = env();
    e["VARLITH_CONTROL"] = fake->control();
    e["VARLITH_ISSUER"] = fake->issuer();
    e["SSL_CERT_FILE"] = fake->ca().caFile;
    return e;
  }
  // The panel opened, and the state once its read has answered.
  nlohmann::json history_read() {
    // Opening the panel starts the reading. As in open_with_agents, the outcome of the wait is not
    // checked, so a state still "Reading" comes back to the caller and fails there.
    send("click graph-history-toggle");
    nlohmann::json s;
    desk_test::soon([&] {
      send("advance 3000");
      s = state();
      return s["history_state"] != "Reading";
    });
    return s;
  }
  void put_kelm(const std::string& script) {
    fs::path bin = dir / ".local" / "bin";
    fs::create_directories(bin);
    // Removed before anything is put in its place. Making a link over an existing file fails, and
    // writing to an existing link would follow it and overwrite the real kelm program.
    fs::remove(bin / "kelm");
    if (script.empty()) {
      fs::create_symlink(KELM_BIN, bin / "kelm");
      return;
    }
    std::ofstream(bin / "kelm") << script;
    // A file just written is not executable, and the shell would pass over it.
    fs::permissions(bin / "kelm", fs::perms::owner_all);
  }
};

TEST_F(GraphHistoryShare, AnotherMachinesRowsAreThisMachinesRows) {
  // The desktop adopts w2 under lead on the share.
  nlohmann::json s = open_with_agents();
  ASSERT_EQ(s["nodes"].size(), 3u) << s.dump();
  std::string w2, lead;
  for (std::size_t i = 0; i < s["nodes"].size(); ++i) {
    if (s["nodes"][i]["label"] == "w2") w2 = "graph-node-" + std::to_string(i);
    if (s["nodes"][i]["label"] == "lead") lead = "graph-node-" + std::to_string(i);
  }
  // The adoption gives the history one row that is known beforehand, and both readings below have
  // to show it or agree with it.
  send("drop " + w2 + " " + lead);
  ASSERT_TRUE(desk_test::soon([&] {
    send("settle");
    auto f = state()["flash"];
    return f.is_object() && f["text"].get<std::string>().starts_with("w2 is now");
  }));
  send("quit");

  kelm::testkit::TlsFront front(fake->ca(), agent_json().value("port", 0));
  // Opening "studio" in the fake account answers with the address of the TLS front and the agent's
  // token, so the program reaches the same share as if it were on another machine.
  fake->opens["studio"] = {200, front.url("/?k=" + agent_json().value("token", ""))};
  open_graph({"--session", "bars", "--label", "studio", "--remote", "studio"}, account_env());
  auto remote = history_read();
  ASSERT_EQ(remote["history_state"], "Loaded") << remote.dump();
  bool adopt_row = false;
  // The desktop itself is the "app" of the row, so the adoption made above has to appear as coming
  // from it.
  for (auto& r : remote["history"]) adopt_row = adopt_row || (r["parties"] == "app → w2" && r["kind"] == "adopt");
  EXPECT_TRUE(adopt_row) << remote["history"].dump();
  send("quit");

  put_kelm("");
  open_graph({"--session", "bars", "--label", "box"});
  auto local = history_read();
  EXPECT_EQ(local["history_state"], "Loaded") << local.dump();
  // The agent's answer and the kelm program's output are read by different paths, yet the rows
  // drawn from them have to be the same, words and order included.
  EXPECT_EQ(local["history"], remote["history"]);
  EXPECT_EQ(local["history_runs"], remote["history_runs"]);
  send("quit");

  put_kelm("#!/bin/sh\nif [ \"$1\" = --version ]; then echo 0.5.0; else echo 'kelm: unknown command \"orch\"' >&2; exit 2; fi\n");
  open_graph({"--session", "bars", "--label", "box"});
  auto old = history_read();
  EXPECT_EQ(old["history_status"],
            "The kelm this app reads with (0.5.0) has no kelm orch history. `kelm upgrade` brings it, and with it "
            "this tab.");
  send("quit");
}

TEST_F(GraphHistoryShare, AnOlderAgentAnswers404) {
  // The graph once, then 404 for it and for the history: the graph keeps
  // its last answer, so the history has runs to ask for.
  std::atomic<int> graphs{0};
  // The server speaks just enough of the agent's protocol to be opened: the key is exchanged for a
  // cookie by a redirect, and the version says that the agent records events. The history request
  // then falls through to the 404.
  kelm::testkit::Served old([&](kelm::httpd::ResponseWriter& w, kelm::httpd::Request& r) {
    if (r.path == "/" && r.query.has("k")) {
      w.header().set("set-cookie", "varlith_auth=old; Path=/; HttpOnly");
      w.header().set("location", "/");
      w.write_header(303);
    } else if (r.path == "/api/version") {
      kelm::httpd::text(w, 200, R"({"version":"0.9.0","orchEvents":1})");
    } else if (r.path == "/api/graph" && graphs++ == 0) {
      // The node carries a run, without which there would be no history to ask for and the 404
      // would not be met.
      kelm::httpd::text(w, 200, R"({"session":"bars","nodes":[{"id":"%1","kind":"pane","label":"lead","run":"r1"}]})");
    } else {
      kelm::httpd::text(w, 404, "404 page not found\n");
    }
  });
  kelm::testkit::TlsFront front(fake->ca(), old.server->port());
  fake->opens["attic"] = {200, front.url("/?k=key")};
  open_graph({"--session", "bars", "--label", "attic", "--remote", "attic"}, account_env());
  auto s = history_read();
  EXPECT_EQ(s["history_status"],
            "That machine's kelm does not give its runs' history: its orchestration is off, or it is older than this "
            "tab (`kelm upgrade` there).");
  ASSERT_TRUE(desk_test::soon([&] {
    send("advance 2000");
    s = state();
    return !s["graph_error"].is_null();
  }));
  EXPECT_EQ(s["graph_error"], "This machine's kelm does not report the agent graph yet. `kelm upgrade` there.");
  // The failed second reading sets the error but leaves the node of the first in place.
  EXPECT_EQ(s["nodes"].size(), 1u);
  send("quit");
}

// In the workspace the pane header's agents button opens one graph tab of
// the session; a second click opens no second.
TEST_F(GraphTab, ThePaneHeaderOpensOneTab) {
  // The settings are read as the desktop starts, so the file has to be written before start_desk.
  std::ofstream(home / "desktop" / "settings.json") << R"({"uiMode":true})";
  start_desk();
  send("resize 1280 800");
  std::string button;
  ASSERT_TRUE(desk_test::soon([&] {
    send("advance 3000");
    for (auto& e : elements()) {
      std::string id = e["id"];
      // The button's id is "graph-" and a number. The search starts at position 6, right behind
      // the prefix, and asks for digits only, which keeps ids such as "graph-page" from being
      // taken for it.
      if (id.starts_with("graph-") && id.find_first_not_of("0123456789", 6) == std::string::npos) button = id;
    }
    return !button.empty();
  }));
  auto graph_tabs = [&] {
    int n = 0;
    // The state is held in a variable while its tabs are walked; looping over a part of a
    // temporary would leave the loop with a dangling reference.
    auto now = state();
    for (auto& t : now["tabs"]) n += t.value("kind", "") == "graph";
    return n;
  };
  send("click " + button);
  ASSERT_TRUE(desk_test::soon([&] {
    send("advance 100");
    return element("graph-page").has_value();
  }));
  EXPECT_EQ(graph_tabs(), 1);
  send("click " + button);
  EXPECT_EQ(graph_tabs(), 1);
  send("quit");
}

TEST(GraphCards, WordsAndHeights) {
  struct Age {
    // Ages in milliseconds just before and after each change of unit: 59,999 is still seconds and
    // 60,000 is the first minute. Times are cut and not rounded, and a time in the future, as when
    // two clocks differ, shows as 0 s.
    std::int64_t ago;
    std::string text;
  } ages[] = {{59'999, "59 s"}, {60'000, "1 min"}, {3'599'999, "59 min"}, {3'600'000, "1 h"}, {-5'000, "0 s"}};
  const std::int64_t now = 10'000'000;
  for (auto& a : ages) EXPECT_EQ(elapsed_text(now - a.ago, now), a.text) << a.ago;
  // A start of 0 means that no time is known, and gives no text instead of a very large age.
  EXPECT_EQ(elapsed_text(0, now), "");

  GraphView v;
  auto plain = node("%1"), adopted = node("%2"), briefed = node("%3");
  adopted.adopted = true, adopted.role = "worker";
  // The brief begins with blank lines and is indented: the card's line takes the first line with
  // text in it, trimmed, and drops the rest.
  briefed.about = "reviewer", briefed.briefState = "answered", briefed.brief = "\n  \n  check the tests  \nmore";
  std::vector<GraphNode> row{plain, adopted, briefed};
  auto cards = build_graph_pane_cards(row, {{"%2", "%1"}}, v, true);
  EXPECT_FALSE(cards["%1"].role_line);
  // %2 is an adopted worker with nothing said about it, so its line is a placeholder that can be
  // clicked to give it a role. %3 has its role text in about.
  EXPECT_EQ(cards["%2"].role_line, "No role");
  EXPECT_TRUE(cards["%2"].role_clickable);
  EXPECT_EQ(cards["%3"].brief_line, "Brief: check the tests");
  // A bare card is 74 px high and each further line adds 15: 89 with a role line, 104 with a role
  // and a brief.
  EXPECT_EQ(own_height(cards, "%1"), 74);
  EXPECT_EQ(own_height(cards, "%2"), 89);
  EXPECT_EQ(own_height(cards, "%3"), 104);
  // All three are roots, so they share row 0 and the row takes its height from the tallest, %3.
  auto layout = layout_nodes(row, {});
  auto rows = row_heights(row, layout, cards);
  EXPECT_EQ(node_height(layout, rows, cards, "%1"), 104) << "a row is as tall as its tallest card";

  adopted.done = true;
  EXPECT_EQ(role_prefix(adopted), "✓ ");
  plain.agent = "claude", plain.window = 2;
  v.node_sessions["%1"] = "s1";  // the all-sessions view names the session
  // With no session in the view the line begins with the node's session from node_sessions. Once
  // the view is of one session that would repeat the title and is left out, except for a pane of
  // another machine, which names its own session.
  EXPECT_EQ(kind_line(plain, v), "s1 · claude · window 2");
  v.session_name = "bars";
  EXPECT_EQ(kind_line(plain, v), "claude · window 2");
  plain.machine_name = "Studio", plain.session = "s9";
  EXPECT_EQ(kind_line(plain, v), "s9 · claude · window 2");
}


// The label is the id itself, so the texts expected below can be read as ids. The parent is only a
// field here: it draws no edge, and tests that need one add it separately.
GraphNode agent(std::string id, std::string kind, std::string parent, std::optional<std::int64_t> window = std::nullopt) {
  GraphNode n = node(id, std::move(kind), window);
  n.label = id;
  n.parent = std::move(parent);
  return n;
}

// Where a selected card sits: its trail, the parent's name, the pane whose
// terminal is the parent's, and its badge; parents from another machine's
// answer may loop.
TEST(GraphDetails, FactsOfTheKeptGraph) {
  // The chain runs %1 → %2 → %1/a1 → %1/a2, of which the last two are subagents. x and y are each
  // other's parent, %7 has its parent on another machine and %9 is a parent without a window.
  GraphNode lead = agent("%1", "pane", "", 1), worker = agent("%2", "pane", "%1", 2), sub = agent("%1/a1", "subagent", "%2"),
            deep = agent("%1/a2", "subagent", "%1/a1"), loop_a = agent("x", "subagent", "y"),
            loop_b = agent("y", "teammate", "x"), far = agent("%7", "pane", "studio/%3", 5),
            lone = agent("%8", "pane", ""), windowless = agent("%9", "pane", ""), under = agent("%9/s", "subagent", "%9");
  // The badges of panes go by the edges and not by the parent fields: the "orch" edge makes %1 the
  // coordinator and %2 the worker, while the "spawn" edge leaves %8 a plain agent.
  Scoped kept{{lead, worker, sub, deep, loop_a, loop_b, far, lone, windowless, under},
              {edge("%1", "%2"), edge("%8", "%9", "spawn")},
              {}};
  // The target is the nearest pane above the node, not necessarily its direct parent: %1/a2 stands
  // under a subagent and gets the terminal of %2. A pane without a window, such as %9, offers
  // none. In the loop the trail ends as soon as a node would come a second time.
  struct Case {
    GraphNode node;
    std::vector<std::string> trail;
    std::string parent_text;
    std::optional<ParentTarget> target;
    std::optional<Badge> badge;
  } cases[] = {
      {worker, {"%1"}, "%1", ParentTarget{"", "bars", "%1", 1}, Badge{"WORKER", BadgeRole::worker}},
      {lead, {}, "", std::nullopt, Badge{"COORDINATOR", BadgeRole::coordinator}},
      {lone, {}, "", std::nullopt, Badge{"AGENT", BadgeRole::muted}},
      // The subagent's parent pane comes last, after that pane's own ancestors.
      {sub, {"%1", "%2"}, "%2", ParentTarget{"", "bars", "%2", 2}, Badge{"SUBAGENT", BadgeRole::subagent}},
      {deep, {"%1", "%2", "%1/a1"}, "%1/a1", ParentTarget{"", "bars", "%2", 2}, Badge{"SUBAGENT", BadgeRole::subagent}},
      {loop_a, {"x", "y"}, "y", std::nullopt, Badge{"SUBAGENT", BadgeRole::subagent}},
      {loop_b, {"y", "x"}, "x", std::nullopt, Badge{"TEAMMATE", BadgeRole::team}},
      {under, {"%9"}, "%9", std::nullopt, Badge{"SUBAGENT", BadgeRole::subagent}},
  };
  for (auto& c : cases) {
    auto f = details_facts(c.node, kept, "bars");
    std::vector<std::string> trail;
    for (auto* n : f.trail) trail.push_back(n->id);
    EXPECT_EQ(trail, c.trail) << c.node.id;
    EXPECT_EQ(f.parent_text, c.parent_text) << c.node.id;
    EXPECT_EQ(f.parent_target, c.target) << c.node.id;
    EXPECT_EQ(f.badge, c.badge) << c.node.id;
  }
  // A pane of another machine as parent: its display name, no trail.
  auto remote = details_facts(far, kept, "bars");
  EXPECT_TRUE(remote.trail.empty());
  EXPECT_FALSE(remote.parent_text.empty());
  // A pane of the other machine targets its own session there.
  GraphNode there = agent("studio/%3", "pane", "", 4);
  // The target keeps the other machine's name and its session "work", instead of the session
  // "bars" given for the local panes.
  there.machine = "studio", there.session = "work";
  Scoped mixed{{there, agent("studio/%3/s", "subagent", "studio/%3")}, {}, {}};
  EXPECT_EQ(details_facts(mixed.nodes[1], mixed, "bars").parent_target, (ParentTarget{"studio", "work", "studio/%3", 4}));
  // A team lead with a parent says how many it leads.
  GraphNode lead_of_team = worker;
  // The team takes precedence over the worker's place: the same node had the WORKER badge above.
  lead_of_team.team.v = kc::graph::TeamLead{"", 3};
  EXPECT_EQ(details_facts(lead_of_team, kept, "bars").badge, (Badge{"team of 3", BadgeRole::team}));
  // The same pair joined by a "team" edge instead of an "orch" one: the kind alone turns WORKER
  // into TEAMMATE.
  Scoped teamed{{lead, worker}, {edge("%1", "%2", "team")}, {}};
  EXPECT_EQ(details_facts(worker, teamed, "bars").badge, (Badge{"TEAMMATE", BadgeRole::team}));
}

// The page over a model of this machine: a card's click opens a terminal,
// selects it for the details pane, or picks it for the history panel.
class GraphClicks : public ::testing::Test {
 protected:
  void SetUp() override {
    kit::init(t.app);
    GraphView init;
    init.machine_label = "box";
    init.session_name = "bars";
    Graph g;
    GraphNode lead = agent("%1", "pane", "", 1), worker = agent("%2", "pane", "%1", 2);
    worker.worktree = "/w", worker.fan = "f1";
    GraphNode remote = agent("studio/%3", "pane", "", 4);
    remote.machine = "studio", remote.machine_name = "Studio", remote.session = "work";
    // The order fixes the card ids used throughout: 0 is the lead, 1 its worker with a worktree, 2
    // the lead's subagent, 3 a pane of another machine and 4 a pane without a window.
    g.nodes = {lead, worker, agent("%1/a1", "subagent", "%1"), remote, agent("%5", "pane", "")};
    g.edges = {edge("%1", "%2"), edge("%1", "%1/a1", "spawn")};
    init.model = g;
    // Stands in for the owner that makes conversations. It notes each request as pane, subagent
    // and whether one can type in it, so the tests can count how many were made and for whom.
    init.conversations = [this](const ConversationRequest& r, ui::App&) -> std::optional<Conversation> {
      asked.push_back(r.pane + "|" + r.subagent + (r.can_type ? "|types" : ""));
      return Conversation{nullptr, [](ui::AppWindow&) { return ui::text("conversation").id("graph-conversation"); }};
    };
    view.emplace(t.app.create<GraphView>(std::move(init)));
    window = &t.open([this](ui::AppWindow& w) { return render_graph_page(*view, w); }, {1280, 800});
    // The subscriptions are kept in the fixture: a handler lives only as long as its Subscription.
    // Each event becomes one line of text, so whole sequences can be compared.
    subs.push_back(t.app.subscribe_raw(view->id(), typeid(OpenPaneTerminal), [this](const void* e, ui::App&) {
      auto& o = *static_cast<const OpenPaneTerminal*>(e);
      events.push_back(fmt::format("pane {} {} {} {}", o.session, o.pane, o.window, o.alt));
    }));
    subs.push_back(t.app.subscribe_raw(view->id(), typeid(OpenRemoteWindow), [this](const void* e, ui::App&) {
      auto& o = *static_cast<const OpenRemoteWindow*>(e);
      events.push_back(fmt::format("remote {} {} {}", o.machine_slug, o.session, o.window));
    }));
    subs.push_back(t.app.subscribe_raw(view->id(), typeid(ShowChanges), [this](const void* e, ui::App&) {
      events.push_back("changes " + static_cast<const ShowChanges*>(e)->pane);
    }));
    // The first frame has to be built before a test looks for a card, since shown and click go by
    // what is drawn.
    t.run_until_idle();
  }
  const GraphView& v() { return view->read(t.app); }
  // Looks through the elements of the last frame, so a change has to be followed by run_until_idle
  // before this tells anything about it.
  bool shown(const std::string& id) {
    for (const ui::FrameNode& n : window->nodes())
      if (n.element->id_ == id) return true;
    return false;
  }
  // An element that is not drawn gives -1, which equals no real width.
  float width_of(const std::string& id) {
    for (const ui::FrameNode& n : window->nodes())
      if (n.element->id_ == id) return n.element->bounds.w;
    return -1;
  }
  // Sets what the agent says it can serve: the two numbers decide whether conversations are
  // offered, and for subagents the second one counts.
  void version(std::uint32_t chat, std::uint32_t subagents) {
    view->update(t.app, [&](GraphView& g, Cx& cx) {
      g.agent_version = kc::version::Version{};
      g.agent_version->chat = chat;
      g.agent_version->chatSubagents = subagents;
      cx.notify();
    });
    t.run_until_idle();
  }
  // The assertion leaves only this helper when the element is missing; the test itself goes on,
  // with the id in its message.
  void click(const std::string& id) {
    ASSERT_TRUE(t.click(id, window)) << id;
    t.run_until_idle();
  }
  // Declared first and so destroyed last: the view and the subscriptions below refer to this app.
  ui::test::TestApp t;
  std::optional<GraphViewEntity> view;
  ui::AppWindow* window = nullptr;
  std::vector<ui::Subscription> subs;
  std::vector<std::string> events, asked;
};

TEST_F(GraphClicks, CardsOpenTerminalsOrSelect) {
  // The cases run on one page, so each starts from what the one before left. The first two must
  // leave nothing selected, and the fourth replaces the selection of the third.
  struct Case {
    std::string card;
    std::optional<std::string> event;
    std::optional<std::string> selected;
  } cases[] = {
      {"graph-node-0", "pane bars %1 1 false", std::nullopt},
      {"graph-node-3", "remote studio work 4", std::nullopt},
      {"graph-node-4", std::nullopt, "%5"},  // a pane with no window is selected instead
      {"graph-node-2", std::nullopt, "%1/a1"},
  };
  for (auto& c : cases) {
    events.clear();
    click(c.card);
    EXPECT_EQ(events, c.event ? std::vector<std::string>{*c.event} : std::vector<std::string>{}) << c.card;
    EXPECT_EQ(v().selected_node, c.selected) << c.card;
    EXPECT_EQ(shown("graph-details"), c.selected.has_value()) << c.card;
  }
  EXPECT_EQ(v().clicked_card, "%1/a1");
  // The subagent's pane: the parent's terminal, no conversation without a
  // version that serves one, and the note says so.
  EXPECT_TRUE(shown("graph-open-parent"));
  EXPECT_FALSE(shown("graph-open-own"));
  EXPECT_TRUE(shown("graph-details-note"));
  EXPECT_FLOAT_EQ(width_of("graph-details"), 300);
  events.clear();
  click("graph-open-parent");
  EXPECT_EQ(events, std::vector<std::string>{"pane bars %1 1 false"});
  EXPECT_FALSE(v().selected_node) << "opening a terminal closes the pane";

  // Alt held as the click ends splits beside the focused terminal.
  view->update(t.app, [&](GraphView& g, Cx& cx) {
    on_card_click(g, g.model->nodes[0], "bars", true, cx);
  });
  t.app.flush_effects();
  EXPECT_EQ(events.back(), "pane bars %1 1 true");

  // A press that became a drag is no click.
  view->update(t.app, [&](GraphView& g, Cx& cx) {
    g.card_moved = true;
    // Cleared before the call, so that a card remembered afterwards could only come from it.
    g.clicked_card.reset();
    on_card_click(g, g.model->nodes[4], "bars", false, cx);
    g.card_moved = false;
  });
  EXPECT_FALSE(v().clicked_card);
  EXPECT_FALSE(v().selected_node);
}

// A worker with a worktree of this machine offers its changes on its card:
// the card's own click opens its terminal, the control the worker's Diff.
TEST_F(GraphClicks, AWorkersCardOpensItsChanges) {
  EXPECT_TRUE(shown("graph-card-changes-1"));
  for (auto id : {"graph-card-changes-0", "graph-card-changes-2", "graph-card-changes-3", "graph-card-changes-4"})
    EXPECT_FALSE(shown(id)) << id;
  // The control lies on the card, so its click must not reach the card as well: exactly one event
  // comes, and no terminal opens.
  click("graph-card-changes-1");
  EXPECT_EQ(events, std::vector<std::string>{"changes %2"});
  EXPECT_FALSE(v().selected_node);
  events.clear();
  click("graph-node-1");
  EXPECT_EQ(events, std::vector<std::string>{"pane bars %2 2 false"});
}

// A card's texts, at the card sizes of one, two and three lines and at
// the zooms that draw them all: each on its own box, none over another,
// all inside the card.
TEST_F(GraphClicks, ACardsTextsStayApartInsideIt) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  view->update(t.app, [&](GraphView& g, Cx& cx) {
    // Every text gets long, so that cutting is put to the test, and since gives each card an age
    // of ten minutes to draw.
    for (auto& n : g.model->nodes) {
      n.agent = "claude";
      n.state = "working";
      n.since = now - 10 * 60 * 1000;
      n.detail = "Work through the whole list of failing cases and write down what each one needs";
      n.label = "a worker with a rather long name to cut";
      n.session = "vm-of-the-build-farm";
    }
    // The machine-wide view: every kind line begins with its session.
    g.session_name.clear();
    auto& worker = g.model->nodes[1];
    // The worker gets a role and a brief, the tallest card; the lead gets a role only, and the
    // other three stay at the smallest size.
    worker.role = "worker";
    worker.about = "reviews what the others wrote, line by line";
    worker.briefState = "answered";
    worker.brief = "Reads every change\nand more";
    g.model->nodes[0].about = "leads";
    g.model_revision++;  // as setting a model does
    // A fit still pending would overwrite the zooms set below.
    g.fit_pending = false;
    cx.notify();
  });
  for (float z : {0.55f, 0.8f, 1.0f, 1.6f}) {
    view->update(t.app, [&](GraphView& g, Cx& cx) {
      g.zoom = z;
      g.pan = {20, 20};
      cx.notify();
    });
    t.run_until_idle();
    const auto& nodes = window->nodes();
    int cards = 0;
    // The frame's nodes are a flat list in which an element is followed by everything inside it,
    // up to its end. The range from c + 1 to end is therefore the whole content of the card.
    for (std::size_t c = 0; c < nodes.size(); c++) {
      if (!nodes[c].element->id_.starts_with("graph-node-")) continue;
      cards++;
      const ui::Rect card = nodes[c].element->bounds;
      std::vector<std::pair<std::string, ui::Rect>> texts;
      for (std::size_t i = c + 1; i < nodes[c].end; i++) {
        const ui::Element& e = *nodes[i].element;
        // The hover buttons stand over the card's corner by design.
        if (e.id_.starts_with("graph-release")) {
          // Goes to the last node inside the button; the loop's own step then lands on the first
          // one behind it, which skips the button's text as well.
          i = nodes[i].end - 1;
          continue;
        }
        if (e.kind != ui::ElementKind::text || e.text.empty()) continue;
        // What is drawn: each line at its own width (cut to the box only
        // with an ellipsis), one line height per line.
        float natural = e.shaped ? e.shaped->width : 0;
        for (auto& l : e.wrapped)
          if (l.line) natural = std::max(natural, l.line->width);
        ui::Rect drawn = e.bounds;
        drawn.w = e.style.text.ellipsis ? std::min(e.bounds.w, natural) : natural;
        drawn.h = e.line_height * float(std::max<std::size_t>(1, e.wrapped.size()));
        EXPECT_LE(e.wrapped.size(), 1u) << "\"" << e.text << "\" wraps at zoom " << z;
        texts.push_back({e.text, drawn});
      }
      // Without a lower bound a card that drew no texts would pass every check below.
      ASSERT_GE(texts.size(), 4u) << nodes[c].element->id_;
      // Half a pixel is let through, as scaled places and widths are rounded.
      const float eps = 0.5f;
      for (auto& [text, b] : texts) {
        EXPECT_GE(b.x, card.x - eps) << text << " at zoom " << z;
        EXPECT_GE(b.y, card.y - eps) << text << " at zoom " << z;
        EXPECT_LE(b.x + b.w, card.x + card.w + eps) << text << " at zoom " << z;
        EXPECT_LE(b.y + b.h, card.y + card.h + eps) << text << " at zoom " << z;
      }
      for (std::size_t a = 0; a < texts.size(); a++)
        for (std::size_t b = a + 1; b < texts.size(); b++) {
          const ui::Rect &p = texts[a].second, &q = texts[b].second;
          // Two boxes are apart when one ends before the other begins, either across or down; one
          // of the four is enough.
          bool apart = p.x + p.w <= q.x + eps || q.x + q.w <= p.x + eps || p.y + p.h <= q.y + eps || q.y + q.h <= p.y + eps;
          EXPECT_TRUE(apart) << "\"" << texts[a].first << "\" over \"" << texts[b].first << "\" at zoom " << z;
        }
    }
    // Cards out of view are not built, so this makes sure that all five were looked at, also at
    // the largest zoom.
    EXPECT_EQ(cards, 5) << z;
  }
}

TEST_F(GraphClicks, TheDetailsPaneAndItsConversation) {
  // No chat for subagents: none is made, now or on a second selection.
  version(1, 0);
  click("graph-node-2");
  click("graph-node-2");
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(v().details_view);

  version(2, 1);
  // A card that stays selected keeps what it has, so the selection is cleared for the new version
  // to take effect.
  view->update(t.app, [](GraphView& g, Cx& cx) { clear_graph_selection(g), cx.notify(); });
  click("graph-node-2");
  // The id "%1/a1" is taken apart into the pane and the subagent in it. "types" is missing because
  // a subagent's conversation can only be read.
  EXPECT_EQ(asked, std::vector<std::string>{"%1|a1"});
  ASSERT_TRUE(v().details_view);
  t.run_until_idle();
  EXPECT_TRUE(shown("graph-conversation"));
  EXPECT_FALSE(shown("graph-details-note"));
  // The pane is 300 px wide with facts alone and 560 px with a conversation in it.
  EXPECT_FLOAT_EQ(width_of("graph-details"), 560);
  click("graph-node-2");
  EXPECT_EQ(asked.size(), 1u) << "the same card keeps its conversation";

  // The trail goes to the parent pane, whose own conversation is made.
  click("graph-trail-0");
  EXPECT_EQ(v().selected_node, "%1");
  EXPECT_EQ(asked.back(), "%1||types");
  EXPECT_TRUE(shown("graph-open-own"));
  EXPECT_FALSE(shown("graph-open-parent")) << "a pane never opens its parent's terminal";

  // A worker with a worktree offers its changes, under its fan.
  view->update(t.app, [](GraphView& g, Cx& cx) { select_graph_node_by_id(g, "%2", cx); });
  t.run_until_idle();
  events.clear();
  click("graph-changes");
  EXPECT_EQ(events, std::vector<std::string>{"changes %2"});
  click("graph-details-close");
  EXPECT_FALSE(v().selected_node);
  EXPECT_FALSE(v().details_view);
  EXPECT_FALSE(shown("graph-details"));

  // The history panel takes the clicks: a card is picked, then unpicked;
  // opening it closes the details pane, closing it leaves it closed.
  click("graph-node-4");
  ASSERT_TRUE(v().selected_node);
  view->update(t.app, [](GraphView& g, Cx& cx) { toggle_graph_history(g, cx); });
  EXPECT_FALSE(v().selected_node);
  events.clear();
  // With the panel open the same click that opened a terminal before only picks the card for the
  // filter; a second one lifts it.
  click("graph-node-0");
  EXPECT_EQ(v().picked_card, "%1");
  click("graph-node-0");
  EXPECT_FALSE(v().picked_card);
  EXPECT_TRUE(events.empty()) << "no terminal opens while the panel is open";
  click("graph-node-3");
  view->update(t.app, [](GraphView& g, Cx& cx) { show_all_history(g, cx); });
  EXPECT_FALSE(v().picked_card);
  view->update(t.app, [](GraphView& g, Cx& cx) { toggle_graph_history(g, cx); });
  EXPECT_FALSE(v().selected_node);
}

// The history panel over a stored answer: rows newest first with their
// words, what each row opens, the card filter and its Terminal button.
TEST_F(GraphClicks, TheHistoryPanelRowsAndTheirClicks) {
  std::vector<std::string> opened;
  subs.push_back(t.app.subscribe_raw(view->id(), typeid(OpenHandoffDocument), [&](const void* e, ui::App&) {
    auto& o = *static_cast<const OpenHandoffDocument*>(e);
    using Sent = varlith::workspace::api::SentDocument;
    // Writes the document's kept copy as text: the path of a file, or the run and the name in it,
    // or "-" when the request names no copy.
    std::string copy = std::holds_alternative<Sent::File>(o.doc.copy)      ? std::get<Sent::File>(o.doc.copy).path
                       : std::holds_alternative<Sent::RunCopy>(o.doc.copy) ? std::get<Sent::RunCopy>(o.doc.copy).run + "/" +
                                                                                 std::get<Sent::RunCopy>(o.doc.copy).file
                                                                           : "-";
    opened.push_back(fmt::format("{}|{}|{}", o.doc.id, o.doc.sha256, copy));
  }));
  auto event = [](std::string id, std::string kind) {
    kc::OrchEvent e;
    e.id = std::move(id), e.kind = std::move(kind), e.run = "r1";
    return e;
  };
  kc::OrchEvent adopt = event("e1", "adopt"), told = event("e2", "delivered"), sent = event("e3", "send"),
                done = event("e4", "done");
  // Only the first event names w1 and only the second names lead. The nodes' labels are their ids,
  // so names found on the other rows can come only from these events.
  adopt.by = "app", adopt.to = "%2", adopt.toName = "w1";
  told.from = "%1", told.fromName = "lead", told.to = "%2", told.text = "fix the build";
  sent.from = "%1", sent.to = "%2", sent.ok = false, sent.why = "no such pane", sent.title = "the plan", sent.doc = "d1",
  sent.sha256 = "abc";
  done.from = "%2", done.sent = "s.md", done.title = "built";
  click("graph-history-toggle");
  ASSERT_TRUE(v().history_open);
  EXPECT_TRUE(shown("graph-history"));
  EXPECT_FLOAT_EQ(width_of("graph-history"), 340);
  view->update(t.app, [&](GraphView& g, Cx& cx) {
    // The runs are set with the answer, because without any run the panel would show its status
    // line in place of the rows.
    g.history_runs = {"r1"};
    g.history_state = history::Loaded{{adopt, told, sent, done}, {{"r1", "\n  Fix the build  \nthen test"}}};
    cx.notify();
  });
  t.run_until_idle();
  // The title of the run is the first line of its objective that has text, trimmed.
  EXPECT_EQ(history_runs_text(v()), "Fix the build");
  EXPECT_FALSE(history_status(v()));
  struct Row {
    std::string parties, kind, what;
  };
  auto rows = [&] {
    std::vector<Row> out;
    for (auto& r : history_rows(v(), 0)) out.push_back({r.parties, r.kind, r.what});
    return out;
  };
  auto r = rows();
  ASSERT_EQ(r.size(), 4u);
  std::vector<std::string> kinds, parties;
  for (auto& x : r) kinds.push_back(x.kind), parties.push_back(x.parties);
  EXPECT_EQ(kinds, (std::vector<std::string>{"done", "send ✗", "told", "adopt"})) << "the last event on top";
  // The send has no names of its own and the last event only the id %2; both are filled in from
  // the other events.
  EXPECT_EQ(parties, (std::vector<std::string>{"w1", "lead → w1", "lead → w1", "app → w1"}));
  EXPECT_EQ(r[2].what, "fix the build");
  EXPECT_TRUE(shown("graph-history-what-1")) << "a why leaves room for what";

  // A typed line folds out under its row and back; a document and a kept
  // copy ask the owner; a row with nothing to open does nothing.
  click("graph-history-row-2");
  EXPECT_EQ(v().expanded_line, "e2");
  EXPECT_TRUE(shown("graph-history-line-2"));
  EXPECT_FALSE(shown("graph-history-what-2"));
  click("graph-history-row-2");
  EXPECT_FALSE(v().expanded_line);
  click("graph-history-row-1");
  click("graph-history-row-0");
  click("graph-history-row-3");
  // The send names a stored document by id and hash. The finished work has no such id but a copy
  // "s.md" kept with its run r1. Row 3 asked for nothing, and none of the three folded a line out.
  EXPECT_EQ(opened, (std::vector<std::string>{"d1|abc|-", "||r1/s.md"}));
  EXPECT_FALSE(v().expanded_line);

  // A picked local pane with a window offers its terminal; the list keeps
  // its events; a card with none says so; Show all lifts the filter.
  events.clear();
  click("graph-node-0");
  EXPECT_EQ(v().picked_card, "%1");
  // %1 takes part in the typed line and in the send; the adoption and the finished work name only
  // %2.
  EXPECT_EQ(history_rows(v(), 0).size(), 2u);
  ASSERT_TRUE(shown("graph-history-open"));
  click("graph-history-open");
  EXPECT_EQ(events, std::vector<std::string>{"pane bars %1 1 false"});
  click("graph-node-3");
  EXPECT_FALSE(shown("graph-history-open")) << "another machine's pane";
  // The panel covers that card.
  view->update(t.app, [](GraphView& g, Cx& cx) { on_card_click(g, g.model->nodes[4], "bars", false, cx); });
  t.run_until_idle();
  EXPECT_FALSE(shown("graph-history-open")) << "a pane without a window";
  EXPECT_EQ(history_status(v()), (HistoryStatus{"Nothing went to or from %5.", false}));
  click("graph-history-all");
  EXPECT_FALSE(v().picked_card);

  // A long history builds only the rows in view.
  view->update(t.app, [&](GraphView& g, Cx& cx) {
    // The events are alike except for their ids, so the number of rows alone is put to the test.
    std::vector<kc::OrchEvent> many(1000, adopt);
    for (std::size_t i = 0; i < many.size(); ++i) many[i].id = fmt::format("m{}", i);
    g.history_state = history::Loaded{std::move(many), {}};
    cx.notify();
  });
  t.run_until_idle();
  EXPECT_TRUE(shown("graph-history-row-0"));
  EXPECT_FALSE(shown("graph-history-row-999"));
  click("graph-history-close");
  EXPECT_FALSE(v().history_open);
  EXPECT_FALSE(shown("graph-history"));
}

// The one line that takes the list's place, by the stored answer, the runs
// asked for and what the read learned of the agent.
TEST(GraphHistory, TheStatusLine) {
  kc::OrchEvent ev;
  ev.id = "e1", ev.from = "%1";
  // The facts are the agent's version, whether it records history and whether it is on this
  // machine. An empty version is shown as "an old one".
  HistoryAgentFacts recording{"2.0", true, true}, old_here{"0.9", false, true}, old_there{"", false, false};
  // The order of the checks matters where several apply. An agent that does not record is named
  // before the missing command, having no run is named before the agent that does not record, and
  // rows that exist are shown even over such an agent.
  struct Case {
    HistoryState state;
    bool runs;
    std::optional<HistoryAgentFacts> facts;
    std::optional<std::string> picked;
    std::optional<HistoryStatus> want;
  } cases[] = {
      {history::Reading{}, true, std::nullopt, std::nullopt, HistoryStatus{"Reading the history…", false}},
      {history::Failed{"kelm orch history did not answer"}, true, std::nullopt, std::nullopt,
       HistoryStatus{"Could not read the history: kelm orch history did not answer", true}},
      {history::NotGiven{}, true, recording, std::nullopt,
       HistoryStatus{"That machine's kelm does not give its runs' history: its orchestration is off, or it is older "
                     "than this tab (`kelm upgrade` there).",
                     false}},
      {history::NoHistoryCommand{"0.8.0"}, true, recording, std::nullopt,
       HistoryStatus{"The kelm this app reads with (0.8.0) has no kelm orch history. `kelm upgrade` brings it, and "
                     "with it this tab.",
                     true}},
      {history::NoHistoryCommand{"0.8.0"}, true, old_here, std::nullopt,
       HistoryStatus{"This machine's kelm agent (0.9) does not record a run's history; kelm upgrade, then restart kelm",
                     true}},
      {history::Loaded{}, false, old_here, std::nullopt,
       HistoryStatus{"No kelm run here. When a coordinator (kelm orch start) hands work to its workers, each handoff "
                     "shows here.",
                     false}},
      {history::Loaded{}, true, std::nullopt, std::nullopt,
       HistoryStatus{"Nothing has been handed over in this run yet.", false}},
      {history::Loaded{}, true, old_there, std::nullopt,
       HistoryStatus{"That machine's kelm agent (an old one) does not record a run's history; kelm upgrade there, "
                     "then restart kelm",
                     true}},
      {history::Loaded{{ev}, {}}, true, old_there, std::nullopt, std::nullopt},
      {history::Loaded{{ev}, {}}, true, std::nullopt, "main-pc/%4",
       HistoryStatus{"Nothing went to or from main-pc · %4.", false}},
      {history::Loaded{{ev}, {}}, true, std::nullopt, "", HistoryStatus{"Nothing went to or from .", false}},
  };
  for (auto& c : cases) {
    // A new view for each case, so that no state is carried from one to the next.
    GraphView v;
    v.history_state = c.state;
    if (c.runs) v.history_runs = {"r1"};
    v.agent_facts = c.facts;
    // An empty id is still a picked card and filters the rows; only nullopt means that none is
    // picked.
    v.picked_card = c.picked;
    EXPECT_EQ(history_status(v), c.want) << (c.want ? c.want->text : "rows");
  }
}


// The checks over the "orch" edges and the texts of an answer.
TEST(GraphAdoption, RefusalsAndAnswers) {
  auto model = [](std::vector<GraphEdge> edges) {
    Graph g;
    g.edges = std::move(edges);
    return g;
  };
  // A chain c0 → c1 → … → c{n-1}.
  auto chain = [](int n, std::string prefix) {
    std::vector<GraphEdge> e;
    for (int i = 1; i < n; ++i) e.push_back(edge(prefix + std::to_string(i - 1), prefix + std::to_string(i)));
    return e;
  };
  auto with = [](std::vector<GraphEdge> a, std::vector<GraphEdge> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string name, dragged, target;
    std::vector<GraphEdge> edges;
    // Empty means that the adoption may go ahead. The checks go by the "orch" edges in the model
    // alone, so no nodes are needed here.
    std::optional<AdoptionRefusal> want;
  } cases[] = {
      {"free", "w", "lead", {}, std::nullopt},
      {"already", "w", "lead", {edge("lead", "w")}, AdoptionRefusal::AlreadyWorksFor},
      {"only the first edge in counts", "w", "lead", {edge("other", "w"), edge("lead", "w")}, std::nullopt},
      {"spawn edges do not count", "w", "lead", {edge("lead", "w", "spawn")}, std::nullopt},
      {"round", "lead", "w2", {edge("lead", "w1"), edge("w1", "w2")}, AdoptionRefusal::WouldGoRound},
      // 1 + 3 above + 0 below = 4; with one level of workers, 5.
      {"three above", "d", "c3", chain(4, "c"), std::nullopt},
      {"three above, one below", "d", "c3", with(chain(4, "c"), {edge("d", "x")}), AdoptionRefusal::TooDeep},
      {"a loop above is too deep", "d", "a", {edge("a", "b"), edge("b", "a")}, AdoptionRefusal::TooDeep},
      {"a loop below is too deep", "d", "t", {edge("d", "e"), edge("e", "d")}, AdoptionRefusal::TooDeep},
  };
  // In the case with two parents the first edge names "other", so w does not count as working for
  // lead yet, and the drop is allowed.
  for (auto& c : cases) EXPECT_EQ(adoption_refusal_reason(c.dragged, c.target, model(c.edges)), c.want) << c.name;

  // A 32-level diamond below the dragged agent: 2^32 paths, each node
  // counted once.
  std::vector<GraphEdge> diamond;
  for (int i = 0; i < 32; ++i)
    for (std::string side : {"l", "r"}) {
      // Every level leads from d(i) over both l(i) and r(i) to d(i + 1), which doubles the number
      // of paths. A search that follows each path again would not come to an end in any useful
      // time.
      diamond.push_back(edge("d" + std::to_string(i), side + std::to_string(i)));
      diamond.push_back(edge(side + std::to_string(i), "d" + std::to_string(i + 1)));
    }
  EXPECT_EQ(adoption_refusal_reason("d0", "t", model(diamond)), AdoptionRefusal::TooDeep);
  // A 100,000-long chain above the target.
  EXPECT_EQ(adoption_refusal_reason("d", "c99999", model(chain(100000, "c"))), AdoptionRefusal::TooDeep);

  struct Told {
    // No map and an empty map both add nothing. A pane missing from a map that has others counts
    // as told: only %1 is listed in the last case, and both are reported as told.
    std::optional<std::unordered_map<std::string, std::string>> told;
    std::string tail;
  } told[] = {
      {std::nullopt, ""},
      {std::unordered_map<std::string, std::string>{}, ""},
      {{{{"%1", "ok"}, {"%2", "ok"}}}, " Both were told."},
      {{{{"%1", "ok"}, {"%2", "at turn end"}}}, " It is working, so it is told once its turn ends."},
      {{{{"%1", "busy-input"}, {"%2", "ok"}}},
       " Not told: lead (something is typed in its box). lead gives it work with kelm worker send %2 \"…\"."},
      {{{{"%1", "ok"}, {"%2", "weird"}}}, " Not told: w1 (weird). lead gives it work with kelm worker send %2 \"…\"."},
      {{{{"%1", "ok"}}}, " Both were told."},
  };
  for (auto& c : told) {
    kc::orch::Adopted a;
    // "busy-input" is turned into words, whereas an outcome the text does not know, such as
    // "weird", is shown as it came. The ids serve the command that is suggested, the names the
    // sentence.
    a.told = c.told;
    EXPECT_EQ(adoption_result_text(a, "%1", "lead", "%2", "w1"),
              "w1 is now a worker of lead, with its conversation so far." + c.tail);
  }
}


// A page of many cards builds only the cards and edges in view, and lays
// the cards out again only when what they stand on changes, never for a
// pan or a frame with nothing changed.
TEST(GraphPage, BuildsOnlyWhatIsInViewAndLaysOutOnChange) {
  ui::test::TestApp t;
  kit::init(t.app);
  // 60 leads side by side, each over one worker: a column 244 px wide per
  // pair, at 100 % from the left edge.
  Graph g;
  for (int i = 0; i < 60; i++) {
    // Pair i is %(2i+1) over %(2i+2), and its cards are number 2i and 2i + 1: the ids count from 1
    // and the cards from 0.
    std::string lead = fmt::format("%{}", 2 * i + 1), worker = fmt::format("%{}", 2 * i + 2);
    g.nodes.push_back(agent(lead, "pane", "", 2 * i + 1));
    g.nodes.push_back(agent(worker, "pane", lead, 2 * i + 2));
    g.edges.push_back(edge(lead, worker));
  }
  GraphView init;
  init.machine_label = "box";
  init.session_name = "bars";
  init.model = g;
  // A pending fit would change the zoom and the pan that the columns below are counted at.
  init.fit_pending = false;
  std::optional<GraphViewEntity> view = t.app.create<GraphView>(std::move(init));
  ui::AppWindow& window = t.open([&](ui::AppWindow& w) { return render_graph_page(*view, w); }, {1280, 800});
  t.run_until_idle();
  auto built = [&] {
    std::set<std::string> cards;
    for (const ui::FrameNode& n : window.nodes())
      if (n.element->id_.starts_with("graph-node-")) cards.insert(n.element->id_);
    return cards;
  };
  // A change made straight on the view draws nothing by itself; notify asks for the frame and
  // run_until_idle builds it.
  auto redraw = [&](auto change) {
    view->update(t.app, [&](GraphView& v, Cx& cx) {
      change(v, cx);
      cx.notify();
    });
    t.run_until_idle();
  };
  auto v = [&]() -> const GraphView& { return view->read(t.app); };
  // Six columns reach into the 1280 px: their 12 cards, and the edges of
  // the five whose middle is in view (the sixth's runs past the right edge).
  EXPECT_EQ(built().size(), 12u);
  EXPECT_TRUE(built().contains("graph-node-0"));
  EXPECT_FALSE(built().contains("graph-node-12"));
  EXPECT_EQ(v().page_counts.cards, 12u);
  EXPECT_EQ(v().page_counts.edges, 5u);
  // Only the building is limited to the view; the places are kept for all 120 cards.
  EXPECT_EQ(drawn_positions(v()).size(), 120u) << "a drop is still found on any card";
  const std::uint64_t layouts = v().page_counts.layouts;
  EXPECT_EQ(layouts, 1u);

  // Panned 30 columns on: the column whose right edge touches the left one
  // and the six after it, none before.
  redraw([](GraphView& g, Cx&) { g.pan = {-30 * kSlotPitch, 0}; });
  // Card 56 is the lead of column 28, fully past the left edge. Column 29 ends at 24 + 29 × 244 +
  // 220 = 7320, exactly the pan, and still counts; column 35, with card 70, starts at 1244 again.
  EXPECT_FALSE(built().contains("graph-node-0"));
  EXPECT_FALSE(built().contains("graph-node-56"));
  EXPECT_TRUE(built().contains("graph-node-58"));
  EXPECT_TRUE(built().contains("graph-node-70"));
  EXPECT_EQ(built().size(), 14u);
  EXPECT_EQ(v().page_counts.edges, 5u);
  // Zoomed out to a fifth, 28 columns reach into the view, 27 edges.
  redraw([](GraphView& g, Cx&) { g.zoom = kMinZoom, g.pan = {}; });
  EXPECT_EQ(v().page_counts.cards, 56u);
  EXPECT_EQ(v().page_counts.edges, 27u);
  // Beyond every card, nothing is built.
  redraw([](GraphView& g, Cx&) { g.zoom = 1, g.pan = {0, -2000}; });
  EXPECT_EQ(built().size(), 0u);
  EXPECT_EQ(v().page_counts.edges, 0u);
  EXPECT_EQ(v().page_counts.layouts, layouts) << "pans and zooms reuse the layout";

  // A changed model, a card placed by hand and another scope lay out anew;
  // the same places again do not. A model that changed only what its cards
  // say keeps their places; a node more places them anew.
  redraw([](GraphView& g, Cx&) { g.pan = {}; });
  const std::uint64_t placements = v().page_counts.placements;
  EXPECT_EQ(placements, 1u);
  // Copied, since the later redraws replace the places that the view holds.
  const Positions placed = drawn_positions(v());
  // The cards' places as "id x,y" lines, to compare two drawings.
  auto places = [](const Positions& ps) {
    std::vector<std::string> lines;
    for (const auto& [id, p] : ps) lines.push_back(id + " " + std::to_string(p.x) + "," + std::to_string(p.y));
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  Graph next = g;
  // Neither change touches an id, a parent or the height of a card, so the layout is renewed for
  // the new model while the places are taken over.
  next.nodes[0].state = "working";
  next.nodes[3].summary = "onwards";
  redraw([&](GraphView& g, Cx& cx) { apply_graph_answer(g, MergedGraph{next, {}}, cx); });
  EXPECT_EQ(v().page_counts.layouts, layouts + 1);
  EXPECT_EQ(v().page_counts.placements, placements) << "the cards stay where they were";
  EXPECT_EQ(places(drawn_positions(v())), places(placed));
  EXPECT_EQ(built().size(), 12u);
  EXPECT_EQ(v().page_counts.edges, 5u);
  EXPECT_EQ(v().page_layout->kept.nodes[0].state, "working") << "the cards draw the new model";
  {
    Graph more = next;
    // Put in front and over %1, the new node pushes the first pair down a row, so the places
    // differ by more than the one added.
    more.nodes.insert(more.nodes.begin(), agent("%0", "pane", "", 0));
    more.edges.push_back(edge("%0", "%1"));
    redraw([&](GraphView& g, Cx& cx) { apply_graph_answer(g, MergedGraph{more, {}}, cx); });
    EXPECT_EQ(v().page_counts.placements, placements + 1) << "a node more";
    EXPECT_TRUE(drawn_positions(v()).contains("%0"));
    EXPECT_NE(places(drawn_positions(v())), places(placed));
    redraw([&](GraphView& g, Cx& cx) { apply_graph_answer(g, MergedGraph{next, {}}, cx); });
    EXPECT_EQ(v().page_counts.placements, placements + 2) << "and one less again";
    // Taking the node away has to bring back exactly the former places; nothing of the larger
    // graph may stay behind.
    EXPECT_EQ(places(drawn_positions(v())), places(placed));
  }
  const std::uint64_t relaid = v().page_counts.layouts;
  redraw([](GraphView& g, Cx&) { g.card_positions["%2"] = {600, 400}; });
  EXPECT_EQ(v().page_counts.layouts, relaid + 1);
  EXPECT_EQ(v().page_counts.placements, placements + 3) << "a card placed by hand";
  // At zoom 1 and with no pan the distance from the viewport's left edge is the canvas place
  // itself.
  EXPECT_FLOAT_EQ(window.bounds_of("graph-node-1")->x - window.bounds_of("graph-viewport")->x, 600);
  // The frame is drawn again, but the places are compared by value, so writing the same one does
  // not count as a change.
  redraw([](GraphView& g, Cx&) { g.card_positions["%2"] = {600, 400}; });
  EXPECT_EQ(v().page_counts.layouts, relaid + 1);
  redraw([](GraphView& g, Cx&) { g.window_scope = 1; });
  EXPECT_EQ(v().page_counts.layouts, relaid + 2);
  EXPECT_EQ(built().size(), 2u) << "window 1 keeps its lead and the worker below it";

  // A dragged card is built wherever it is.
  redraw([](GraphView& g, Cx&) {
    g.window_scope.reset();
    // Card 119 stands in column 59, at x = 14,420 and far outside the window. The card being
    // dragged has to exist all the same, or the drag would lose what it moves.
    g.card_drag = GraphView::CardDrag{"%120", {}, {}, false};
  });
  EXPECT_TRUE(built().contains("graph-node-119"));
}

TEST_F(GraphClicks, TheRoleField) {
  // The editor moves the keyboard focus, for which the view has to know its window.
  view->update(t.app, [&](GraphView& g, Cx&) { g.window = window; });
  // The empty string is the text that the field starts with, here an agent without a role.
  auto open = [&](std::string pane, std::string name) {
    view->update(t.app, [&](GraphView& g, Cx& cx) { open_role_editor(g, pane, name, "", cx); });
    t.run_until_idle();
  };
  auto flash = [&] { return v().flash ? v().flash->text : std::string(); };
  open("%2", "w1");
  ASSERT_TRUE(v().role_editor);
  EXPECT_TRUE(shown("graph-role-field"));
  EXPECT_TRUE(window->is_focused(v().role_editor->input.read(t.app).focus_handle()));
  // A blank field only closes, and leaves the flash as it was.
  view->update(t.app, [](GraphView& g, Cx&) { g.flash = GraphView::Flash{"before", true}; });
  // Blanks are kept in the field while typing and count as nothing only once Enter is pressed.
  t.type("   ", window);
  EXPECT_EQ(v().role_editor->input.read(t.app).text(), "   ");
  EXPECT_TRUE(window->is_focused(v().role_editor->input.read(t.app).focus_handle()));
  t.key("enter", window);
  EXPECT_FALSE(v().role_editor);
  EXPECT_EQ(flash(), "before");

  // A second agent's field replaces the first's, whose text is lost.
  open("%2", "w1");
  t.type("half", window);
  open("%5", "w5");
  EXPECT_EQ(v().role_editor->name, "w5");
  EXPECT_EQ(v().role_editor->input.read(t.app).text(), "");
  t.key("escape", window);
  EXPECT_FALSE(v().role_editor);
  EXPECT_EQ(flash(), "before");

  // The focus lost just after opening comes back; later it closes.
  open("%2", "w1");
  // Opening the field from a click can be followed by the page taking the focus back. Within a
  // short time after opening the field therefore takes it again, instead of closing before anyone
  // could type.
  window->focus(v().focus_handle);
  t.run_until_idle();
  ASSERT_TRUE(v().role_editor);
  EXPECT_TRUE(window->is_focused(v().role_editor->input.read(t.app).focus_handle()));
  // Moves the opening a second into the past, which ends that short time without waiting for it.
  view->update(t.app, [](GraphView& g, Cx&) { g.role_editor->opened_at -= std::chrono::seconds(1); });
  v().role_editor->input.update(t.app, [](kit::TextInput&, ui::Context<kit::TextInput>& c) {
    c.emit(kit::input_event::Blur{});
  });
  t.run_until_idle();
  EXPECT_FALSE(v().role_editor);

  // A changed text is sent.
  open("%2", "w1");
  t.type("  reviewer ", window);
  t.key("enter", window);
  EXPECT_FALSE(v().role_editor);
  // The editor closes at once and the message is the one for a request under way; no answer is
  // waited for here.
  EXPECT_EQ(flash(), "Setting w1's role…");
}


// The history's runs, and an answer stored (and drawn) only when it differs.
TEST(GraphHistory, RunsAndAnswers) {
  GraphNode a = node("%1"), b = node("%2"), c = node("%3"), far = node("studio/%4");
  // The runs come out sorted and each once, though r2 is met first. The pane of another machine is
  // left out, as its run is not kept here, and so is %5, which has none.
  a.run = "r2", b.run = "r1", c.run = "r2", far.run = "r9";
  far.machine = "studio";
  EXPECT_EQ(collect_history_runs({a, b, c, far, node("%5")}), (std::vector<std::string>{"r1", "r2"}));

  ui::test::TestApp t;
  auto e = t.app.create<GraphView>(GraphView{});
  int drawn = 0;
  auto sub = t.app.observe_raw(e.id(), [&](ui::App&) { ++drawn; });
  auto apply = [&](HistoryState s, std::optional<HistoryAgentFacts> f) {
    e.update(t.app, [&](GraphView& v, Cx& cx) {
      // Set before each answer, so that finding it false afterwards shows that the answer ended
      // the reading, also when nothing was drawn.
      v.history_in_flight = true;
      apply_history_result(v, HistoryResult{std::move(s), std::move(f)}, cx);
    });
    t.app.flush_effects();
    EXPECT_FALSE(e.read(t.app).history_in_flight) << "every answer ends the read";
  };
  kc::OrchEvent ev;
  ev.id = "e1", ev.kind = "adopt";
  apply(history::Loaded{{ev}, {}}, std::nullopt);
  EXPECT_EQ(drawn, 1);
  apply(history::Loaded{{ev}, {}}, std::nullopt);
  EXPECT_EQ(drawn, 1) << "the same answer again draws nothing";
  apply(history::Loaded{{ev}, {}}, HistoryAgentFacts{"1.0", true, true});
  EXPECT_EQ(drawn, 2) << "other facts are drawn";
  // One field of one event differs now; the comparison goes into the events and not only by their
  // number or ids.
  ev.why = "gone";
  apply(history::Loaded{{ev}, {}}, HistoryAgentFacts{"1.0", true, true});
  EXPECT_EQ(drawn, 3);
  apply(history::NotGiven{}, HistoryAgentFacts{"1.0", true, true});
  apply(history::NotGiven{}, HistoryAgentFacts{"1.0", true, true});
  // The first of the two draws the new state and the second adds nothing, which makes four in all.
  EXPECT_EQ(drawn, 4);

  // Only an open panel with a model reads, one read at a time.
  e.update(t.app, [](GraphView& v, Cx& cx) {
    v.exec = nullptr;
    start_history_fetch(v, cx);
  });
  EXPECT_FALSE(e.read(t.app).history_in_flight);
}

}  // namespace

// Beside an open sidebar the page may have 200 px: the header's texts go to
// further lines instead of past the window's edge; at 1280 px they keep
// their one line.
TEST(GraphPage, TheHeaderWrapsWithinANarrowPageAndKeepsOneLineWhereItFits) {
  for (float width : {200.f, 1280.f}) {
    SCOPED_TRACE(width);
    ui::test::TestApp t;
    kit::init(t.app);
    Graph g;
    g.nodes = {agent("%1", "pane", "", 1), agent("%2", "pane", "%1", 2), agent("%3", "pane", "", 3)};
    for (auto& n : g.nodes) n.state = "working";
    g.edges = {edge("%1", "%2")};
    GraphView init;
    init.machine_label = "box";
    init.session_name = "bars";
    init.model = g;
    std::optional<GraphViewEntity> view = t.app.create<GraphView>(std::move(init));
    ui::AppWindow& window = t.open([&](ui::AppWindow& w) { return render_graph_page(*view, w); }, {width, 600});
    t.run_until_idle();
    // Laid out once more, so that the boxes read below belong to the final width.
    window.build_and_layout();
    const auto& nodes = window.nodes();
    std::size_t at = 0;
    while (at < nodes.size() && nodes[at].element->id_ != "graph-header") at++;
    ASSERT_LT(at, nodes.size());
    std::set<std::string> texts;
    // Starting values beyond any real place, so that the first text sets both.
    float top = 1e9f, bottom = -1e9f;  // of the header's own texts' middles
    for (std::size_t i = at + 1; i < nodes[at].end; i++) {
      const ui::Element& e = *nodes[i].element;
      if (e.kind != ui::ElementKind::text) continue;
      texts.insert(e.text);
      EXPECT_GE(e.bounds.x, 0) << e.text;
      EXPECT_LE(e.bounds.x + e.bounds.w, width) << e.text;
      // Only texts directly in the header are compared; those inside its buttons and its legend
      // follow their own box. Middles are used rather than tops, as texts of different sizes on
      // one line have different tops.
      if (nodes[i].parent == int(at)) {
        top = std::min(top, e.bounds.y + e.bounds.h / 2);
        bottom = std::max(bottom, e.bounds.y + e.bounds.h / 2);
      }
    }
    for (auto shown : {"3 working", "History", "subagent", "3 agents, 1 handoffs"}) EXPECT_TRUE(texts.contains(shown)) << shown;
    // On one line the middles differ by less than a pixel; a wrapped header has them at least ten
    // apart.
    if (width == 1280.f) EXPECT_LT(bottom - top, 1) << "the header's own texts on one line";
    else EXPECT_GT(bottom - top, 10);
  }
}

// The page's places, kept by node, as placing the cards by id gives them:
// the automatic slot, a hand-set place, each row as tall as its tallest
// card, an id listed twice sized by its last pane's lines, the edges'
// ends, and the cards' lines, after each of a series of answers that add
// and remove agents.
TEST(GraphPage, PlacesAfterAgentsComeAndGoAreThoseOfPlacingById) {
  ui::test::TestApp t;
  kit::init(t.app);
  auto briefed = [](GraphNode n) {
    n.about = "reviewer", n.briefState = "answered", n.brief = "check the tests";
    return n;
  };
  auto worker = [](GraphNode n) {
    n.adopted = true, n.role = "worker";
    return n;
  };
  auto remote = worker(agent("studio/%8", "pane", "studio/%1", 1)), other = agent("studio/%7", "pane", "", 1);
  // studio/%8 has a parent that is not among the nodes, and an edge from it is listed below: an
  // edge with one end missing has to be passed over without shifting the others.
  remote.machine = other.machine = "studio";
  Graph g;
  g.nodes = {agent("%1", "pane", "", 1),      worker(agent("%2", "pane", "%1", 1)),
             agent("%3", "pane", "%1", 2),    briefed(agent("%4", "pane", "%1", 2)),
             agent("%5", "pane", "%3", 3),    agent("%6", "pane", "", 4),
             agent("%2/a1", "subagent", "%2"), other, remote,
             agent("x", "subagent", "y"),     agent("y", "subagent", "x")};
  // The series starts with the awkward shapes already in it: edges of all kinds, two edges into
  // studio/%8, and x and y in a loop.
  g.edges = {edge("%1", "%2"), edge("%1", "%3"), edge("%1", "%4"),          edge("%3", "%5"),
             edge("%2", "%6", "team"), edge("%2", "%2/a1", "subagent"), edge("studio/%7", "studio/%8"),
             edge("studio/%1", "studio/%8"), edge("x", "y", "subagent"),         edge("y", "x", "subagent")};
  struct Step {
    // The changes are made to the same graph one after another, so each step also checks that the
    // places from before do not show through.
    std::string what;
    std::function<void(Graph&, GraphView&)> change;
  };
  const Step steps[] = {
      {"the first answer", [](Graph&, GraphView&) {}},
      {"a worker joins its lead", [&](Graph& m, GraphView&) {
         m.nodes.push_back(worker(agent("%9", "pane", "%1", 1)));
         m.edges.push_back(edge("%1", "%9"));
       }},
      {"a briefed worker joins in the middle of the list", [&](Graph& m, GraphView&) {
         m.nodes.insert(m.nodes.begin() + 2, briefed(agent("%10", "pane", "%5", 3)));
         m.edges.push_back(edge("%5", "%10"));
       }},
      {"a coordinator leaves, its edges still listed", [](Graph& m, GraphView&) {
         std::erase_if(m.nodes, [](const GraphNode& n) { return n.id == "%3"; });
       }},
      {"an id listed twice, the later one briefed", [&](Graph& m, GraphView&) {
         m.nodes.push_back(briefed(agent("%2", "pane", "%1", 1)));
       }},
      {"a card placed by hand, an agent more", [](Graph& m, GraphView& v) {
         // The place set by hand stays in the view for the steps after this one, so it is tested
         // together with the scope and with the shrunken graph too.
         v.card_positions["%1"] = {700, 30};
         m.nodes.push_back(agent("%11", "pane", "%6", 4));
         m.edges.push_back(edge("%6", "%11"));
       }},
      {"a window's scope, an agent less", [](Graph& m, GraphView& v) {
         v.window_scope = 1;
         std::erase_if(m.nodes, [](const GraphNode& n) { return n.id == "%11"; });
       }},
      {"every agent but one leaves", [](Graph& m, GraphView& v) {
         v.window_scope.reset();
         m.nodes.resize(1);
       }},
  };
  GraphView init;
  init.machine_label = "box";
  init.session_name = "bars";
  init.fit_pending = false;
  init.agent_version = kc::version::Version{};
  init.agent_version->adopt = 1, init.agent_version->adoptBrief = 1;
  std::optional<GraphViewEntity> view = t.app.create<GraphView>(std::move(init));
  ui::AppWindow& window = t.open([&](ui::AppWindow& w) { return render_graph_page(*view, w); }, {1280, 800});
  t.run_until_idle();
  auto v = [&]() -> const GraphView& { return view->read(t.app); };
  // Places are compared as text, which asks for equal numbers and prints them when they differ.
  auto text = [](ui::Point p) { return fmt::format("{},{}", p.x, p.y); };
  auto lines = [](const std::optional<CardLines>& c) {
    if (!c) return std::string("no lines");
    return fmt::format("{}|{}|{}|{}", c->role_line.value_or("-"), c->brief_line.value_or("-"), c->role_clickable,
                       c->role_is_placeholder);
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    view->update(t.app, [&](GraphView& gv, Cx& cx) {
      s.change(g, gv);
      apply_graph_answer(gv, MergedGraph{g, {}}, cx);
      cx.notify();
    });
    t.run_until_idle();
    const PageLayout& laid = *v().page_layout;
    // Makes sure that the page was laid out for this very answer; comparing an older layout would
    // blame the wrong step.
    ASSERT_EQ(laid.key.model_revision, v().model_revision);
    const PagePlaces& places = *laid.places;
    const KeptGraph& kept = laid.kept;

    // Placing by id, as the page once did.
    const auto coordinators = collect_orch_parents(kept.edges);
    const CardsMap cards = build_graph_pane_cards(kept.nodes, coordinators, v(), true);
    const Layout layout = layout_nodes(kept.nodes, kept.edges);
    const RowHeights rows = row_heights(kept.nodes, layout, cards);
    // The rows are spaced by the tallest card of the whole page, and by the least height when
    // every card is lower.
    float tallest = kMinCardHeight;
    for (const auto& n : kept.nodes) tallest = std::max(tallest, own_height(cards, n.id));
    std::unordered_map<std::string, std::size_t> first;
    Positions points;
    ASSERT_EQ(places.at.size(), kept.nodes.size());
    ASSERT_EQ(places.height.size(), kept.nodes.size());
    ASSERT_EQ(places.boxes.size(), kept.nodes.size());
    for (std::size_t i = 0; i < kept.nodes.size(); i++) {
      const std::string& id = kept.nodes[i].id;
      // emplace keeps the first position for an id listed twice. Edges end at that first card,
      // whereas the lines and the height of such an id come from the last one.
      first.emplace(id, i);
      const auto at = node_point(id, v().card_positions, layout, tallest);
      ASSERT_TRUE(at && places.at[i]) << id;
      points[id] = *at;
      EXPECT_EQ(text(*places.at[i]), text(*at)) << id;
      // Looked up by id, so both cards of an id listed twice have to be equally high, whichever
      // position is asked.
      EXPECT_EQ(places.height[i], node_height(layout, rows, cards, id)) << id;
      EXPECT_EQ(text(places.boxes[i].at), text(*at)) << id;
      EXPECT_EQ(places.boxes[i].height, places.height[i]) << id;
      auto c = cards.find(id);
      // A null pointer means that the id is unknown, and an empty value behind it that the card
      // has no further lines; the two are told apart here.
      const auto* shown = places.lines_of(id);
      ASSERT_TRUE(shown) << id;
      EXPECT_EQ(lines(*shown), lines(c == cards.end() ? std::nullopt : std::optional<CardLines>(c->second))) << id;
    }
    std::map<std::string, std::string> drawn, expected;
    for (const auto& [id, at] : drawn_positions(v())) drawn[id] = text(at);
    for (const auto& [id, at] : points) expected[id] = text(at);
    EXPECT_EQ(drawn, expected);
    // The ends run in step with the kept edges: an edge whose node is gone keeps its entry and
    // holds nothing in it, so the k-th entry still belongs to the k-th edge.
    ASSERT_EQ(places.ends.size(), kept.edges.size());
    for (std::size_t k = 0; k < kept.edges.size(); k++) {
      auto f = first.find(kept.edges[k].from), to = first.find(kept.edges[k].to);
      std::optional<std::pair<std::size_t, std::size_t>> ends;
      if (f != first.end() && to != first.end()) ends = std::pair{f->second, to->second};
      EXPECT_EQ(places.ends[k], ends) << kept.edges[k].from << " → " << kept.edges[k].to;
    }
  }
  (void)window;
}

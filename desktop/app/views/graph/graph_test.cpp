// The graph page's geometry (zoom, wheel, fit, layout, a window's scope),
// its saved layout file, the all-sessions merge, how answers are applied,
// and its reads of a real share.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <fstream>

#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/share.hpp"
#include "desktop/app/views/graph/cards.hpp"
#include "desktop/app/views/graph/geometry.hpp"
#include "desktop/app/views/graph/graph_view.hpp"
#include "desktop/app/views/graph/saved_layout.hpp"
#include "desktop/core/agent.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/net.hpp"
#include "desktop/ui/test/testkit.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

using namespace varlith::graph;
namespace kc = varlith::core;
namespace fs = std::filesystem;

GraphNode node(std::string id, std::string kind = "pane", std::optional<std::int64_t> window = std::nullopt) {
  GraphNode n;
  n.id = std::move(id);
  n.kind = std::move(kind);
  n.window = window;
  return n;
}
std::pair<float, float> xy(ui::Point p) { return {p.x, p.y}; }
GraphEdge edge(std::string from, std::string to, std::string kind = "orch") { return {from, to, kind}; }

TEST(GraphGeometry, ZoomStepsWheelAndFit) {
  ZoomPan z;
  std::vector<float> in;
  for (int i = 0; i < 5; ++i) in.push_back((z = zoom_step(z, 1.25f, {800, 600})).zoom);
  EXPECT_EQ(in, (std::vector<float>{1.25f, 1.5625f, 1.953125f, 2.0f, 2.0f}));
  z = {};
  std::vector<float> out;
  for (int i = 0; i < 8; ++i) out.push_back((z = zoom_step(z, 0.8f, {800, 600})).zoom);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_FLOAT_EQ(out[6], 0.2097152f);
  EXPECT_FLOAT_EQ(out[7], 0.2f);
  // The canvas point under the centre stays there.
  auto once = zoom_step({}, 1.25f, {800, 600});
  EXPECT_FLOAT_EQ(once.pan.x, -100);
  EXPECT_FLOAT_EQ(once.pan.y, -75);

  EXPECT_NEAR(wheel({}, {0, 60}, true, {0, 0}).zoom, std::exp(0.6f), 1e-5);
  EXPECT_FLOAT_EQ(wheel({}, {0, 100}, true, {0, 0}).zoom, 2.0f);
  EXPECT_NEAR(wheel({}, {0, -100}, true, {0, 0}).zoom, 0.368f, 1e-3);
  auto panned = wheel({}, {5, 60}, false, {0, 0});
  EXPECT_EQ(std::make_tuple(panned.zoom, panned.pan.x, panned.pan.y), std::make_tuple(1.0f, 5.0f, 60.0f));
  auto about = wheel({}, {0, 100}, true, {100, 50});
  EXPECT_FLOAT_EQ(about.pan.x, -100);  // the point under the pointer stays
  EXPECT_FLOAT_EQ(about.pan.y, -50);

  auto f = fit({{{24, 24}, 104}}, {900, 600});
  ASSERT_TRUE(f);
  EXPECT_FLOAT_EQ(f->zoom, 1.0f);
  EXPECT_FLOAT_EQ(f->pan.x, 316);
  EXPECT_FLOAT_EQ(f->pan.y, 0);
  EXPECT_FALSE(fit({{{24, 24}, 104}}, {0, 0})) << "no viewport size yet: the fit waits";
  EXPECT_FALSE(fit({}, {900, 600}));
  // A wide drawing shrinks, never below 0.2.
  std::vector<CardBox> wide;
  for (int i = 0; i < 200; ++i) wide.push_back({{24 + 244.0f * float(i), 24}, 74});
  EXPECT_FLOAT_EQ(fit(wide, {900, 600})->zoom, 0.2f);
}

TEST(GraphGeometry, Layout) {
  // R over A and B, B first in the kept list; a second root after them.
  std::vector<GraphNode> nodes{node("B"), node("R"), node("A"), node("S")};
  auto l = layout_nodes(nodes, {edge("R", "A"), edge("R", "B")});
  EXPECT_EQ(l["B"], (Slot{0, 1}));
  EXPECT_EQ(l["A"], (Slot{1, 1}));
  EXPECT_EQ(l["R"], (Slot{0.5f, 0}));
  EXPECT_EQ(l["S"], (Slot{2, 0}));
  EXPECT_FLOAT_EQ(node_point("R", {}, l, 104)->x, 146);
  EXPECT_FLOAT_EQ(node_point("B", {}, l, 104)->y, 24 + 160);
  EXPECT_EQ(xy(*node_point("B", {{"B", {5, 6}}}, l, 104)), xy({5, 6})) << "a manual place wins";
  EXPECT_FALSE(node_point("nowhere", {}, l, 104));

  // Depth 2 with a tallest card of 104.
  auto deep = layout_nodes({node("a"), node("b"), node("c")}, {edge("a", "b"), edge("b", "c")});
  EXPECT_FLOAT_EQ(node_point("c", {}, deep, 104)->y, 344);

  // The first edge into a node places it; a cycle with no root lands on
  // row 0 after the rooted trees.
  auto two = layout_nodes({node("p1"), node("p2"), node("c"), node("x"), node("y")},
                          {edge("p2", "c"), edge("p1", "c"), edge("x", "y"), edge("y", "x")});
  EXPECT_EQ(two["c"].depth, 1u);
  EXPECT_EQ(two["p2"].slot, two["c"].slot);
  EXPECT_EQ(two["x"], (Slot{2, 0}));
  EXPECT_EQ(two["y"], (Slot{3, 0}));

  // Another machine's answer may be a very long chain: no recursion.
  std::vector<GraphNode> chain;
  std::vector<GraphEdge> links;
  for (int i = 0; i < 100000; ++i) {
    chain.push_back(node(std::to_string(i)));
    if (i) links.push_back(edge(std::to_string(i - 1), std::to_string(i)));
  }
  auto long_layout = layout_nodes(chain, links);
  EXPECT_EQ(long_layout["99999"].depth, 99999u);
  auto scoped = window_scope_of(chain, links, 0);
  EXPECT_TRUE(scoped.nodes.empty());
  chain[50000].window = 3;
  scoped = window_scope_of(chain, links, 3);
  EXPECT_EQ(scoped.nodes.size(), 100000u);
  EXPECT_EQ(scoped.context.size(), 50000u);
}

TEST(GraphGeometry, AWindowKeepsItsPanesWhatIsBelowAndTheirAncestors) {
  auto remote = node("studio/%9", "pane", 1);
  remote.session = "other";  // a node of another session is never a seed
  std::vector<GraphNode> nodes{node("lead", "pane", 0), node("w1", "pane", 1), node("sib", "pane", 2),
                               node("sub", "subagent"), remote, node("w2", "pane", 1)};
  std::vector<GraphEdge> edges{edge("lead", "w1"), edge("lead", "sib"), edge("w1", "sub", "subagent"),
                               edge("w2", "w1", "team")};
  auto s = window_scope_of(nodes, edges, 1);
  std::vector<std::string> kept;
  for (auto& n : s.nodes) kept.push_back(n.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"lead", "w1", "sub", "w2"}));
  EXPECT_EQ(s.context, (std::unordered_set<std::string>{"lead"}));
  EXPECT_EQ(s.edges.size(), 3u) << "the sibling's edge is not kept";
  EXPECT_TRUE(window_scope_of(nodes, edges, 7).nodes.empty());
  EXPECT_EQ(collect_orch_parents({edge("a", "w"), edge("b", "w"), edge("c", "w", "team")}).at("w"), "b");
}

TEST(GraphSavedLayout, TheFileAndItsKeys) {
  EXPECT_EQ(layout_key("box", "bars"), "box › bars");
  EXPECT_EQ(layout_key("box", ""), "box › *");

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
  EXPECT_TRUE(load_graph_state(file).empty());
  // A reset with no file: the folder and an empty object.
  save_graph_state(file, "box › bars", {});
  EXPECT_EQ(kc::read_file(file).value_or("?"), "{}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another view's key survives a save; an empty set removes only its key.
  save_graph_state(file, "box › *", {{"%2", {1.5f, 2}}});
  save_graph_state(file, "box › bars", {{"%1", {120, 40}}});
  auto all = load_graph_state(file);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(xy(all["box › *"].at("%2")), xy({1.5f, 2}));
  save_graph_state(file, "box › bars", {});
  all = load_graph_state(file);
  EXPECT_EQ(all.size(), 1u);
  EXPECT_TRUE(all.count("box › *"));
  EXPECT_EQ(kc::read_file(file).value_or(""), "{\n  \"box › *\": {\n    \"%2\": [\n      1.5,\n      2.0\n    ]\n  }\n}");

  // A file past the bound reads as malformed, so the next save starts anew.
  std::string big = R"({"k":{"%1":[1,2]},"pad":{)";
  for (int i = 0; big.size() < kMaxGraphState; ++i) big += (i ? "," : "") + fmt::format(R"("n{}":[0,0])", i);
  big += "}}";
  std::ofstream(file, std::ios::trunc) << big;
  EXPECT_TRUE(load_graph_state(file).empty());
  fs::remove_all(dir);
}

kc::Result<Graph> answer(std::vector<GraphNode> nodes, std::vector<GraphEdge> edges) {
  Graph g;
  g.nodes = std::move(nodes);
  g.edges = std::move(edges);
  return g;
}

TEST(GraphRead, EverySessionMergedInListOrder) {
  auto own = node("%3");
  own.session = "own";
  auto m = merge_session_graphs(
      {"s1", "s2", "s3"},
      {answer({node("%1"), node("%2")}, {edge("%1", "%2")}), kc::fail(kc::Error{"s2 is gone", {}, {}}),
       answer({node("%2"), own}, {edge("%1", "%2"), edge("%1", "%2", "team")})});
  ASSERT_TRUE(m) << m.error().chain();
  ASSERT_EQ(m->graph.nodes.size(), 3u);
  EXPECT_EQ(m->node_sessions, (std::unordered_map<std::string, std::string>{{"%1", "s1"}, {"%2", "s1"}, {"%3", "own"}}));
  EXPECT_EQ(m->graph.edges.size(), 2u);

  auto failed = merge_session_graphs({"a", "b"}, {kc::fail(kc::Error{"first", {}, {}}), kc::fail(kc::Error{"second", {}, {}})});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "first");
  // Failures beside sessions with no nodes: the first failure still shows.
  EXPECT_FALSE(merge_session_graphs({"a", "b"}, {answer({}, {}), kc::fail(kc::Error{"b", {}, {}})}));
  auto none = merge_session_graphs({}, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->graph.nodes.empty());
}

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
  e.update(app, [](GraphView& v, Cx&) { v.fit_pending = false; });
  apply(kc::fail(kc::status_error(404)));
  EXPECT_EQ(view().graph_error, "This machine's kelm does not report the agent graph yet. `kelm upgrade` there.");
  apply(MergedGraph{*answer({node("%1")}, {}), {}});
  EXPECT_FALSE(view().graph_error);
  EXPECT_TRUE(view().fit_pending) << "the first nodes are fitted";
  e.update(app, [](GraphView& v, Cx&) { v.fit_pending = false; });
  apply(MergedGraph{*answer({node("%1"), node("%2")}, {}), {}});
  EXPECT_FALSE(view().fit_pending) << "later answers keep the zoom and pan";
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
  auto sub = t.app.subscribe_raw(e.id(), typeid(ScopeChanged), [&](const void* ev, ui::App&) {
    scopes.push_back(static_cast<const ScopeChanged*>(ev)->window);
  });
  auto sub_all = t.app.subscribe_raw(e.id(), typeid(ShowAllSessions), [&](const void*, ui::App&) { ++all; });
  e.update(app, [](GraphView& v, Cx& cx) {
    show_this_session(v, cx);  // already the session: nothing
    show_graph_window(v, 3, cx);
    show_graph_window(v, 3, cx);
    v.fit_pending = false;
    show_this_session(v, cx);
    show_all_sessions(v, cx);
  });
  t.app.flush_effects();
  EXPECT_EQ(scopes, (std::vector<std::optional<std::int64_t>>{3, std::nullopt}));
  EXPECT_EQ(all, 1);
  EXPECT_FALSE(view().window_scope);
  EXPECT_TRUE(view().fit_pending);
}

class GraphShare : public ::testing::Test, public desk_test::Share {
 protected:
  void SetUp() override { start("bars"); }
  void TearDown() override { stop(); }
  kc::ApiTarget target(const std::string& token) const {
    kc::AgentRecord rec;
    rec.port = agent_json().value("port", 0);
    rec.token = token;
    return kc::loopback_target(rec);
  }
};

TEST_F(GraphShare, AnExpiredTargetIsAskedAfreshOnce) {
  struct Case {
    bool fresh_good;
  } cases[] = {{true}, {false}};
  for (auto& c : cases) {
    auto stale = target("expired");
    auto fresh = target(c.fresh_good ? agent_json().value("token", "") : "still-expired");
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto conn = kc::make_connector([=](bool f) -> kc::Task<kc::Result<kc::ApiTarget>> {
      if (f) ++*asked;
      co_return f ? fresh : stale;
    });
    auto g = kc::run_blocking(fetch_graph(conn, "bars"));
    ASSERT_TRUE(g);
    EXPECT_EQ(*asked, 1);
    EXPECT_EQ(g->has_value(), c.fresh_good);
    if (!c.fresh_good) {
      EXPECT_EQ(g->error().chain(), "HTTP 401");
    }
    auto names = kc::run_blocking(graph_sessions_job(conn));
    ASSERT_TRUE(names);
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
  void open_graph(std::vector<std::string> args, std::optional<desk_test::Env> env = std::nullopt) {
    args.insert(args.begin(), {DESK_GRAPH, "graph"});
    desk.emplace(std::move(args), env.value_or(this->env()), dir.string());
    ASSERT_TRUE(desk->started());
  }
  nlohmann::json elements() {
    auto lines = send("dump");
    return lines.empty() ? nlohmann::json::array() : lines[0]["elements"];
  }
  std::optional<nlohmann::json> element(const std::string& id) {
    for (auto& e : elements())
      if (e["id"] == id) return e;
    return std::nullopt;
  }
  std::string text(const std::string& id) {
    auto e = element(id);
    return e && e->contains("text") ? (*e)["text"].get<std::string>() : "";
  }
  bool has_text(const std::string& want) {
    for (auto& line : send("texts"))
      for (auto& t : line["texts"])
        if (t == want) return true;
    return false;
  }
};

TEST_F(GraphTab, TheSessionsCardsAndTheirSavedPlaces) {
  fs::path file = home / "desktop" / "graph.json";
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
  auto saved = nlohmann::json::parse(kc::read_file(file).value_or("null"), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << kc::read_file(file).value_or("");
  EXPECT_EQ(saved["box › other"], nlohmann::json::parse(R"({"%9":[1.0,2.0]})"));
  ASSERT_TRUE(saved.contains("box › bars"));
  EXPECT_EQ(saved["box › bars"].size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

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

TEST_F(GraphTab, NoAgentAndTheFunctions) {
  auto env = this->env();
  env["VARLITH_HOME"] = (dir / "nobody").string();
  open_graph({"--session", "bars", "--label", "box"}, env);
  auto s = state();
  EXPECT_EQ(s["graph_error"], "Could not read the graph: kelm is not running on this machine");
  EXPECT_TRUE(has_text("Reading the graph…"));

  auto call = [&](const std::string& line) {
    auto out = send("call " + line);
    return out.empty() ? nlohmann::json() : out[0]["result"];
  };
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
  send("quit");
}

// In the workspace the pane header's agents button opens one graph tab of
// the session; a second click opens no second.
TEST_F(GraphTab, ThePaneHeaderOpensOneTab) {
  std::ofstream(home / "desktop" / "settings.json") << R"({"uiMode":true})";
  start_desk();
  send("resize 1280 800");
  std::string button;
  ASSERT_TRUE(desk_test::soon([&] {
    send("advance 3000");
    for (auto& e : elements()) {
      std::string id = e["id"];
      if (id.starts_with("graph-") && id.find_first_not_of("0123456789", 6) == std::string::npos) button = id;
    }
    return !button.empty();
  }));
  auto graph_tabs = [&] {
    int n = 0;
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
    std::int64_t ago;
    std::string text;
  } ages[] = {{59'999, "59 s"}, {60'000, "1 min"}, {3'599'999, "59 min"}, {3'600'000, "1 h"}, {-5'000, "0 s"}};
  const std::int64_t now = 10'000'000;
  for (auto& a : ages) EXPECT_EQ(elapsed_text(now - a.ago, now), a.text) << a.ago;
  EXPECT_EQ(elapsed_text(0, now), "");

  GraphView v;
  auto plain = node("%1"), adopted = node("%2"), briefed = node("%3");
  adopted.adopted = true, adopted.role = "worker";
  briefed.about = "reviewer", briefed.briefState = "answered", briefed.brief = "\n  \n  check the tests  \nmore";
  std::vector<GraphNode> row{plain, adopted, briefed};
  auto cards = build_graph_pane_cards(row, {{"%2", "%1"}}, v, true);
  EXPECT_FALSE(cards["%1"].role_line);
  EXPECT_EQ(cards["%2"].role_line, "No role");
  EXPECT_TRUE(cards["%2"].role_clickable);
  EXPECT_EQ(cards["%3"].brief_line, "Brief: check the tests");
  EXPECT_EQ(own_height(cards, "%1"), 74);
  EXPECT_EQ(own_height(cards, "%2"), 89);
  EXPECT_EQ(own_height(cards, "%3"), 104);
  auto layout = layout_nodes(row, {});
  auto rows = row_heights(row, layout, cards);
  EXPECT_EQ(node_height(layout, rows, cards, "%1"), 104) << "a row is as tall as its tallest card";

  adopted.done = true;
  EXPECT_EQ(role_prefix(adopted), "✓ ");
  plain.agent = "claude", plain.window = 2;
  v.node_sessions["%1"] = "s1";  // the all-sessions view names the session
  EXPECT_EQ(kind_line(plain, v), "s1 · claude · window 2");
  v.session_name = "bars";
  EXPECT_EQ(kind_line(plain, v), "claude · window 2");
  plain.machine_name = "Studio", plain.session = "s9";
  EXPECT_EQ(kind_line(plain, v), "s9 · claude · window 2");
}

}  // namespace

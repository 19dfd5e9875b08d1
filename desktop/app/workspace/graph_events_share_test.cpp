// A graph tab's requests carried out by the workspace, against a real share
// seen through a recording proxy, with fake claude agents P (window 1) and
// C (window 2) of bars: the tabs they open or bring forward, the terminals
// they show, the release of a worker and a sent document in the documents
// tab, and the scope the tab saves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/proxy.hpp"
#include "desktop/app/testkit/share.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using desk_test::soon;

class GraphRequests : public desk_test::DeskShare {
 protected:
  std::unique_ptr<desk_test::RecordingProxy> proxy;
  std::string p, c;  // the panes of P and C

  void SetUp() override {
    start_share("bars");
    proxy = desk_test::proxy_in_front(*this);
    fs::create_directories(dir / "bin");
    fs::create_symlink(KELM_FAKEAGENT_BIN, dir / "bin" / "claude");
    for (const char* name : {"P", "C"})
      ASSERT_TRUE(tmux_cmd({"new-window", "-d", "-t", "=bars:", "-n", name, (dir / "bin" / "claude").string(), "--box",
                            "claude"})
                      .ok());
    p = pane_of("=bars:1");
    c = pane_of("=bars:2");
    start_desk();
    ASSERT_TRUE(soon([&] {
      send("settle");
      return !state()["tabs"].empty();
    }));
  }
  void TearDown() override {
    desk.reset();
    proxy.reset();
    stop_share();
  }
  json call_agent(const std::string& method, const std::string& path, const json& body) {
    auto rec = agent_json();
    return json::parse(run({"curl", "-s", "-X", method, "-H", "x-varlith-token: " + rec["token"].get<std::string>(),
                            "-H", "content-type: application/json", "--data-binary", body.dump(),
                            "http://127.0.0.1:" + std::to_string(proxy->upstream()) + path})
                           .out,
                       nullptr, false);
  }
  void request(const json& event) {
    auto lines = send("call graph_event " + event.dump());
    for (auto& l : lines) ADD_FAILURE() << event.dump() << ": " << l.dump();
    send("settle");
  }
  json kinds() { return state()["tab_kinds"]; }
  json active_kind() {
    auto s = state();
    return s["active"].is_null() ? json() : s["tab_kinds"][s["active"].get<std::size_t>()];
  }
  std::string note() {
    auto n = state()["adoption_note"];
    return n.is_null() ? "" : n["text"].get<std::string>();
  }
};

TEST_F(GraphRequests, TabsAndTerminalsComeForward) {
  send("call open_tab graph {\"session\":\"bars\"}");
  send("settle");
  ASSERT_EQ(active_kind()["kind"], "graph");
  const std::size_t before = kinds().size();

  // A worker's changes: its diff tab on the graph's machine, once.
  for (int i = 0; i < 2; i++) {
    request({{"event", "ShowChanges"}, {"pane", c}});
    EXPECT_EQ(active_kind(), (json{{"kind", "diff"}, {"machine", "local"}, {"pane", c}}));
    EXPECT_EQ(kinds().size(), before + 1);
  }
  request({{"event", "ShowAllSessions"}});
  EXPECT_EQ(active_kind(), (json{{"kind", "graph"}, {"machine", "local"}, {"session", ""}, {"scope", nullptr}}));

  // A window of a machine the window does not know: nothing happens.
  const json now = state();
  request({{"event", "OpenRemoteWindow"}, {"slug", "nowhere"}, {"session", "bars"}, {"window", 1}});
  EXPECT_EQ(state()["active"], now["active"]);
  EXPECT_EQ(kinds(), now["tab_kinds"]);

  // A card's pane: the session's tab; with Alt, a split beside the
  // terminal in front.
  request({{"event", "OpenPaneTerminal"}, {"session", "bars"}, {"pane", p}, {"window", 1}, {"alt", false}});
  auto s = state();
  ASSERT_EQ(s["tab_kinds"][s["active"].get<std::size_t>()]["kind"], "term") << s.dump();
  EXPECT_EQ(s["tabs"][s["active"].get<std::size_t>()]["views"].size(), 1u);
  request({{"event", "OpenPaneTerminal"}, {"session", "bars"}, {"pane", c}, {"window", 2}, {"alt", true}});
  s = state();
  ASSERT_EQ(s["tab_kinds"][s["active"].get<std::size_t>()]["kind"], "term") << s.dump();
  EXPECT_EQ(s["tabs"][s["active"].get<std::size_t>()]["views"].size(), 2u) << s.dump();

  // A window of a machine of the account: that machine's session in front.
  std::ofstream(dir / "machines.json") << json::array({{{"slug", "studio"}, {"name", "Studio"}}}).dump();
  send("feed machines " + (dir / "machines.json").string());
  request({{"event", "OpenRemoteWindow"}, {"slug", "studio"}, {"session", "bars"}, {"window", 1}});
  s = state();
  auto& shown = s["tabs"][s["active"].get<std::size_t>()];
  ASSERT_EQ(shown.value("kind", ""), "term") << s.dump();
  EXPECT_EQ(shown["views"][0]["machine"], (json{{"slug", "studio"}, {"name", "Studio"}})) << s.dump();
}

TEST_F(GraphRequests, AWorkerIsLetGoOnItsCoordinatorsMachine) {
  auto adopted = call_agent("POST", "/api/orch/adopt", {{"parent", p}, {"child", c}});
  ASSERT_TRUE(adopted.is_object()) << adopted.dump();
  send("call open_tab graph {\"session\":\"bars\"}");
  send("settle");
  proxy->clear();
  request({{"event", "ReleaseElsewhere"}, {"parent", p}, {"node", c}});
  std::string said;
  ASSERT_TRUE(soon([&] {
    send("settle");
    said = note();
    return !said.empty() && !said.ends_with("…");
  })) << said;
  // Named as the label table names "{slug}/{pane}": a share signed in to
  // no account has no slug, so the pane id after an empty machine part.
  EXPECT_EQ(said, " · " + c + " is no one's worker now.");
  std::vector<std::string> released;
  for (auto& r : proxy->seen())
    if (r.target == "/api/orch/release") released.push_back(r.method + " " + r.body);
  EXPECT_EQ(released, (std::vector<std::string>{"POST " + json{{"pane", c}}.dump()}));
}

TEST_F(GraphRequests, ASentDocumentShowsInTheDocumentsTab) {
  auto made = call_agent("POST", "/api/docs", {{"title", "Plan"}, {"content", "# Plan\n\nship it\n"}});
  ASSERT_TRUE(made.is_object() && made.contains("id")) << made.dump();
  const std::string id = made["id"];
  send("call open_tab graph {\"session\":\"bars\"}");
  send("settle");
  // An empty digest was never taken: the agent's copy shows.
  request({{"event", "OpenHandoffDocument"}, {"id", id}, {"sha256", ""}});
  EXPECT_EQ(active_kind(), (json{{"kind", "docs"}, {"machine", "local"}}));
  json docs;
  ASSERT_TRUE(soon([&] {
    send("settle");
    for (auto& l : send("docs"))
      if (l.contains("docs")) docs = l["docs"];
    return docs.is_object() && !docs["panes"].empty() && docs["panes"].begin()->value("doc", json()) == id;
  })) << docs.dump();
}

TEST_F(GraphRequests, TheScopeThePageChangesIsSaved) {
  // The graph of the focused view's window.
  json window;
  ASSERT_TRUE(soon([&] {
    send("settle");
    const json s = state();
    for (auto& w : s["tabs"][0]["views"][0]["windows"])
      if (w["active"] == true) window = w["index"];
    return !window.is_null();
  }));
  auto show_graph = [&] {
    send("call activate_tab_at 0");
    send("action workspace::ShowAgentGraph");
    send("settle");
  };
  show_graph();
  ASSERT_EQ(active_kind()["scope"], window) << kinds().dump();
  send("click graph-scope-session");
  send("settle");
  EXPECT_EQ(active_kind()["scope"], nullptr);
  auto saved = json::parse(std::ifstream(home / "desktop" / "tabs.json"), nullptr, false);
  bool found = false;
  for (auto& t : saved["tabs"])
    if (t.value("kind", "") == "graph") {
      found = true;
      EXPECT_TRUE(t.value("window", json()).is_null()) << saved.dump();
    }
  EXPECT_TRUE(found) << saved.dump();
  // Asked for the window again, the open tab is scoped to it again.
  show_graph();
  EXPECT_EQ(active_kind()["scope"], window);
}

}  // namespace

// Adopting an agent by dragging its window row onto another's, against a
// real share seen through a recording proxy, with fake claude agents P
// (window 1) and C (window 2) of bars: the tips while the drag moves, the
// one adopt request of a drop and its notes, the role field on this
// machine, the refusals that send nothing, and the session graph the tick
// reads into the pane's agent chart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/proxy.hpp"
#include "desktop/app/testkit/share.hpp"

namespace adoption_share_test {

namespace fs = std::filesystem;
using nlohmann::json;
using desk_test::soon;

class AdoptionShare : public desk_test::DeskShare {
 protected:
  std::unique_ptr<desk_test::RecordingProxy> proxy;
  std::string p, c;  // the panes of P and C

  void SetUp() override {
    start_share("bars");
    proxy = desk_test::proxy_in_front(*this);
    std::ofstream(home / "desktop" / "settings.json")
        << json{{"sidebarOpen", true}, {"sidebarWidth", 300}}.dump();
    fs::create_directories(dir / "bin");
    fs::create_symlink(KELM_FAKEAGENT_BIN, dir / "bin" / "claude");
    for (const char* name : {"P", "C"}) {
      std::ofstream(dir / (std::string(name) + ".cue")).flush();
      ASSERT_TRUE(tmux_cmd({"new-window", "-d", "-t", "=bars:", "-n", name, (dir / "bin" / "claude").string(), "--box",
                            "claude", "--cue", (dir / (std::string(name) + ".cue")).string()})
                      .ok());
    }
    p = pane_of("=bars:1");
    c = pane_of("=bars:2");
  }
  void TearDown() override {
    desk.reset();
    proxy.reset();
    stop_share();
  }
  json call_agent(const std::string& path, std::optional<json> body = std::nullopt) {
    auto rec = agent_json();
    std::vector<std::string> argv{"curl", "-s", "-H", "x-varlith-token: " + rec["token"].get<std::string>()};
    if (body) argv.insert(argv.end(), {"-H", "content-type: application/json", "-d", body->dump()});
    argv.push_back("http://127.0.0.1:" + std::to_string(proxy->upstream()) + path);
    return json::parse(run(argv).out, nullptr, false);
  }
  json elements() {
    auto lines = send("dump");
    return lines.empty() ? json::array() : lines[0]["elements"];
  }
  // The middle of the element as the last frame drew it.
  std::optional<std::string> middle(const std::string& id) {
    for (auto& e : elements())
      if (e["id"] == id) {
        auto& b = e["bounds"];
        return std::to_string(int(b[0].get<double>() + b[2].get<double>() / 2)) + " " +
               std::to_string(int(b[1].get<double>() + b[3].get<double>() / 2));
      }
    return std::nullopt;
  }
  // The texts under the element, joined.
  std::string text_of(const json& els, const std::string& id) {
    std::string path, out;
    for (auto& e : els)
      if (e["id"] == id) path = e["path"];
    if (path.empty()) return "<none>";
    for (auto& e : els)
      if (e.contains("text") && e["path"].get<std::string>().starts_with(path)) out += e["text"].get<std::string>() + "|";
    return out;
  }
  std::string tooltip_of(const std::string& id) {
    send("hover " + id);
    for (auto& e : elements())
      if (e["id"] == "tooltip") return e["text"];
    return "";
  }
  json note() { return state()["adoption_note"]; }
  std::vector<std::string> adopts() {
    std::vector<std::string> out;
    for (auto& r : proxy->seen())
      if (r.target == "/api/orch/adopt") out.push_back(r.method + " " + r.body);
    return out;
  }
  // The agent of `from`'s row dragged onto `to`'s row: the tip on the way.
  json drag(const std::string& from_pane, int from_window, int to_window, bool drop) {
    send("drag-row agent local bars " + std::to_string(from_window) + " " + from_pane);
    auto at = middle("winrow-Local-bars-" + std::to_string(to_window));
    EXPECT_TRUE(at) << to_window;
    if (!at) return nullptr;
    send("drag-move " + *at);
    json tip = state()["drop_tip"];
    if (drop) send("drag-drop " + *at);
    return tip;
  }
  json agent_row(const std::string& pane) {
    json all = call_agent("/api/agents");
    if (all.is_object() && all["panes"].is_array())
      for (auto& a : all["panes"])
        if (a["id"] == pane) return a;
    return nullptr;
  }
};

TEST_F(AdoptionShare, DraggingARowOntoAnotherAdoptsItAndRefusesWhatCannotBe) {
  start_desk();
  send("resize 1280 800");
  ASSERT_TRUE(soon([&] {
    send("advance 3000");
    return middle("winrow-Local-bars-1") && middle("winrow-Local-bars-2") &&
           agent_row(c).is_object() && agent_row(p).is_object();
  })) << elements().dump();
  // The rows of both agents are known to the window.
  ASSERT_TRUE(soon([&] {
    send("advance 3000");
    return drag(c, 2, 1, false) == json{{"text", "Make C a worker of P"}, {"allowed", true}};
  })) << state()["drop_tip"].dump();
  // Dragged with the pointer, the tip stands beside the target row, past the
  // sidebar's edge: it covers none of the rows the agent may be dropped on,
  // and the rows of the list stay where they were under the pointer.
  {
    auto bounds = [](const json& els, const std::string& id) {
      for (auto& e : els)
        if (e["id"] == id) return e["bounds"];
      return json();
    };
    auto over = middle("winrow-Local-bars-1");
    ASSERT_TRUE(over);
    json before = bounds(elements(), "winrow-Local-bars-2");
    send("press winrow-Local-bars-2");
    send("move " + *over);
    send("advance 16");
    auto els = elements();
    EXPECT_EQ(text_of(els, "side-drop-tip"), "Make C a worker of P|") << els.dump();
    json tip = bounds(els, "side-drop-tip"), target = bounds(els, "winrow-Local-bars-1"),
         side = bounds(els, "sidebar");
    ASSERT_TRUE(tip.is_array() && target.is_array() && side.is_array()) << els.dump();
    auto at = [](const json& b, int i) { return b[i].get<double>(); };
    EXPECT_GE(at(tip, 0), at(side, 0) + at(side, 2)) << "past the sidebar's edge: " << tip << " " << side;
    EXPECT_LT(at(tip, 1), at(target, 1) + at(target, 3)) << "beside the target row: " << tip << " " << target;
    EXPECT_GT(at(tip, 1) + at(tip, 3), at(target, 1)) << "beside the target row: " << tip << " " << target;
    EXPECT_EQ(bounds(els, "winrow-Local-bars-2"), before);
    send("move 5 5");
    send("release 5 5");
    send("drag-move " + *over);  // the stand-in drag, back over the target for the drop below
  }

  // The drop: one adopt, the note while it runs, then its answer.
  proxy->clear();
  proxy->hold_target("/api/orch/adopt");
  proxy->hold(true);
  auto at = middle("winrow-Local-bars-1");
  send("drag-drop " + *at + " nowait");
  EXPECT_TRUE(state()["drop_tip"].is_null());
  EXPECT_EQ(note(), (json{{"text", "Making C a worker of P…"}, {"ok", true}}));
  proxy->hold(false);
  ASSERT_TRUE(soon([&] {
    send("settle");
    return note().value("text", "").find("is now") != std::string::npos;
  })) << note().dump();
  EXPECT_EQ(note(), (json{{"text", "C is now a worker of P, with its conversation so far."}, {"ok", true}}));
  EXPECT_EQ(adopts(), std::vector<std::string>{"POST {\"parent\":\"" + p + "\",\"child\":\"" + c + "\"}"});
  EXPECT_EQ(state()["role_field"], (json{{"machine", "local"}, {"pane", c}}));
  json row = agent_row(c);
  EXPECT_EQ(row["orch"]["role"], "worker") << row.dump();
  EXPECT_EQ(row["orch"]["parent"], p) << row.dump();
  send("key escape");
  EXPECT_TRUE(state()["role_field"].is_null());

  // Again onto P: it already works for P; the note stays 12 s; nothing sent.
  ASSERT_TRUE(soon([&] {
    send("advance 3000");
    return drag(c, 2, 1, false).value("text", "") == "C already works for P";
  })) << state()["drop_tip"].dump();
  proxy->clear();
  EXPECT_EQ(drag(c, 2, 1, true), (json{{"text", "C already works for P"}, {"allowed", false}}));
  EXPECT_EQ(note(), (json{{"text", "C already works for P"}, {"ok", false}}));
  send("advance 11000");
  EXPECT_FALSE(note().is_null());
  send("advance 1500");
  EXPECT_TRUE(note().is_null());
  // P onto C's row would go round; P onto its own row is nothing at all.
  EXPECT_EQ(drag(p, 1, 2, true), (json{{"text", "C works under P: it would go round"}, {"allowed", false}}));
  send("advance 12500");
  EXPECT_EQ(drag(p, 1, 1, true), (json{{"text", "P can't be its own worker"}, {"allowed", false}}));
  EXPECT_TRUE(note().is_null());
  send("wait 300");
  EXPECT_TRUE(adopts().empty());
}

// The shown session's graph is read with the tallies, and with window 1
// active its pane shows the chart of P and its worker (adopted through the
// agent: the drop has its own case, and both in one ran near the entry's
// limit on a loaded machine).
TEST_F(AdoptionShare, TheShownSessionsPaneChartsTheCoordinatorAndItsWorker) {
  start_desk();
  send("resize 1280 800");
  ASSERT_TRUE(soon([&] {
    send("advance 3000");
    return agent_row(c).is_object() && agent_row(p).is_object();
  }));
  json adopted = call_agent("/api/orch/adopt", json{{"parent", p}, {"child", c}});
  ASSERT_EQ(adopted["child"], c) << adopted.dump();
  ASSERT_TRUE(tmux_cmd({"select-window", "-t", "=bars:1"}).ok());
  auto s = state();
  std::string view = std::to_string(s["tabs"][s["active"].get<int>()]["views"][0]["id"].get<int>());
  std::string chart = "chart-" + view;
  ASSERT_TRUE(soon([&] {
    send("advance 3000");
    return text_of(elements(), "chart-head-" + view).find("Agents · 2") != std::string::npos;
  })) << text_of(elements(), chart) << state()["session_graphs"].dump();
  EXPECT_GT(proxy->count("/api/graph?session=bars"), 0u);
  EXPECT_EQ(state()["session_graphs"], json::array({"local/bars"}));
  auto els = elements();
  EXPECT_EQ(text_of(els, chart + "-0"), "P|coordinator|") << text_of(els, chart);
  EXPECT_EQ(text_of(els, chart + "-1"), "└|C|window 2|") << text_of(els, chart);
  EXPECT_EQ(tooltip_of("chart-move-" + view), "At the top right. Click to move it to the bottom right.");
  send("click chart-move-" + view);
  ASSERT_TRUE(soon([&] {
    std::ifstream in(home / "desktop" / "settings.json");
    return json::parse(in, nullptr, false).value("agentChartCorner", "") == "bottom-right";
  }));
  send("pointer-move 1 1");  // a press hides the tooltip until the pointer left
  EXPECT_EQ(tooltip_of("chart-move-" + view), "At the bottom right. Click to move it to the bottom left.");
}

}  // namespace adoption_share_test

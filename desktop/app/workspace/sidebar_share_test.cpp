// The sidebar against a real share seen through a recording proxy: its
// sessions in the agent's order, the status line and agent chips, a raised
// row's readable colours, the folds, focusing and splitting, the one window
// menu, and a worker's role set from the role field.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "desktop/app/shell/color.hpp"
#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/proxy.hpp"
#include "desktop/app/testkit/share.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using desk_test::soon;

class SidebarShare : public desk_test::DeskShare {
 protected:
  std::unique_ptr<desk_test::RecordingProxy> proxy;

  void SetUp() override {
    start_share("bars");
    proxy = desk_test::proxy_in_front(*this);
    json theme = {{"id", "custom-bars"}, {"name", "Bars"}, {"Background Color", "#1e1e1e"},
                  {"Foreground Color", "#dadada"}, {"UI Sidebar Color", "#262626"}, {"appearance", "dark"}};
    for (int k = 0; k < 16; k++) theme["Ansi " + std::to_string(k) + " Color"] = "#808080";
    std::ofstream(home / "desktop" / "settings.json")
        << json{{"uiMode", true}, {"sidebarOpen", true}, {"sidebarWidth", 300}, {"theme", "custom-bars"},
                {"themes", json::array({theme})}}
               .dump();
  }
  void TearDown() override {
    desk.reset();
    proxy.reset();
    stop_share();
  }

  // A window of the session running the fake agent as `box`, and its cue file.
  fs::path agent_window(const std::string& session, const std::string& name, const std::string& box) {
    fs::create_directories(dir / "bin");
    if (!fs::exists(dir / "bin" / box)) fs::create_symlink(KELM_FAKEAGENT_BIN, dir / "bin" / box);
    fs::path cue = dir / (name + ".cue");
    std::ofstream(cue).flush();
    EXPECT_TRUE(tmux_cmd({"new-window", "-d", "-t", "=" + session + ":", "-n", name, (dir / "bin" / box).string(),
                          "--box", box, "--cue", cue.string()})
                    .ok());
    return cue;
  }
  void cue(const fs::path& file, const std::string& line) { std::ofstream(file, std::ios::app) << line << "\n"; }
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
  json state() {
    for (auto& l : send("state"))
      if (l.contains("state")) return l["state"];
    return json();
  }
  static std::optional<json> element(const json& els, const std::string& id) {
    for (auto& e : els)
      if (e["id"] == id) return e;
    return std::nullopt;
  }
  static bool any_with_prefix(const json& els, const std::string& prefix) {
    for (auto& e : els)
      if (e["id"].get<std::string>().starts_with(prefix)) return true;
    return false;
  }
  // The texts under the element (by its path), with their colours.
  static std::vector<json> texts_under(const json& els, const std::string& id) {
    std::vector<json> out;
    auto e = element(els, id);
    if (!e) return out;
    std::string path = (*e)["path"];
    for (auto& x : els)
      if (x.contains("text") && x["path"].get<std::string>().starts_with(path)) out.push_back(x);
    return out;
  }
  static std::string text_of(const json& els, const std::string& id) {
    std::string s;
    for (auto& t : texts_under(els, id)) s += t["text"].get<std::string>();
    return s;
  }
  std::string tooltip_of(const std::string& id) {
    send("hover " + id);
    for (auto& e : elements())
      if (e["id"] == "tooltip") return e["text"];
    return "";
  }
  static double contrast(const std::string& a, const std::string& b) {
    auto rgb = [](const std::string& h) {
      unsigned v = std::stoul(h.substr(1), nullptr, 16);
      return varlith::Rgb3{float(v >> 16 & 0xff) / 255, float(v >> 8 & 0xff) / 255, float(v & 0xff) / 255};
    };
    return varlith::contrast_wcag(rgb(a), rgb(b));
  }
  // Reads the agents (and so the rows) again until the test holds.
  bool until(const std::function<bool(const json&)>& done) {
    return soon([&] {
      send("advance 3000");
      return done(elements());
    });
  }
  // The agents' windows (two claude and a codex in work, a claude in bars),
  // desk-workspace at 1280 by 800, and the rows read; the cue files of the
  // first claude of each session.
  struct Agents {
    fs::path busy_work, busy_bars;
  };
  Agents open_sessions() {
    Agents a;
    EXPECT_TRUE(tmux_cmd({"new-session", "-d", "-s", "work"}).ok());
    a.busy_work = agent_window("work", "lead", "claude");
    agent_window("work", "helper", "claude");
    agent_window("work", "review", "codex");
    a.busy_bars = agent_window("bars", "agent", "claude");
    start_desk();
    send("resize 1280 800");
    EXPECT_TRUE(until([&](const json& els) { return element(els, "agents-Local-work").has_value(); }))
        << elements().dump();
    return a;
  }
};

// Each test starts a share of its own, in a suite of its own (so a CTest
// entry of its own): one test of all three ran near its limit on a loaded
// machine.
struct SidebarShareFolds : SidebarShare {};
struct SidebarShareRole : SidebarShare {};
struct SidebarShareDrag : SidebarShare {};

TEST_F(SidebarShare, SessionsInTheAgentsOrderWithTheStatusLineAndAgentChips) {
  const Agents agents = open_sessions();
  const fs::path &busy_work = agents.busy_work, &busy_bars = agents.busy_bars;
  ASSERT_FALSE(HasFailure());

  // The sessions in the agent's order, and the status line.
  auto s = state();
  auto els = elements();
  std::vector<std::string> order;
  for (auto& name : s["local_sessions"]) order.push_back(name);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_LT((*element(els, "row-Local-" + order[0]))["bounds"][1].get<double>(),
            (*element(els, "row-Local-" + order[1]))["bounds"][1].get<double>());
  std::string version = agent_json().value("version", "");
  EXPECT_EQ(text_of(els, "side-status"), "kelm " + version + " · tmux · local only");
  ASSERT_TRUE(until([&](const json&) { return tooltip_of("agents-Local-work") == "Claude 2 · Codex 1"; }))
      << tooltip_of("agents-Local-work");
  cue(busy_work, "osc7501 state=working");
  cue(busy_bars, "osc7501 state=working");
  ASSERT_TRUE(until([&](const json& e) { return text_of(e, "activity-Local-work").find("1 working") != std::string::npos; }))
      << text_of(elements(), "row-Local-work");

  // The pointer on one session's row shows that row's close button, in its
  // flow beside the agent chips, and no other row's over its chips.
  auto shown = [](const json& els, const std::string& id) {
    auto e = element(els, id);
    return e && e->value("visible", true);
  };
  auto overlap = [](const json& a, const json& b) {
    auto lo = [](const json& x, int i) { return x["bounds"][i].get<double>(); };
    auto hi = [&](const json& x, int i) { return lo(x, i) + lo(x, i + 2); };
    return lo(a, 0) < hi(b, 0) && lo(b, 0) < hi(a, 0) && lo(a, 1) < hi(b, 1) && lo(b, 1) < hi(a, 1);
  };
  for (std::string under : {order[0], order[1]}) {
    std::string other = under == order[0] ? order[1] : order[0];
    send("hover name-Local-" + under);
    els = elements();
    ASSERT_TRUE(element(els, "kill-Local-" + under) && element(els, "agents-Local-" + under)) << els.dump();
    EXPECT_TRUE(shown(els, "kill-Local-" + under)) << under;
    EXPECT_FALSE(overlap(*element(els, "kill-Local-" + under), *element(els, "agents-Local-" + under)))
        << "the close button over the agent chips of " << under;
    EXPECT_FALSE(shown(els, "kill-Local-" + other)) << "the pointer on " << under << " showed the close button of "
                                                    << other << " over its chips";
  }
}

TEST_F(SidebarShareFolds, FoldsFocusSplittingAndTheOneWindowMenu) {
  const Agents agents = open_sessions();
  ASSERT_FALSE(HasFailure());
  // Cued once the window lists bars's agent: kelm watches its pane by then.
  ASSERT_TRUE(until([&](const json&) { return tooltip_of("agents-Local-bars") == "Claude 1"; }))
      << tooltip_of("agents-Local-bars");
  send("pointer-move 1000 500");  // off the row, whose hover is lighter
  cue(agents.busy_bars, "osc7501 state=working");

  // bars, the focused session, folded: its row is raised and reads.
  auto s = state();
  json els;
  ASSERT_EQ(s["tabs"][0]["views"][0]["session"], "bars");
  send("click fold-Local-bars");
  els = elements();
  EXPECT_FALSE(any_with_prefix(els, "winrow-Local-bars-"));
  ASSERT_TRUE(until([&](const json& e) { return text_of(e, "activity-Local-bars").find("1 working") != std::string::npos; }));
  els = elements();
  EXPECT_EQ((*element(els, "row-Local-bars"))["background"], "#525252");
  std::string name_path = (*element(els, "name-Local-bars"))["path"];
  for (auto& t : texts_under(els, "row-Local-bars")) {
    if (t["path"].get<std::string>().starts_with(name_path) || !t.contains("color")) continue;
    double need = t["text"] == "1 working" ? 4.5 : 3.5;
    EXPECT_GE(contrast(t["color"], "#5f5f5f"), need) << t.dump();
  }
  send("click fold-Local-bars");
  ASSERT_TRUE(until([&](const json& e) { return any_with_prefix(e, "winrow-Local-bars-"); }));
  send("pointer-move 1000 500");  // off the row, whose hover is lighter
  EXPECT_EQ((*element(elements(), "row-Local-bars"))["background"], "#2f2f2f");

  // Focus, split, and this machine folded.
  send("click row-Local-work 1");
  ASSERT_TRUE(soon([&] {
    send("settle");
    auto st = state();
    auto& tab = st["tabs"][st["active"].get<int>()];
    return tab["views"].size() == 1 && tab["views"][0]["session"] == "work";
  })) << state().dump();
  send("click row-Local-bars 1 shift");
  s = state();
  auto views = s["tabs"][s["active"].get<int>()]["views"];
  ASSERT_EQ(views.size(), 2u) << s.dump();
  EXPECT_EQ(views[0]["session"], "work");
  EXPECT_EQ(views[1]["session"], "bars");
  send("click machine-local 1");
  EXPECT_FALSE(any_with_prefix(elements(), "row-"));
  std::ifstream in(home / "desktop" / "settings.json");
  auto saved = json::parse(in, nullptr, false);
  EXPECT_NE(saved.dump().find("\"foldedMachines\":[\"local\"]"), std::string::npos) << saved.dump();
  send("click machine-local 1");

  // One window menu, under the row it was opened on; a press outside closes it.
  ASSERT_TRUE(until([&](const json& e) { return element(e, "winrow-Local-bars-1").has_value(); }));
  send("rclick winrow-Local-bars-0");
  send("rclick winrow-Local-bars-1");
  els = elements();
  int menus = 0;
  for (auto& e : els) menus += e["id"] == "win-menu";
  EXPECT_EQ(menus, 1);
  auto row1 = *element(els, "winrow-Local-bars-1");
  EXPECT_GE((*element(els, "win-menu"))["bounds"][1].get<double>(),
            row1["bounds"][1].get<double>() + row1["bounds"][3].get<double>() - 0.5);
  EXPECT_EQ(texts_under(els, "win-menu").at(0)["text"], "Rename window…");
  send("press 1000 500");
  send("release 1000 500");
  EXPECT_FALSE(element(elements(), "win-menu"));
}

TEST_F(SidebarShareRole, AWorkersRoleSetThroughTheField) {
  open_sessions();
  ASSERT_FALSE(HasFailure());

  // The second claude a worker of the first: its row offers a role.
  std::string lead = pane_of("=work:1"), helper = pane_of("=work:2");
  json adopted = call_agent("/api/orch/adopt", json{{"parent", lead}, {"child", helper}, {"noBrief", true}});
  ASSERT_EQ(adopted["child"], helper) << adopted.dump();
  ASSERT_TRUE(until([&](const json& e) { return text_of(e, "role-Local-work-2") == "No role"; }))
      << text_of(elements(), "role-Local-work-2");
  send("call open_window_role_field local work 2");
  send("settle");
  EXPECT_EQ(state()["role_field"], (json{{"machine", "local"}, {"pane", helper}}));
  std::string typed;
  for (int i = 0; i < 65; i++) typed += i % 2 ? "✓" : "é";
  std::string cut = typed.substr(0, 60 * 2 + 60 * 3);  // 60 of each, é in 2 bytes, ✓ in 3
  send("type " + typed);
  proxy->clear();
  send("key enter");
  ASSERT_TRUE(soon([&] {
    send("settle");
    return proxy->count("/api/orch/about") == 1 && state()["adoption_note"].value("text", "").ends_with(": " + cut);
  })) << state().dump();
  std::size_t posts = 0;
  for (auto& r : proxy->seen())
    if (r.target == "/api/orch/about") {
      posts++;
      auto body = json::parse(r.body);
      EXPECT_EQ(body["about"], cut);
      EXPECT_EQ(body["pane"], helper);
    }
  EXPECT_EQ(posts, 1u);
  EXPECT_TRUE(state()["role_field"].is_null());
  send("advance 6500");
  EXPECT_TRUE(state()["adoption_note"].is_null());
  // Enter on the text it opened with sends nothing.
  send("call open_window_role_field local work 2");
  send("settle");
  send("key enter");
  send("settle");
  send("wait 300");
  EXPECT_EQ(proxy->count("/api/orch/about"), 1u);
  EXPECT_TRUE(state()["role_field"].is_null());
  // Esc skips: the field closes and nothing is sent.
  send("call open_window_role_field local work 2");
  send("settle");
  send("type skipped");
  send("key escape");
  send("wait 300");
  EXPECT_TRUE(state()["role_field"].is_null());
  EXPECT_EQ(proxy->count("/api/orch/about"), 1u);
}

}  // namespace

namespace {

// A right click on a row opens its menu, if it has one, and does nothing a
// left click does: the machine stays unfolded, no tab opens, no session
// comes forward.
// The machine's view buttons stay inside the sidebar at every text size:
// one line at the default size, a second one when the largest needs it.
TEST_F(SidebarShare, TheMachinesViewButtonsStayInsideTheSidebar) {
  for (int size : {16, 20}) {
    std::ofstream(home / "desktop" / "settings.json")
        << json{{"sidebarOpen", true}, {"sidebarWidth", 300}, {"sidebarFontSize", size}}.dump();
    start_desk();
    send("resize 1280 800");
    ASSERT_TRUE(until([&](const json& els) { return element(els, "agents-local").has_value(); })) << elements().dump();
    json els = elements();
    auto side = element(els, "sidebar");
    ASSERT_TRUE(side) << size;
    auto at = [](const json& e, int i) { return e["bounds"][i].get<double>(); };
    std::set<double> lines;
    for (std::string id : {"docs-local", "metrics-local", "agents-local"}) {
      auto b = element(els, id);
      ASSERT_TRUE(b) << id;
      EXPECT_LE(at(*b, 0) + at(*b, 2), at(*side, 0) + at(*side, 2)) << id << " past the sidebar at " << size << " px";
      lines.insert(at(*b, 1));
    }
    if (size == 16) {
      EXPECT_EQ(lines.size(), 1u) << "the buttons on one line at the default size";
    }
    desk.reset();
  }
}

TEST_F(SidebarShare, ARightClickOnARowOpensOnlyItsMenu) {
  ASSERT_TRUE(tmux_cmd({"new-session", "-d", "-s", "work"}).ok());
  ASSERT_TRUE(tmux_cmd({"new-window", "-d", "-t", "=work:", "-n", "second"}).ok());
  start_desk();
  send("resize 1280 800");
  ASSERT_TRUE(until([&](const json& els) {
    return element(els, "winrow-Local-work-1").has_value() && element(els, "row-Local-work").has_value();
  })) << elements().dump();
  auto before = state();
  auto shown = [](const json& s) { return json{s["tabs"], s["active"]}; };
  auto folded = [&] {
    std::ifstream in(home / "desktop" / "settings.json");
    return json::parse(in, nullptr, false).value("foldedMachines", json::array());
  };

  send("rclick machine-local");
  auto els = elements();
  EXPECT_TRUE(element(els, "machine-menu"));
  EXPECT_TRUE(element(els, "row-Local-work")) << "the machine is not folded";
  EXPECT_EQ(folded(), json::array());
  send("press 1000 500");
  send("release 1000 500");
  EXPECT_FALSE(element(elements(), "machine-menu"));

  send("rclick winrow-Local-work-1");
  EXPECT_TRUE(element(elements(), "win-menu"));
  send("press 1000 500");
  send("release 1000 500");
  // Escape closes either menu, as the kit's menus close.
  for (std::string row : {"winrow-Local-work-1", "machine-local"}) {
    send("rclick " + row);
    std::string menu = row == "machine-local" ? "machine-menu" : "win-menu";
    ASSERT_TRUE(element(elements(), menu)) << row;
    send("key escape");
    EXPECT_FALSE(element(elements(), menu)) << "Escape left the menu of " << row << " open";
  }
  send("rclick row-Local-work");
  send("rclick name-Local-work");
  send("wait 300");
  send("settle");
  EXPECT_EQ(shown(state()), shown(before)) << "no tab opened, none came forward";
  EXPECT_EQ(folded(), json::array());
  // The left button still does what it does.
  send("click machine-local");
  EXPECT_FALSE(element(elements(), "row-Local-work"));
  EXPECT_EQ(folded(), json::array({"local"}));
}

}  // namespace

namespace {

// The window asks kelm for the skills at start: the card offering them
// shows without the settings page ever opening.
TEST_F(SidebarShare, TheSkillsCardIsOfferedFromTheStart) {
  fs::create_directories(dir / ".local" / "bin");
  fs::create_symlink(KELM_BIN, dir / ".local" / "bin" / "kelm");
  start_desk();
  ASSERT_TRUE(until([&](const json& els) { return element(els, "skills-card").has_value(); }))
      << text_of(elements(), "sidebar-footer");
  EXPECT_NE(text_of(elements(), "skills-card").find("Skills for your coding agents"), std::string::npos);
  auto st = state();
  for (auto& tab : st["tabs"]) EXPECT_NE(tab["kind"], "settings");
}

// A window row without an agent dragged with the pointer carries a tip
// that follows the drop hint of the pane under it on every frame.
TEST_F(SidebarShareDrag, AWindowRowDraggedOverAPaneSaysWhereItWouldOpen) {
  ASSERT_TRUE(tmux_cmd({"rename-window", "-t", "=bars:0", "build"}).ok());
  ASSERT_TRUE(tmux_cmd({"new-window", "-d", "-t", "=bars:", "-n", "second"}).ok());
  start_desk();
  send("resize 1280 800");
  ASSERT_TRUE(until([&](const json& els) {
    auto st = state();
    return text_of(els, "winrow-Local-bars-0").find("build") != std::string::npos && !st["tabs"].empty() &&
           st["tabs"][0].contains("views") && !st["tabs"][0]["views"].empty();
  })) << elements().dump();
  std::string pane_id = "pane-" + std::to_string(state()["tabs"][0]["views"][0]["id"].get<int>());
  auto pane = element(elements(), pane_id);
  ASSERT_TRUE(pane) << pane_id;
  auto b = (*pane)["bounds"];
  float x = b[0], y = b[1], w = b[2], h = b[3];
  auto row = *element(elements(), "winrow-Local-bars-0");
  float rx = row["bounds"][0].get<float>() + 40, ry = row["bounds"][1].get<float>() + 40;
  auto tip_at = [&](float px, float py) {
    send("move " + std::to_string(int(px)) + " " + std::to_string(int(py)));
    send("advance 16");
    return text_of(elements(), "split-tip");
  };

  send("press winrow-Local-bars-0");
  EXPECT_EQ(tip_at(rx, ry), "build: drop it on a terminal to open it beside");
  EXPECT_EQ(tip_at(x + w - 4, y + h / 2), "Open build on the right");
  EXPECT_EQ(tip_at(x + w / 2, y + 4), "Open build above");
  EXPECT_EQ(tip_at(rx, ry), "build: drop it on a terminal to open it beside");
  send("release " + std::to_string(int(rx)) + " " + std::to_string(int(ry)));
  EXPECT_EQ(state()["tabs"][0]["views"].size(), 1u) << "nothing opened";
}

}  // namespace

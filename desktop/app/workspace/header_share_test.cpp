// The pane header against a real share of this build's kelm, through
// desk-workspace at 1280×800 as client dbars0000001: when a view has a
// header, the window strip with its overflow list, renaming a window from
// its tab, the header's buttons acting on their own view's session, the
// working dot, the team marks after an adoption, and a window's "×".
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/app/testkit/share.hpp"
#include "desktop/app/testkit/xvfb_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using desk_test::soon;

// The tmux session of the client's own view: the shared session's name, two underscores and the
// client id. Tests that pick a window do it in this session, because the active window the header
// shows is this session's.
const std::string kClientView = "bars__dbars0000001";

// The share starts before each test body, but the desk does not: a test first writes its settings
// and prepares its tmux windows, then calls open_desk.
class HeaderShare : public desk_test::DeskShare {
 protected:
  void SetUp() override { start_share("bars"); }
  void TearDown() override { stop_share(); }

  // Call it before open_desk, so that the window starts in the wanted mode. The stream is a
  // temporary, so the file is written and closed when the statement ends.
  void settings(bool ui_mode) {
    fs::create_directories(home / "desktop");
    std::ofstream(home / "desktop" / "settings.json") << json{{"uiMode", ui_mode}}.dump();
  }
  // A dump without a reply gives an empty array, so the lookups below find nothing instead of
  // indexing an empty list.
  json elements() {
    auto lines = send("dump");
    return lines.empty() ? json::array() : lines[0]["elements"];
  }
  // Gives a copy of the first element with that id, or nothing when the dump does not list it.
  std::optional<json> element(const json& els, const std::string& id) {
    for (auto& e : els)
      if (e["id"] == id) return e;
    return std::nullopt;
  }
  // An element counts as shown when the dump lists it without a "visible" key; the key's value is
  // not read. A missing element and a hidden one both give false here, so a test that needs an
  // element to be gone asks element() instead.
  bool shown(const json& els, const std::string& id) {
    auto e = element(els, id);
    return e && !e->contains("visible");
  }
  // The texts under the element, in drawing order.
  std::string text_under(const json& els, const std::string& id) {
    auto e = element(els, id);
    if (!e) return "";
    // Paths are compared as string prefixes, so the element's own text is collected along with
    // that of its descendants.
    std::string path = (*e)["path"], out;
    for (auto& x : els)
      if (x.contains("text") && x["path"].get<std::string>().starts_with(path)) out += x["text"].get<std::string>();
    return out;
  }
  // Hovers for real and then looks for the tooltip in a fresh dump. Without a tooltip the result
  // is "", which fails the comparison in the caller.
  std::string tooltip_of(const std::string& id) {
    send("hover " + id);
    for (auto& e : elements())
      if (e["id"] == "tooltip") return e["text"];
    return "";
  }
  // Indexes without checking, so it relies on open_desk having waited for a first tab with a view.
  json view0() { return state()["tabs"][0]["views"][0]; }
  std::uint32_t view_id() { return view0()["id"]; }
  void open_desk() {
    start_desk();
    send("resize 1280 800");
    ASSERT_TRUE(soon([&] {
      send("settle");
      auto s = state();
      // Each condition guards the next: "views" is looked up only in a tab that exists, and is
      // tested for emptiness only when it is there.
      return s["active"].is_number() && !s["tabs"].empty() && s["tabs"][0].contains("views") &&
             !s["tabs"][0]["views"].empty();
    })) << state().dump();
  }
  // The agent makes the client's view session when its terminal connects,
  // which may come after the workspace shows the view.
  bool view_session_made() {
    // The "=" makes tmux match the whole name; without it, a session whose name merely begins this
    // way would do.
    return soon([&] { return tmux_cmd({"has-session", "-t", "=" + kClientView}).ok(); });
  }
  // The view's window rows, as the workspace read them.
  bool windows_read(std::size_t n) {
    // Waits for exactly n rows, and advances before every look so that a timed refresh can come
    // due. After it succeeds, indexes below n into "windows" are in range.
    return soon([&] {
      send("advance 2000");
      return view0()["windows"].size() == n;
    });
  }
  std::string tmux_format(const std::string& target, const std::string& format) {
    // The trailing newline goes, so that callers can compare with a bare value such as "2".
    auto out = tmux_cmd({"display-message", "-p", "-t", target, format}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::size_t panes_of(const std::string& session) {
    // With -s tmux lists the panes of all the session's windows, one id a line, so a split in any
    // window raises the count by one.
    std::istringstream in(tmux_cmd({"list-panes", "-s", "-t", "=" + session + ":", "-F", "#{pane_id}"}).out);
    std::size_t n = 0;
    for (std::string s; std::getline(in, s);) n += !s.empty();
    return n;
  }
  // A window running the fake agent as claude, and its cue file.
  fs::path fake_claude_window(const std::string& name) {
    fs::create_directories(dir / "bin");
    // The link gives the fake agent the command name claude. Two windows in one test share it, and
    // create_symlink would throw on a link that is already there.
    if (!fs::exists(dir / "bin" / "claude")) fs::create_symlink(KELM_FAKEAGENT_BIN, dir / "bin" / "claude");
    fs::path cue = dir / (name + ".cue");
    // The empty cue file is made before the window starts, so the path handed to the fake agent
    // already exists.
    std::ofstream(cue).flush();
    // The target "=bars:" names no index, so tmux takes the next free one: beside window 0 the
    // first call gets 1 and the second gets 2. With -d the current window stays selected.
    EXPECT_TRUE(tmux_cmd({"new-window", "-d", "-t", "=bars:", "-n", name, (dir / "bin" / "claude").string(), "--box",
                          "claude", "--cue", cue.string()})
                    .ok());
    return cue;
  }
  // Appends, so earlier cues stay in the file; the line is flushed when the temporary stream
  // closes.
  void cue(const fs::path& file, const std::string& line) { std::ofstream(file, std::ios::app) << line << "\n"; }
  // The share's agent over loopback: a body posts it, none reads.
  json call_agent(const std::string& path, std::optional<json> body = std::nullopt) {
    auto rec = agent_json();
    std::vector<std::string> argv{"curl", "-s", "-H", "x-varlith-token: " + rec["token"].get<std::string>()};
    // curl would label a -d body as a form, hence the explicit JSON content type.
    if (body) argv.insert(argv.end(), {"-H", "content-type: application/json", "-d", body->dump()});
    argv.push_back("http://127.0.0.1:" + std::to_string(rec["port"].get<int>()) + path);
    // With exceptions turned off, a reply that is not JSON becomes a discarded value instead of
    // throwing.
    return json::parse(run(argv).out, nullptr, false);
  }
};

TEST_F(HeaderShare, ClassicHasNoHeaderUiModeHasTheStripAndShellsTheirs) {
  settings(false);
  open_desk();
  std::uint32_t id = view_id();
  // Settled first, because a header that merely had not been drawn yet would also pass the check
  // for its absence.
  send("settle");
  auto els = elements();
  EXPECT_FALSE(element(els, "header-" + std::to_string(id))) << "an agent-less view alone in Classic mode";

  send("action workspace::ToggleMode");
  send("settle");
  els = elements();
  auto header = element(els, "header-" + std::to_string(id));
  ASSERT_TRUE(header);
  // Bounds are x, y, width and height, so index 3 is the header's height.
  EXPECT_EQ((*header)["bounds"][3], 30);
  EXPECT_TRUE(shown(els, "win-strip-" + std::to_string(id)));
  EXPECT_TRUE(shown(els, "new-win-" + std::to_string(id)));

  send("action workspace::NewShell");
  ASSERT_TRUE(soon([&] {
    send("settle");
    auto s = state();
    return s["tabs"].size() == 2 && s["tabs"][1]["views"][0]["shell"] == true;
  }));
  // The shell's elements carry its own view id, not that of the first tab's view.
  std::string shell = std::to_string(state()["tabs"][1]["views"][0]["id"].get<std::uint32_t>());
  els = elements();
  std::string texts = text_under(els, "header-" + shell);
  EXPECT_TRUE(texts.starts_with(">_")) << texts;
  EXPECT_GT(texts.size(), 2u) << "the shell's title follows";
  struct Tip {
    std::string id, text;
  } tips[] = {{"shell-split-right-" + shell, "A new shell to the right (Ctrl+Shift+D)"},
              {"shell-split-down-" + shell, "A new shell below (Ctrl+Shift+E)"},
              {"close-shell-" + shell, "Close this shell"}};
  for (auto& t : tips) {
    EXPECT_TRUE(shown(els, t.id)) << t.id;
    EXPECT_EQ(tooltip_of(t.id), t.text) << t.id;
  }
}

TEST_F(HeaderShare, EightWindowsOverflowIntoTheList) {
  // The share's window 0 takes the name w1 and the loop adds w2 to w8 at indexes 1 to 7, so a
  // name's number is one above its index: index 6 is w7.
  ASSERT_TRUE(tmux_cmd({"rename-window", "-t", "=bars:0", "w1-a-rather-long-window-name-to-crowd-the-strip"}).ok());
  for (int i = 2; i <= 8; i++)
    ASSERT_TRUE(tmux_cmd({"new-window", "-d", "-t", "=bars:", "-n",
                          "w" + std::to_string(i) + "-a-rather-long-window-name-to-crowd-the-strip"})
                    .ok());
  settings(true);
  open_desk();
  ASSERT_TRUE(view_session_made());
  // Window 6 sits near the end of a crowded strip, so its tab shows later on only if the strip
  // makes room for the active window.
  ASSERT_TRUE(tmux_cmd({"select-window", "-t", "=" + kClientView + ":6"}).ok());
  ASSERT_TRUE(windows_read(8)) << view0().dump();
  std::string id = std::to_string(view_id());
  // The eight rows may have been read before the selection reached them, so the active flag is
  // waited for separately.
  ASSERT_TRUE(soon([&] {
    send("advance 1000");
    return view0()["windows"][6]["active"] == true;
  }));
  send("settle");
  auto els = elements();
  EXPECT_TRUE(shown(els, "win-" + id + "-6")) << "the active window's tab";
  int hidden = 0;
  // Counts tabs that are missing as well as hidden ones. If three of the eight are not shown, the
  // button must read "3 more⌄".
  for (int i = 0; i < 8; i++) hidden += !shown(els, "win-" + id + "-" + std::to_string(i));
  ASSERT_GT(hidden, 0);
  EXPECT_EQ(text_under(els, "win-more-" + id), std::to_string(hidden) + " more⌄");

  send("click win-more-" + id);
  els = elements();
  EXPECT_TRUE(shown(els, "win-list-" + id));
  // The list holds all eight windows, including those that have a tab in the strip.
  for (int i = 0; i < 8; i++) EXPECT_TRUE(shown(els, "win-list-item-" + std::to_string(i))) << i;
  EXPECT_EQ(state()["window_list"], view_id());

  send("click win-list-item-2");
  EXPECT_TRUE(state()["window_list"].is_null());
  // The list closes with the click itself, while the switch goes through tmux and has to be waited
  // for.
  EXPECT_TRUE(soon([&] { return tmux_format("=" + kClientView + ":", "#{window_index}") == "2"; }));

  // A press outside the list closes it.
  send("click win-more-" + id);
  ASSERT_EQ(state()["window_list"], view_id());
  // This point is low in the 800 pixel high window, and the test counts on the list not reaching
  // that far down.
  send("press 640 700");
  send("release 640 700");
  EXPECT_TRUE(state()["window_list"].is_null());
}

TEST_F(HeaderShare, ADoubleClickRenamesTheWindowOnce) {
  ASSERT_TRUE(tmux_cmd({"new-window", "-d", "-t", "=bars:", "-n", "second"}).ok());
  settings(true);
  open_desk();
  ASSERT_TRUE(windows_read(2));
  std::string id = std::to_string(view_id());
  ASSERT_TRUE(view_session_made());
  // Window 0 has to be current here, or the switch to window 1 below would prove nothing.
  ASSERT_EQ(tmux_format("=" + kClientView + ":", "#{window_index}"), "0");

  // The trailing 2 is the click count. The double click both selects the window and opens its
  // rename card.
  send("click win-" + id + "-1 2");
  EXPECT_TRUE(soon([&] { return tmux_format("=" + kClientView + ":", "#{window_index}") == "1"; }));
  auto card = state()["rename_card"];
  ASSERT_TRUE(card.is_object()) << state().dump();
  EXPECT_EQ(card["name"], "second");
  EXPECT_EQ(card["target"]["index"], 1);
  EXPECT_EQ(card["saving"], false);

  // The second save finds the first under way.
  send("call rename_save    build");
  // Read before anything settles, so the first save is still under way when "other" is sent; that
  // second name must not win.
  EXPECT_EQ(state()["rename_card"]["saving"], true);
  send("call rename_save other");
  EXPECT_TRUE(soon([&] {
    send("settle");
    return state()["rename_card"].is_null();
  }));
  // The first window's name follows its command (tmux renames it as the
  // shell starts), so only the renamed one is compared.
  auto names = tmux_cmd({"list-windows", "-t", "=bars:", "-F", "#{window_index}:#{window_name}"}).out;
  // The leading newline ties the match to a whole line after window 0's, as in "0:sh\n1:build\n".
  EXPECT_NE(names.find("\n1:build\n"), std::string::npos) << names;
  EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 2) << names;
}

TEST_F(HeaderShare, HeaderButtonsActOnTheirOwnViewsSession) {
  // Made before the window opens, so that the session has a row to drag.
  ASSERT_TRUE(tmux_cmd({"new-session", "-d", "-s", "desk"}).ok());
  settings(true);
  open_desk();
  std::uint32_t bars = view_id();
  send("drag-row window local desk 0");
  auto b = element(elements(), "pane-" + std::to_string(bars));
  ASSERT_TRUE(b);
  // Aims 20 pixels inside the pane's right edge at half its height, so that the drop splits to the
  // right. A pane at x 240 that is 1040 wide gives 1260.
  float x = (*b)["bounds"][0].get<float>() + (*b)["bounds"][2].get<float>() - 20;
  float y = (*b)["bounds"][1].get<float>() + (*b)["bounds"][3].get<float>() / 2;
  send("drag-move " + std::to_string(x) + " " + std::to_string(y));
  send("drag-drop " + std::to_string(x) + " " + std::to_string(y));
  ASSERT_TRUE(soon([&] {
    send("settle");
    auto views = state()["tabs"][0]["views"];
    return views.size() == 2 && views[1]["session"] == "desk";
  })) << state().dump();
  auto s = state();
  std::uint32_t desk = s["tabs"][0]["views"][1]["id"];
  // The other view must hold the focus: a button that acted on the focused view would then split
  // "desk", and the counts below would show it.
  ASSERT_EQ(s["tabs"][0]["focused"], desk);
  std::size_t bars_before = panes_of("bars"), desk_before = panes_of("desk");

  send("click split-right-" + std::to_string(bars));
  EXPECT_EQ(state()["tabs"][0]["focused"], bars);
  EXPECT_TRUE(soon([&] { return panes_of("bars") == bars_before + 1; }));
  // Checked after "bars" has gained its pane, when a split sent to the wrong session would have
  // had time to show.
  EXPECT_EQ(panes_of("desk"), desk_before);
}

TEST_F(HeaderShare, ABusyAgentShowsTheWorkingDot) {
  settings(true);
  auto cue_file = fake_claude_window("agent");
  open_desk();
  std::string id = std::to_string(view_id());
  ASSERT_TRUE(view_session_made());
  ASSERT_TRUE(tmux_cmd({"select-window", "-t", "=" + kClientView + ":1"}).ok());
  // The view has to know the agent before the cue is written, so that the dot tests the change of
  // state and not the discovery.
  ASSERT_TRUE(soon([&] {
    send("advance 3000");
    return !view0()["agents"].empty();
  })) << view0().dump();
  cue(cue_file, "osc7501 state=working");
  ASSERT_TRUE(soon([&] {
    send("advance 3000");
    return shown(elements(), "turn-" + id);
  })) << view0().dump();
  EXPECT_TRUE(tooltip_of("turn-" + id).ends_with(" is working"));
  cue(cue_file, "osc7501 state=idle");
  EXPECT_TRUE(soon([&] {
    send("advance 3000");
    // Uses element(), not shown(): an idle agent's dot must be gone from the dump, not just
    // hidden.
    return !element(elements(), "turn-" + id);
  }));
}

TEST_F(HeaderShare, AWindowsCrossClosesNothingByItself) {
  ASSERT_TRUE(tmux_cmd({"new-window", "-d", "-t", "=bars:", "-n", "keep"}).ok());
  settings(true);
  open_desk();
  ASSERT_TRUE(windows_read(2));
  std::string id = std::to_string(view_id());
  send("click close-win-" + id + "-1");
  // Nothing is expected to happen, so there is no condition to wait for; settling and advancing
  // give a wrong close time to show up.
  send("settle");
  send("advance 2000");
  auto names = tmux_cmd({"list-windows", "-t", "=bars:", "-F", "#{window_name}"}).out;
  EXPECT_NE(names.find("keep\n"), std::string::npos) << names;
}

TEST_F(HeaderShare, AnAdoptionMarksBothWindowTabs) {
  settings(true);
  fake_claude_window("lead");
  fake_claude_window("child");
  // Window 0 is the share's own, so the two agents sit at 1 and 2 in the order they were made.
  auto pane_of = [&](int window) { return tmux_format("=bars:" + std::to_string(window), "#{pane_id}"); };
  std::string lead = pane_of(1), child = pane_of(2);
  open_desk();
  std::string id = std::to_string(view_id());
  ASSERT_TRUE(windows_read(3));
  // The agent follows both panes as coding agents before it adopts.
  ASSERT_TRUE(soon([&] {
    int seen = 0;
    for (auto& p : call_agent("/api/agents").value("panes", json::array()))
      seen += p.value("id", "") == lead || p.value("id", "") == child;
    return seen == 2;
  })) << call_agent("/api/agents").dump();

  json adopted = call_agent("/api/orch/adopt", json{{"parent", lead}, {"child", child}, {"noBrief", true}});
  ASSERT_EQ(adopted["child"], child) << adopted.dump();
  // The keys end in machine, session and window index: the workers mark belongs to the lead's
  // window 1, the parent mark to the child's window 2.
  std::string key1 = "orch-workers-Local-bars-1", key2 = "orch-parent-Local-bars-2";
  ASSERT_TRUE(soon([&] {
    send("advance 3000");
    auto els = elements();
    return shown(els, key1) && shown(els, key2);
  })) << elements().dump();
  auto els = elements();
  EXPECT_NE(text_under(els, "win-" + id + "-1").find("1↓"), std::string::npos) << text_under(els, "win-" + id + "-1");
  EXPECT_TRUE(text_under(els, key2).starts_with("↳ ")) << text_under(els, key2);
  EXPECT_NE(text_under(els, "win-" + id + "-2").find("↳ "), std::string::npos);
  EXPECT_TRUE(tooltip_of(key1).starts_with("Coordinates 1 worker: ")) << tooltip_of(key1);
}

}  // namespace

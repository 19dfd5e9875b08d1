// The frame against a real share of this build's kelm, through
// desk-workspace: new sessions and their tabs, the strip's overflow and the
// list of tabs, the UI mode's options on the view sessions, About, closing
// and reopening tabs.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/app/testkit/share.hpp"
#include "desktop/app/testkit/xvfb_app.hpp"
#include "kelm/base/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using desk_test::eventually;

// Drives the desktop frame against a live tmux share and compares three views of the same state:
// what the app reports, what it draws and what tmux itself holds. SetUp gives both tests the same
// four sessions, and the helpers read the element dump or query tmux directly. The first test
// sends commands to desk-workspace and must run in order, since later steps depend on which tabs
// were active and closed earlier. The second starts varlith-terminal under Xvfb and judges it by
// pixels alone.
class FrameShare : public desk_test::DeskShare {
 protected:

  void SetUp() override {
    start_share("bars");
    ASSERT_TRUE(tmux_cmd({"new-session", "-d", "-s", "desk2"}).ok());
    // Named like a view session but in no group, so the mode test can show that such a name alone
    // does not get the options set.
    ASSERT_TRUE(tmux_cmd({"new-session", "-d", "-s", "desk__dbars00000019"}).ok());
    // Grouped with bars through -t; this is the view session whose status and mouse options the
    // mode test follows.
    ASSERT_TRUE(tmux_cmd({"new-session", "-d", "-t", "=bars", "-s", "bars__dbars0000001"}).ok());
  }
  void TearDown() override { stop_share(); }

  json elements() {
    auto lines = send("dump");
    return lines.empty() ? json::array() : lines[0]["elements"];
  }
  // The first text under the path (by its prefix), and whether it is drawn.
  std::optional<std::string> text_at(const json& els, const std::string& path) {
    // The first prefix match in dump order wins, and tab-1 would also match tab-10. The loop over
    // new sessions looks up the newest tab, so no longer index exists yet.
    for (auto& e : els)
      if (e["path"].get<std::string>().starts_with(path) && e.contains("text")) return e["text"].get<std::string>();
    return std::nullopt;
  }
  bool has_text(const json& els, const std::string& text) {
    for (auto& e : els)
      if (e.contains("text") && e["text"] == text) return true;
    return false;
  }
  std::string option(const std::string& session, const std::string& name) {
    // The "=" asks tmux for an exact name, as desk is also a prefix of desk2. Without -g or -A
    // only options set on the session itself are printed, so empty output means unset.
    auto r = tmux_cmd({"show-options", "-t", "=" + session + ":", name});
    return r.out;
  }
  std::set<std::string> sessions() {
    std::set<std::string> out;
    std::istringstream in(tmux_cmd({"list-sessions", "-F", "#{session_name}"}).out);
    for (std::string s; std::getline(in, s);) out.insert(s);
    return out;
  }
};

TEST_F(FrameShare, SessionsStripModeAboutCloseAndReopen) {
  start_desk();
  // New names come from the last read of this machine's sessions: wait for it.
  auto read_has = [&](const std::string& name) {
    return eventually([&] {
      send("settle");
      auto s = state();
      for (auto& n : s["local_sessions"])
        if (n == name) return true;
      return false;
    }, 90s);
  };
  // Until desk2 has been read, its name would still count as free and the expected names below
  // would not hold.
  ASSERT_TRUE(read_has("desk2"));
  auto els = elements();
  auto first = text_at(els, "workspace/strip/tabs/tab-0");
  ASSERT_TRUE(first) << els.dump();
  ASSERT_NE(first->find(" › bars"), std::string::npos);
  std::string host = first->substr(0, first->find(" › "));

  // New sessions take the first free name from the last read.
  std::vector<std::string> names = {"desk"};
  // Starts at 3 because SetUp took desk2: desk and desk3 to desk12 make 11 names, and with the
  // bars tab 12 tabs.
  for (int i = 3; i <= 12; i++) names.push_back("desk" + std::to_string(i));
  for (auto& n : names) {
    send("action workspace::NewSession");
    auto s = state();
    ASSERT_TRUE(s["active"].is_number()) << s.dump();
    std::size_t a = s["active"];
    ASSERT_EQ(s["tabs"][a]["views"][0]["session"], n) << s.dump();
    EXPECT_EQ(text_at(elements(), "workspace/strip/tabs/tab-" + std::to_string(a)), host + " › " + n);
    // The next name is chosen from this read, so going on earlier could offer the same name twice.
    ASSERT_TRUE(read_has(n));
  }
  auto live = sessions();
  for (auto& n : names) EXPECT_TRUE(live.contains(n)) << n;
  ASSERT_EQ(state()["tabs"].size(), 12u);

  // The strip settles with the active tab shown after the visible ones.
  send("settle");
  els = elements();
  auto more = text_at(els, "workspace/strip/tabs/tab-list-button");
  ASSERT_TRUE(more) << els.dump();
  // stoi stops at the first non-digit, so "3 more" gives 3.
  int hidden = std::stoi(*more);
  EXPECT_GE(hidden, 1);
  int invisible = 0;
  // Starting at -1 makes the final comparison fail if tab 11 is never found.
  float last_x = -1, active_x = -1;
  for (auto& e : els) {
    std::string id = e["id"];
    // Keeps tab- followed by digits only, which drops tab-list-button.
    if (!id.starts_with("tab-") || id.find_first_not_of("0123456789", 4) != std::string::npos) continue;
    int i = std::stoi(id.substr(4));
    bool vis = !e.contains("visible");
    if (!vis) invisible++;
    if (i == 11) active_x = e["bounds"][0];
    else if (vis) {
      // Tab 11 is active and shown apart. With 3 hidden, the others shown must be tabs 0 to 7, as
      // 11 - 3 = 8.
      EXPECT_LT(i, 11 - hidden) << "shown tabs are a prefix";
      last_x = std::max(last_x, e["bounds"][0].get<float>());
    }
  }
  EXPECT_EQ(invisible, hidden);
  EXPECT_GT(active_x, last_x);

  send("click tab-list-button");
  int rows = 0;
  auto listed = elements();
  for (auto& e : listed) rows += e["id"].get<std::string>().starts_with("tab-list-item-");
  EXPECT_EQ(rows, 12);
  // Tab 2 is desk3, after bars and desk; desk12 was active until this click, which decides the
  // closing order below.
  send("click tab-list-item-2");
  auto s = state();
  EXPECT_EQ(s["active"], 2);
  EXPECT_EQ(s["tab_list_open"], false);
  send("hover toggle-sidebar");
  EXPECT_EQ(text_at(elements(), "tooltip"), "Sidebar (Ctrl+Shift+B)");

  // ToggleMode twice: Classic, then the UI mode again, on the exact view.
  EXPECT_TRUE(eventually([&] { return option("bars__dbars0000001", "status") == "status off\n"; }));
  send("action workspace::ToggleMode");
  EXPECT_EQ(state()["ui_mode"], false);
  EXPECT_EQ(text_at(elements(), "workspace/strip/strip-right/mode"), "Classic tmux");
  // Classic removes the session's own value instead of writing "status on", so the global setting
  // applies again.
  EXPECT_TRUE(eventually([&] { return option("bars__dbars0000001", "status").empty(); }, 30s));
  EXPECT_TRUE(option("bars__dbars0000001", "mouse").empty());
  send("action workspace::ToggleMode");
  EXPECT_EQ(state()["ui_mode"], true);
  EXPECT_EQ(text_at(elements(), "workspace/strip/strip-right/mode"), "UI mode");
  EXPECT_TRUE(eventually([&] { return option("bars__dbars0000001", "status") == "status off\n"; }, 30s));
  EXPECT_EQ(option("bars__dbars0000001", "mouse"), "mouse on\n");
  std::ifstream in(home / "desktop" / "settings.json");
  // Parsing does not throw here, and a missing uiMode reads as false, so the check fails if the
  // mode was not saved.
  auto settings = json::parse(in, nullptr, false);
  EXPECT_EQ(settings.value("uiMode", false), true);
  EXPECT_TRUE(option("desk__dbars00000019", "status").empty());
  EXPECT_TRUE(option("desk__dbars00000019", "mouse").empty());

  send("action workspace::About");
  els = elements();
  EXPECT_TRUE(has_text(els, "Varlith")) << els.dump();
  EXPECT_TRUE(has_text(els, "Version 0.2.0\nThis machine: tmux on " + host)) << els.dump();
  send("answer 0");

  // From desk3's tab: desk3, then the most recently active left (desk12).
  send("action workspace::CloseTab");
  send("action workspace::CloseTab");
  s = state();
  EXPECT_EQ(s["tabs"].size(), 10u);
  for (auto& t : s["tabs"]) {
    EXPECT_NE(t["views"][0]["session"], "desk3");
    EXPECT_NE(t["views"][0]["session"], "desk12");
  }
  // Closing a tab leaves its session running, so desk3 has to be ended by hand to make its tab
  // impossible to reopen.
  ASSERT_TRUE(tmux_cmd({"kill-session", "-t", "=desk3"}).ok());
  // The last closed tab comes back first: desk12, still alive, then desk3, which only brings the
  // message and leaves 11 tabs.
  send("action workspace::ReopenTab");
  s = state();
  ASSERT_EQ(s["tabs"].size(), 11u);
  EXPECT_EQ(s["tabs"][s["active"].get<std::size_t>()]["views"][0]["session"], "desk12");
  send("action workspace::ReopenTab");
  EXPECT_EQ(state()["tabs"].size(), 11u);
  EXPECT_TRUE(has_text(elements(), "That tab's sessions have ended"));
  send("answer 0");
  send("quit");
}

// varlith-terminal on an Xvfb of its own over the same share.
TEST_F(FrameShare, UnderXvfbTheStripTheTabAndTheEmptyState) {
  // Written before the start so that the colours are known and no sidebar covers the sampled
  // pixels.
  std::ofstream(home / "desktop" / "settings.json") << R"({"theme":"varlith","appearance":"dark","sidebarOpen":false})";
  desk_test::XvfbApp xapp;
  ASSERT_TRUE(xapp.start(VARLITH_TERMINAL, env(), dir.string())) << "Xvfb or the app did not start";
  auto tool = [&](std::vector<std::string> argv) { return xapp.tool(std::move(argv)); };
  auto grab = [&] { return xapp.grab(); };
  auto px = [&](int px_x, int px_y) { return xapp.px(px_x, px_y); };
  const std::string& id = xapp.id;
  // The window's size is copied only after a successful start, while shot is a reference and so
  // follows each new grab.
  const int ww = xapp.ww, wh = xapp.wh;
  auto& shot = xapp.shot;
  // The run of the terminal's background along the strip, just above its line.
  auto tab_run = [&] {
    int run = 0;
    // Counts matching pixels across the whole row, adjacent or not; row 33 is above the strip's
    // line at row 35.
    for (int x = 0; x < ww; x++) run += px(x, 33) == 0x1e1e1eu;
    return run;
  };
  // The software renderer under the sanitizers takes seconds per frame.
  EXPECT_TRUE(eventually([&] { return grab() && px(ww - 4, 4) == 0x262626u && tab_run() > 40; }, 120s));
  ASSERT_TRUE(shot);
  EXPECT_EQ(px(ww - 4, 4), 0x262626u);
  EXPECT_EQ(px(ww / 2, 35), 0x363636u);
  EXPECT_GT(tab_run(), 40);
  EXPECT_EQ(px(ww / 2, wh / 2 - 100), 0x1e1e1eu);

  // The key goes to whichever window has the focus, so --sync waits for it to arrive first.
  tool({"xdotool", "windowfocus", "--sync", id});
  tool({"xdotool", "key", "ctrl+shift+x"});
  EXPECT_TRUE(eventually([&] { return grab() && tab_run() == 0; }, 120s));
  // Only the centred text breaks the column's background.
  int outside = 0, inside = 0;
  // Stays between the 36-pixel strip and the 26-pixel status bar, sampling every second pixel each
  // way.
  for (int y = 37; y < wh - 27; y += 2)
    for (int x = 0; x < ww; x += 2) {
      if (px(x, y) == 0x1e1e1eu) continue;
      // 62 is the strip and status bar together. With a height of 800 the middle is 36 + 369 =
      // 405, so text may lie in rows 382 to 428.
      bool centre = std::abs(x - ww / 2) < 280 && std::abs(y - (36 + (wh - 62) / 2)) < 24;
      (centre ? inside : outside)++;
    }
  EXPECT_EQ(outside, 0);
  EXPECT_GT(inside, 0);
  // Samples both edges and a point between, so a line that stops short of either side is noticed.
  for (int at : {2, ww / 3, ww - 3}) EXPECT_EQ(px(at, wh - 26), 0x363636u) << at;
}

}  // namespace

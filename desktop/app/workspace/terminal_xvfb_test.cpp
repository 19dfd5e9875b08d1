// The real varlith-terminal on an Xvfb of its own over a real share, typed
// into with xdotool: the terminal's grid as a screenshot shows it, beside
// what tmux holds in the pane.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/app/testkit/share.hpp"
#include "desktop/app/testkit/xvfb_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using desk_test::eventually;

constexpr std::uint32_t kBackground = 0x10243a, kForeground = 0xe8e8e8, kRed = 0xff2020;

std::string custom_theme() {
  std::string t = R"({"id":"custom-harbour","name":"Harbour")";
  for (int k = 0; k < 16; ++k)
    t += ",\"Ansi " + std::to_string(k) + " Color\":\"" + (k == 1 ? "#ff2020" : k == 0 ? "#000000" : "#a0a0a0") + "\"";
  return t + R"(,"Background Color":"#10243a","Foreground Color":"#e8e8e8","Cursor Color":"#30c030"})";
}

class TerminalXvfb : public desk_test::DeskShare {
 protected:
  void SetUp() override { start_share("bars"); }
  void TearDown() override { stop_share(); }
};

TEST_F(TerminalXvfb, TheGridAsDrawnMatchesThePaneAndAPasteRunsBothLines) {
  std::ofstream(home / "desktop" / "settings.json")
      << R"({"theme":"custom-harbour","themes":[)" << custom_theme()
      << R"(],"appearance":"dark","fontSize":16,"lineHeight":1.25,"sidebarOpen":false,"cursorBlink":false})";
  desk_test::XvfbApp xapp;
  ASSERT_TRUE(xapp.start(VARLITH_TERMINAL, env(), dir.string())) << "Xvfb or the app did not start";
  auto tool = [&](std::vector<std::string> argv) { return xapp.tool(std::move(argv)); };
  auto grab = [&] { return xapp.grab(); };
  auto px = [&](int at_x, int at_y) { return xapp.px(at_x, at_y); };
  const std::string& id = xapp.id;
  const int ww = xapp.ww, wh = xapp.wh;
  // The terminal's area: the first background pixel below the 36 px strip,
  // down the middle and along that row.
  int area_x = -1, area_y = -1;
  auto find_area = [&] {
    area_x = area_y = -1;
    for (int y = 36; y < wh && area_y < 0; y++)
      if (px(ww / 2, y) == kBackground) area_y = y;
    for (int x = 0; area_y >= 0 && x < ww && area_x < 0; x++)
      if (px(x, area_y + 1) == kBackground) area_x = x;
    return area_x >= 0 && area_y >= 0;
  };
  // The software renderer under the sanitizers takes seconds per frame.
  ASSERT_TRUE(eventually([&] { return grab() && find_area(); }, 120s));
  ASSERT_TRUE(eventually([&] {
    return tmux_out({"display-message", "-p", "-t", "=bars__dbars0000001:", "#{status}"}) == "off\n";
  }, 60s));

  tool({"xdotool", "windowfocus", "--sync", id});
  tool({"xdotool", "type", "--delay", "30", R"(clear; printf '\033[7m%40s\033[0m\n\033[31mRED\033[0m\n' '')"});
  tool({"xdotool", "key", "Return"});
  // The 40 reverse cells: one run of the foreground, 20 px high.
  int run_x = -1, run_y = -1, run_w = 0;
  auto find_run = [&] {
    run_x = run_y = -1;
    run_w = 0;
    for (int y = area_y; y < wh && run_y < 0; y++)
      for (int x = area_x; x < ww; x++)
        if (px(x, y) == kForeground) {
          int w = 0;
          while (x + w < ww && px(x + w, y) == kForeground) w++;
          if (w > 200) run_x = x, run_y = y, run_w = w;
          break;
        }
    return run_y >= 0;
  };
  ASSERT_TRUE(eventually([&] { return grab() && find_area() && find_run(); }, 120s));
  EXPECT_EQ(run_x, area_x + 6);
  EXPECT_EQ(run_y, area_y + 4);
  const double cell_w = run_w / 40.0;
  EXPECT_GT(cell_w, 9.0);
  EXPECT_LT(cell_w, 10.5);
  int runs = 0;
  for (int x = area_x; x < ww; x++) runs += px(x, run_y + 10) == kForeground && px(x - 1, run_y + 10) != kForeground;
  EXPECT_EQ(runs, 1);
  int cell_h = 0;
  while (px(run_x + run_w / 2, run_y + cell_h) == kForeground) cell_h++;
  EXPECT_EQ(cell_h, 20);
  int red = 0;
  for (int y = run_y + 20; y < run_y + 40; y++)
    for (int x = run_x; x < run_x + int(3 * cell_w) + 1; x++) red += px(x, y) == kRed;
  EXPECT_GT(red, 10);

  // Each row's inked cells are the pane's non-blank ones (the cursor aside).
  tool({"xdotool", "type", "--delay", "30", "clear; ls -la / | head -12; echo a_b  c-d"});
  tool({"xdotool", "key", "Return"});
  std::vector<std::string> pane;
  ASSERT_TRUE(eventually([&] {
    std::istringstream in(tmux_out({"capture-pane", "-p", "-t", "=bars__dbars0000001:"}));
    pane.clear();
    for (std::string l; std::getline(in, l);) pane.push_back(l);
    return std::any_of(pane.begin(), pane.end(), [](auto& l) { return l == "a_b c-d"; });
  }, 60s));
  auto cursor = tmux_out({"display-message", "-p", "-t", "=bars__dbars0000001:", "#{cursor_x} #{cursor_y}"});
  int cur_x = std::stoi(cursor), cur_y = std::stoi(cursor.substr(cursor.find(' ')));
  auto inked = [&](int row, int col) {
    int x0 = area_x + 6 + int(std::ceil(col * cell_w)) + 1, x1 = area_x + 6 + int(std::floor((col + 1) * cell_w)) - 1;
    // The whole height: an underscore sits on the cell's last pixel row.
    int y0 = area_y + 4 + row * 20, y1 = area_y + 4 + (row + 1) * 20;
    for (int y = y0; y < y1; y++)
      for (int x = x0; x < x1; x++)
        if (px(x, y) != kBackground) return true;
    return false;
  };
  auto rows_match = [&](std::string& why) {
    for (int r = 0; r < int(pane.size()); r++)
      for (int c = 0; c < 120; c++) {
        if (r == cur_y && c == cur_x) continue;
        bool ink = c < int(pane[r].size()) && pane[r][c] != ' ';
        if (inked(r, c) != ink) {
          why = "row " + std::to_string(r) + " col " + std::to_string(c) + ": " + pane[r];
          return false;
        }
      }
    return true;
  };
  std::string why;
  EXPECT_TRUE(eventually([&] { return grab() && rows_match(why); }, 120s)) << why;

  // A paste of two lines runs both: each one's output (its command is
  // written with quotes) shows, maybe after the prompt of the next.
  tool({"sh", "-c", "printf 'echo o\"\"ne\\necho t\"\"wo\\n' | xclip -selection clipboard >/dev/null 2>&1"});
  // xclip serves the clipboard from a child it leaves behind, which may
  // not own it yet when the keys come: the paste waits until it does.
  ASSERT_TRUE(eventually([&] {
    return tool({"xclip", "-o", "-selection", "clipboard"}) == "echo o\"\"ne\necho t\"\"wo\n";
  }, 60s)) << "the clipboard never held the two lines";
  tool({"xdotool", "key", "ctrl+shift+v"});
  auto ran = [&](const std::string& output) {
    std::istringstream in(tmux_out({"capture-pane", "-p", "-t", "=bars__dbars0000001:"}));
    for (std::string l; std::getline(in, l);)
      if (l == output || l == "# " + output || l == "$ " + output) return true;
    return false;
  };
  EXPECT_TRUE(eventually([&] { return ran("one") && ran("two"); }, 60s))
      << tmux_out({"capture-pane", "-p", "-t", "=bars__dbars0000001:"});
}

}  // namespace

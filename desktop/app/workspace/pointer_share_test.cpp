// The terminal view's pointer against a real share of this build's kelm in
// UI mode, through desk-workspace: a drag over a shell pane selects in a
// snapshot of its history, the wheel scrolls it, typing goes back, and a
// click on a pane whose program reads the mouse reaches that program.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/app/testkit/share.hpp"
#include "desktop/app/testkit/xvfb_app.hpp"
#include "desktop/ui/platform/xvfb_fixture.hpp"
#include "kelm/base/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class PointerShare : public desk_test::DeskShare {
 protected:
  void SetUp() override {
    start_share("bars");
  }
  void TearDown() override { stop_share(); }

  json term() {
    for (auto& l : send("term 1"))
      if (l.contains("term")) return l["term"];
    return json();
  }
  // About a minute of waits by default: only a hang should run out.
  template <class F>
  json term_until(F done, int tries = 600, bool report = true) {
    json t;
    for (int i = 0; i < tries; i++) {
      t = term();
      if (t.is_object() && done(t)) return t;
      send("wait 100");
    }
    if (report) ADD_FAILURE() << t.dump();
    return t;
  }
  // The middle of a cell (or a fraction into it), in window pixels.
  static std::pair<float, float> at(const json& t, int col, int row, float fx = 0.5f) {
    return {t["origin"][0].get<float>() + (float(col) + fx) * t["cell"][0].get<float>(),
            t["origin"][1].get<float>() + (float(row) + 0.5f) * t["cell"][1].get<float>()};
  }
  std::string pointer(const std::string& cmd, const json& t, int col, int row, float fx = 0.5f) {
    auto [x, y] = at(t, col, row, fx);
    return fmt_cmd(cmd, x, y);
  }
  static std::string fmt_cmd(const std::string& cmd, float x, float y) {
    return cmd + " " + std::to_string(x) + " " + std::to_string(y);
  }
};

TEST_F(PointerShare, SnapshotSelectionWheelTypingAndAProgramThatReadsTheMouse) {
  const fs::path rec = dir / "mouse-bytes";
  // The right pane's program asks for SGR mouse reports and keeps what comes.
  const std::string reader = "stty raw -echo; printf '\\033[?1000h\\033[?1006h'; exec cat > '" + rec.string() + "'";
  ASSERT_TRUE(tmux_cmd({"send-keys", "-t", "=bars:", "clear; seq 1 300", "Enter"}).ok());
  ASSERT_TRUE(tmux_cmd({"split-window", "-h", "-t", "=bars:", "sh", "-c", reader}).ok());
  start_desk();
  send("settle");
  auto ready = [](const json& t) {
    if (t["status"] != "Live" || t["panes"].size() != 2 || !t.contains("cell")) return false;
    for (auto& l : t["lines"])
      if (l.get<std::string>().starts_with("300")) return true;
    return false;
  };
  json t = term_until(ready, 150, false);
  if (!ready(t)) {
    // The first application of the UI mode can miss the view's session
    // while the agent is still making it; the mode applied again finds it.
    send("action workspace::ToggleMode");
    send("action workspace::ToggleMode");
    t = term_until(ready);
  }
  ASSERT_EQ(t["panes"].size(), 2u) << t.dump();
  json left = t["panes"][0], right = t["panes"][1];
  if (left["left"].get<int>() > right["left"].get<int>()) std::swap(left, right);
  ASSERT_TRUE(t["modes"]["sgr"].get<bool>() && t["modes"]["mouse"].get<bool>()) << t.dump();
  int row_290 = -1;
  for (std::size_t r = 0; r < t["lines"].size(); r++)
    if (t["lines"][r].get<std::string>().starts_with("290")) row_290 = static_cast<int>(r);
  ASSERT_GE(row_290, 0) << t.dump();

  // The split left the right pane active; the pointer moved onto the left
  // one makes that tmux's active pane.
  const int l0 = left["left"].get<int>();
  auto active = [&](const json& pane) {
    auto r = tmux_cmd({"display-message", "-p", "-t", pane["id"].get<std::string>(), "#{pane_active}"});
    return r.ok() && r.out == "1\n";
  };
  ASSERT_TRUE(active(right));
  send(pointer("move", t, l0 + 1, row_290));
  bool moved = false;
  for (int i = 0; i < 600 && !(moved = active(left)); i++) send("wait 100");
  EXPECT_TRUE(moved);

  // A drag over the left pane: the snapshot opens under it, its release copies.
  send(pointer("move", t, l0, row_290));
  send(pointer("press", t, l0, row_290, 0.1f));
  send(pointer("move", t, l0 + 1, row_290 + 1));
  send(pointer("move", t, l0 + 4, row_290 + 2, 0.9f));
  send(pointer("release", t, l0 + 4, row_290 + 2, 0.9f));
  t = term_until([](const json& t) { return t["selection_mode"] == "Selecting"; });
  EXPECT_EQ(t["hint"], "Selecting in this pane · type or click outside to go back");
  auto clip = send("clipboard");
  ASSERT_FALSE(clip.empty());
  EXPECT_EQ(clip[0]["clipboard"], "290\n291\n292");

  auto [wx, wy] = at(t, l0 + 2, row_290);
  send("wheel " + std::to_string(wx) + " " + std::to_string(wy) + " 5");
  t = term();
  EXPECT_EQ(t["hint"], "↑ 5 lines · scroll down or type to go back");
  send("type x");
  t = term();
  EXPECT_TRUE(t["selection_mode"].is_null()) << t.dump();
  send("key backspace");

  // A click on the right pane: no snapshot, the pane marked, the program
  // gets the press and the release at its own cell.
  const int r0 = right["left"].get<int>(), top = right["top"].get<int>();
  send(pointer("move", t, r0 + 2, top + 1));
  send(pointer("press", t, r0 + 2, top + 1));
  t = term_until([&](const json& t) {
    return std::find(t["history_unusable"].begin(), t["history_unusable"].end(), right["id"]) !=
           t["history_unusable"].end();
  });
  send(pointer("release", t, r0 + 2, top + 1));
  EXPECT_TRUE(term()["selection_mode"].is_null());
  std::string got;
  desk_test::eventually([&] {
    got = read_file(rec);
    return got.find("\x1b[<0;3;2m") != std::string::npos;
  }, 60s, 100ms);
  EXPECT_NE(got.find("\x1b[<0;3;2M"), std::string::npos) << got.size();
  EXPECT_NE(got.find("\x1b[<0;3;2m"), std::string::npos) << got.size();
  send("quit");
}

}  // namespace

namespace {


// The real program under Xvfb: a drag with the real pointer over a line
// of the session pane puts that text on the X clipboard.
TEST_F(PointerShare, UnderXvfbADragCopiesTheDraggedText) {
  std::ofstream(home / "desktop" / "settings.json") << R"({"theme":"varlith","appearance":"dark","sidebarOpen":false})";
  ASSERT_TRUE(tmux_cmd({"send-keys", "-t", "=bars:", "clear; echo hello varlith", "Enter"}).ok());
  // Where the grid lies, as the same window lays it out headless.
  start_desk();
  send("settle");
  // The shell may echo the line after the stream is live.
  auto has_line = [](const json& t) {
    for (const auto& l : t["lines"])
      if (l == "hello varlith") return true;
    return false;
  };
  json t = term_until([&](const json& t) { return t["status"] == "Live" && t.contains("cell") && has_line(t); });
  const float ox = t["origin"][0].get<float>(), oy = t["origin"][1].get<float>();
  const float cw = t["cell"][0].get<float>(), ch = t["cell"][1].get<float>();
  int row = -1;
  for (std::size_t r = 0; r < t["lines"].size(); r++)
    if (t["lines"][r] == "hello varlith") row = static_cast<int>(r);
  send("quit");
  desk.reset();
  ASSERT_GE(row, 0) << t.dump();

  desk_test::XvfbApp xapp{"1280x800x24"};
  ASSERT_TRUE(xapp.start(VARLITH_TERMINAL, env(), dir.string())) << "Xvfb or the app did not start";
  auto tool = [&](std::vector<std::string> argv) { return xapp.tool(std::move(argv)); };
  tool({"xdotool", "windowfocus", "--sync", xapp.id});
  const int wx = xapp.wx, wy = xapp.wy;
  const int y = wy + int(oy + (float(row) + 0.5f) * ch);
  const int x0 = wx + int(ox + 0.2f * cw), x1 = wx + int(ox + 12.8f * cw);
  // The first frames under the software renderer and the sanitizers are slow:
  // drag until the text comes, each drag a fresh selection.
  std::string clip;
  EXPECT_TRUE(desk_test::eventually([&] {
    tool({"xdotool", "mousemove", "--sync", std::to_string(x0), std::to_string(y), "mousedown", "1"});
    tool({"xdotool", "mousemove", "--sync", std::to_string((x0 + x1) / 2), std::to_string(y)});
    tool({"xdotool", "mousemove", "--sync", std::to_string(x1), std::to_string(y)});
    std::this_thread::sleep_for(300ms);
    tool({"xdotool", "mouseup", "1"});
    std::this_thread::sleep_for(700ms);
    clip = tool({"xclip", "-o", "-selection", "clipboard"});
    return clip == "hello varlith";
  }, 120s, 100ms)) << clip;
}

}  // namespace

// The program a user starts, varlith-terminal, on an Xvfb of its own over a
// real share: what depends on its start-up wiring, seen in its own window.
// Where an element lies and how it looks comes from the same window laid
// out headless by desk-workspace at the program's size; the program's
// window is read from screenshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/app/testkit/share.hpp"
#include "desktop/app/testkit/xvfb_app.hpp"
#include "desktop/ui/render/image.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desk_test::eventually;
using nlohmann::json;

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};
Box box_of(const json& bounds) {
  return {int(bounds[0].get<double>()), int(bounds[1].get<double>()), int(bounds[2].get<double>()),
          int(bounds[3].get<double>())};
}

// The pixels of a box that stand out from its background (its most common
// colour): the strokes of its text.
using Rgb = std::array<int, 3>;
std::vector<bool> ink_of(const Box& b, const std::function<Rgb(int, int)>& at) {
  std::map<Rgb, int> counts;
  for (int y = b.y; y < b.y + b.h; y++)
    for (int x = b.x; x < b.x + b.w; x++) counts[at(x, y)]++;
  Rgb ground{};
  int most = 0;
  for (auto& [c, n] : counts)
    if (n > most) ground = c, most = n;
  std::vector<bool> ink;
  for (int y = b.y; y < b.y + b.h; y++)
    for (int x = b.x; x < b.x + b.w; x++) {
      Rgb c = at(x, y);
      ink.push_back(std::abs(c[0] - ground[0]) + std::abs(c[1] - ground[1]) + std::abs(c[2] - ground[2]) > 96);
    }
  return ink;
}

// Whether the program's window, in its last screenshot, draws the box as
// the headless window's picture does.
std::function<bool()> drawn_as(const desk_test::XvfbApp& xapp, const fs::path& png, const json& bounds) {
  Box b = box_of(bounds);
  b = {b.x + 3, b.y + 3, b.w - 6, b.h - 6};
  auto shot = ui::read_png(png.string());
  EXPECT_TRUE(shot) << png;
  if (!shot) return [] { return false; };
  auto want = ink_of(b, [&](int x, int y) {
    const std::uint8_t* p = shot->at(x, y);
    return Rgb{p[0], p[1], p[2]};
  });
  return [&xapp, b, want] {
    auto got = ink_of(b, [&](int x, int y) {
      std::uint32_t c = xapp.px(x, y);
      return Rgb{int(c >> 16 & 0xff), int(c >> 8 & 0xff), int(c & 0xff)};
    });
    std::size_t differ = 0, strokes = std::size_t(std::count(want.begin(), want.end(), true));
    for (std::size_t i = 0; i < got.size(); i++) differ += got[i] != want[i];
    return strokes > 20 && differ * 10 < strokes;
  };
}

class ProgramXvfb : public desk_test::DeskShare {
 protected:
  void SetUp() override {
    start_share("bars");
    std::ofstream(home / "desktop" / "settings.json")
        << R"({"theme":"varlith","appearance":"dark","sidebarOpen":true,"sidebarWidth":300})";
  }
  void TearDown() override { stop_share(); }

  // desk-workspace at the program window's size, once the element is drawn.
  json desk_element(const desk_test::XvfbApp& xapp, const std::string& id) {
    start_desk();
    send("resize " + std::to_string(xapp.ww) + " " + std::to_string(xapp.wh));
    // The window reads the agents again on its 3 s tick.
    for (int i = 0; i < 300; i++) {
      if (auto e = element(elements(), id)) return *e;
      send("advance 3000");
      send("wait 100");
    }
    return json();
  }
};

TEST_F(ProgramXvfb, ATooltipShowsWhereThePointerRests) {
  desk_test::XvfbApp xapp{"1280x800x24"};
  ASSERT_TRUE(xapp.start(VARLITH_TERMINAL, env(), dir.string())) << "Xvfb or the app did not start";
  json button = desk_element(xapp, "new-shell");
  ASSERT_TRUE(button.is_object()) << elements().dump();
  send("hover new-shell");
  auto tip = element(elements(), "tooltip");
  ASSERT_TRUE(tip);
  EXPECT_EQ((*tip)["text"],
            "A plain shell in a new tab: ends with its tab, not seen from other devices (Ctrl+Alt+Shift+N)");
  // The tooltip's inside, clear of its corners and border.
  Box t = box_of((*tip)["bounds"]);
  t = {t.x + 3, t.y + 3, t.w - 6, t.h - 6};
  ASSERT_GT(t.w, 40);
  ASSERT_GT(t.h, 8);
  const fs::path png = dir / "desk.png";
  send("shot " + png.string());
  send("quit");
  auto shot = ui::read_png(png.string());
  ASSERT_TRUE(shot) << shot.error().message();
  auto desk_ink = ink_of(t, [&](int x, int y) {
    const std::uint8_t* p = shot->at(x, y);
    return Rgb{p[0], p[1], p[2]};
  });
  ASSERT_GT(std::count(desk_ink.begin(), desk_ink.end(), true), 40);

  // The program's window: the pointer rests on the button (moved within it,
  // so it stays the same owner) until its tooltip's text is drawn there.
  Box b = box_of(button["bounds"]);
  auto program_ink = [&] {
    return ink_of(t, [&](int x, int y) {
      std::uint32_t c = xapp.px(x, y);
      return Rgb{int(c >> 16 & 0xff), int(c >> 8 & 0xff), int(c & 0xff)};
    });
  };
  auto differing = [&](const std::vector<bool>& got) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < got.size(); i++) n += got[i] != desk_ink[i];
    return n;
  };
  const std::size_t strokes = std::size_t(std::count(desk_ink.begin(), desk_ink.end(), true));
  int jiggle = 0;
  bool shown = eventually(
      [&] {
        int x = xapp.wx + b.x + b.w / 2 + (jiggle++ % 2), y = xapp.wy + b.y + b.h / 2;
        xapp.tool({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
        std::this_thread::sleep_for(200ms);
        return xapp.grab() && differing(program_ink()) * 10 < strokes;
      },
      120s, 100ms);
  ASSERT_TRUE(xapp.grab());
  EXPECT_TRUE(shown) << differing(program_ink()) << " of " << strokes << " strokes differ";
}

// The role field opened from the window menu takes what is typed next.
TEST_F(ProgramXvfb, TheRoleFieldTakesWhatIsTyped) {
  ASSERT_TRUE(tmux_cmd({"new-session", "-d", "-s", "work"}).ok());
  fs::create_directories(dir / "bin");
  fs::create_symlink(KELM_FAKEAGENT_BIN, dir / "bin" / "claude");
  for (std::string name : {"lead", "helper"}) {
    std::ofstream(dir / (name + ".cue")).flush();
    ASSERT_TRUE(tmux_cmd({"new-window", "-d", "-t", "=work:", "-n", name, (dir / "bin" / "claude").string(), "--box",
                          "claude", "--cue", (dir / (name + ".cue")).string()})
                    .ok());
  }
  auto call_agent = [&](const std::string& path, std::optional<json> body = std::nullopt) {
    auto rec = agent_json();
    std::vector<std::string> argv{"curl", "-s", "-H", "x-varlith-token: " + rec["token"].get<std::string>()};
    if (body) argv.insert(argv.end(), {"-H", "content-type: application/json", "-d", body->dump()});
    argv.push_back("http://127.0.0.1:" + std::to_string(rec["port"].get<int>()) + path);
    return json::parse(run(argv).out, nullptr, false);
  };
  std::string lead = pane_of("=work:lead"), helper = pane_of("=work:helper");
  ASSERT_TRUE(eventually(
      [&] {
        int seen = 0;
        for (auto& p : call_agent("/api/agents").value("panes", json::array()))
          seen += p.value("id", "") == lead || p.value("id", "") == helper;
        return seen == 2;
      },
      60s, 100ms));
  json adopted = call_agent("/api/orch/adopt", json{{"parent", lead}, {"child", helper}, {"noBrief", true}});
  ASSERT_EQ(adopted["child"], helper) << adopted.dump();
  auto about = [&] {
    for (auto& p : call_agent("/api/agents").value("panes", json::array()))
      if (p.value("id", "") == helper && p.contains("orch")) return p["orch"].value("about", "");
    return std::string();
  };

  desk_test::XvfbApp xapp{"1280x800x24"};
  ASSERT_TRUE(xapp.start(VARLITH_TERMINAL, env(), dir.string())) << "Xvfb or the app did not start";
  // Where the row, its menu and the field lie, and how the menu and the
  // field look, in the same window headless.
  json row = desk_element(xapp, "role-Local-work-2");
  ASSERT_TRUE(row.is_object()) << elements().dump();
  row = *element(elements(), "winrow-Local-work-2");
  send("rclick winrow-Local-work-2");
  auto item = element(elements(), "win-menu-role");
  ASSERT_TRUE(item) << elements().dump();
  const fs::path menu_png = dir / "menu.png", field_png = dir / "field.png";
  send("shot " + menu_png.string());
  send("click win-menu-role");
  auto field = element(elements(), "side-role-field");
  ASSERT_TRUE(field) << elements().dump();
  send("shot " + field_png.string());
  send("quit");
  auto menu_shown = drawn_as(xapp, menu_png, (*item)["bounds"]);
  auto field_shown = drawn_as(xapp, field_png, (*field)["bounds"]);
  auto centre = [&](const json& e) {
    Box b = box_of(e["bounds"]);
    return std::pair{std::to_string(xapp.wx + b.x + b.w / 2), std::to_string(xapp.wy + b.y + b.h / 2)};
  };

  xapp.tool({"xdotool", "windowfocus", "--sync", xapp.id});
  auto [rx, ry] = centre(row);
  ASSERT_TRUE(eventually(
      [&] {
        xapp.tool({"xdotool", "mousemove", "--sync", rx, ry, "click", "3"});
        std::this_thread::sleep_for(300ms);
        return xapp.grab() && menu_shown();
      },
      120s, 100ms))
      << "the window menu did not show";
  auto [ix, iy] = centre(*item);
  xapp.tool({"xdotool", "mousemove", "--sync", ix, iy, "click", "1"});
  ASSERT_TRUE(eventually([&] { return xapp.grab() && field_shown(); }, 120s, 200ms)) << "the role field did not show";
  xapp.tool({"xdotool", "type", "--delay", "40", "reviewer"});
  xapp.tool({"xdotool", "key", "Return"});
  std::string got;
  EXPECT_TRUE(eventually(
      [&] {
        got = about();
        return got == "reviewer";
      },
      60s, 200ms))
      << "the worker's role: \"" << got << "\"";
}

}  // namespace

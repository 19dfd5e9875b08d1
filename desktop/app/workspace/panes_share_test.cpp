// The pane area against a real share of this build's kelm, through
// desk-workspace at 1280×800: divider drags and the tabs.json they write,
// rows dropped onto panes, and a tab torn off into a window of its own.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/share.hpp"
#include "desktop/app/testkit/xvfb_app.hpp"
#include "desktop/ui/render/image.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using desk_test::soon;

// Counts the files renamed into a folder under one name.
struct Renames {
  int fd = -1;
  std::string name;
  Renames(const fs::path& dir, std::string n) : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name(std::move(n)) {
    ::inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO);
  }
  ~Renames() { ::close(fd); }
  int take() {
    int count = 0;
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return count;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len && name == ev->name) count++;
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }
};

class PanesShare : public desk_test::DeskShare {
 protected:
  void SetUp() override { start_share("bars"); }
  void TearDown() override { stop_share(); }

  kelm::RunResult tmux_cmd(std::vector<std::string> args) const {
    fs::path socket;
    for (auto& e : fs::recursive_directory_iterator(tmux))
      if (e.is_socket()) socket = e.path();
    args.insert(args.begin(), {tmux_bin().string(), "-S", socket.string()});
    return run(std::move(args));
  }

  json elements() {
    auto lines = send("dump");
    return lines.empty() ? json::array() : lines[0]["elements"];
  }
  std::optional<json> element(const std::string& id) {
    for (auto& e : elements())
      if (e["id"] == id) return e;
    return std::nullopt;
  }
  json root_layout() {
    auto s = state();
    return s["tabs"][s["active"].get<std::size_t>()]["layout"];
  }
  json saved_tabs() {
    std::ifstream in(home / "desktop" / "tabs.json");
    return json::parse(in, nullptr, false);
  }
  // The sizes of the first split saved in tabs.json.
  std::vector<float> saved_sizes() {
    std::vector<float> out;
    std::function<void(const json&)> walk = [&](const json& j) {
      if (!out.empty()) return;
      if (j.is_object()) {
        if (j.contains("sizes") && j["sizes"].is_array()) {
          for (auto& x : j["sizes"]) out.push_back(x.get<float>());
          return;
        }
        for (auto& [k, v] : j.items()) walk(v);
      } else if (j.is_array()) {
        for (auto& v : j) walk(v);
      }
    };
    walk(saved_tabs());
    return out;
  }
  void open_desk() {
    start_desk();
    send("resize 1280 800");
    ASSERT_TRUE(soon([&] {
      send("settle");
      auto s = state();
      return s["active"].is_number() && !s["tabs"].empty() && s["tabs"][0].contains("views");
    })) << state().dump();
  }
};

TEST_F(PanesShare, DividerDragsClampAndSaveOnceAtTheirRelease) {
  open_desk();
  send("action workspace::SplitViewRight");
  ASSERT_EQ(state()["tabs"][0]["views"].size(), 2u);
  auto d = element("divider-0-[]-1");
  ASSERT_TRUE(d) << elements().dump();
  auto left = element("pane-1"), right = element("pane-2");
  ASSERT_TRUE(left && right);
  EXPECT_EQ((*d)["bounds"][2], 4);
  EXPECT_NEAR((*d)["bounds"][0].get<float>(), (*left)["bounds"][0].get<float>() + (*left)["bounds"][2].get<float>(), 0.5);
  EXPECT_NEAR((*right)["bounds"][0].get<float>(), (*d)["bounds"][0].get<float>() + 4, 0.5);
  float width = (*left)["bounds"][2].get<float>() + 4 + (*right)["bounds"][2].get<float>();

  Renames renames(home / "desktop", "tabs.json");
  renames.take();
  send("drag divider-0-[]-1 -3000 0");
  auto r = root_layout()["ratios"];
  EXPECT_NEAR(r[0].get<float>(), 0.08, 1e-4);
  EXPECT_NEAR(r[1].get<float>(), 0.92, 1e-4);
  EXPECT_EQ(renames.take(), 1);
  auto sizes = saved_sizes();
  ASSERT_EQ(sizes.size(), 2u) << saved_tabs().dump();
  EXPECT_NEAR(sizes[0] / (sizes[0] + sizes[1]), 0.08, 1e-3);

  send("drag divider-0-[]-1 " + std::to_string(0.22f * width) + " 0");
  r = root_layout()["ratios"];
  EXPECT_NEAR(r[0].get<float>(), 0.3, 0.002);
  EXPECT_EQ(renames.take(), 1);
  send("drag divider-0-[]-1 " + std::to_string(width / 5) + " 0");
  r = root_layout()["ratios"];
  EXPECT_NEAR(r[0].get<float>(), 0.5, 0.002);
  EXPECT_NEAR(r[1].get<float>(), 0.5, 0.002);
  EXPECT_EQ(renames.take(), 1);
  sizes = saved_sizes();
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_NEAR(sizes[0] / (sizes[0] + sizes[1]), 0.5, 0.002);
  send("quit");
}

TEST_F(PanesShare, RowsDroppedOnPanesOpenWhereTheZoneSays) {
  open_desk();
  send("action workspace::SplitViewRight");
  auto right = element("pane-2");
  ASSERT_TRUE(right);
  auto b = (*right)["bounds"];
  float x = b[0], y = b[1], w = b[2], h = b[3];
  Renames renames(home / "desktop", "tabs.json");
  renames.take();

  send("drag-row window local bars 0");
  send("drag-move " + std::to_string(x + w / 2) + " " + std::to_string(y + h / 2));
  auto s = state();
  ASSERT_TRUE(s["drop_hint"].is_object()) << s.dump();
  EXPECT_EQ(s["drop_hint"]["view"], 2);
  EXPECT_EQ(s["drop_hint"]["zone"], 0);
  auto zone = element("drop-zone");
  ASSERT_TRUE(zone);
  EXPECT_NEAR((*zone)["bounds"][0].get<float>(), x, 0.5);
  EXPECT_NEAR((*zone)["bounds"][2].get<float>(), w / 2, 0.5);
  bool label = false;
  for (auto& e : elements())
    if (e.contains("text") && e["text"] == "Open here" && e["path"].get<std::string>().find("drop-zone") != std::string::npos)
      label = true;
  EXPECT_TRUE(label);

  send("drag-move " + std::to_string(x + w / 2) + " " + std::to_string(y + 4));
  EXPECT_EQ(state()["drop_hint"]["zone"], 2);
  send("drag-drop " + std::to_string(x + w / 2) + " " + std::to_string(y + 4));
  s = state();
  EXPECT_TRUE(s["drop_hint"].is_null());
  auto layout = s["tabs"][0]["layout"];
  ASSERT_EQ(layout["children"].size(), 2u) << layout.dump();
  auto column = layout["children"][1];
  ASSERT_TRUE(column.contains("children")) << layout.dump();
  EXPECT_TRUE(column["vertical"].get<bool>());
  EXPECT_EQ(column["children"][1]["leaf"], 2);
  std::uint32_t added = column["children"][0]["leaf"];
  EXPECT_EQ(s["tabs"][0]["focused"], added);
  EXPECT_EQ(s["tabs"][0]["views"].size(), 3u);
  EXPECT_GE(renames.take(), 1);
  EXPECT_FALSE(element("drop-zone"));

  // Dropped without a hint: to the right of the pane under the pointer.
  auto left = element("pane-1");
  ASSERT_TRUE(left);
  auto lb = (*left)["bounds"];
  send("drag-row agent local bars 0 %0");
  send("drag-drop " + std::to_string(lb[0].get<float>() + 10) + " " + std::to_string(lb[1].get<float>() + 200));
  layout = state()["tabs"][0]["layout"];
  ASSERT_EQ(layout["children"].size(), 3u) << layout.dump();
  EXPECT_EQ(layout["children"][0]["leaf"], 1);
  EXPECT_EQ(state()["tabs"][0]["views"].size(), 4u);
  send("quit");
}

TEST_F(PanesShare, ATabTornOffOpensInAWindowOfItsOwn) {
  ASSERT_TRUE(tmux_cmd({"new-session", "-d", "-s", "desk2"}).ok());
  ASSERT_TRUE(tmux_cmd({"new-session", "-d", "-s", "desk3"}).ok());
  open_desk();
  send("call focus_session local desk2");
  send("call focus_session local desk3");
  ASSERT_EQ(state()["tabs"].size(), 3u) << state().dump();
  std::size_t closed = state()["closed_tabs"];
  auto wins = send("windows")[0]["windows"];
  ASSERT_EQ(wins.size(), 1u);
  auto b = wins[0]["bounds"];
  float bx = b[0], by = b[1], bw = b[2], bh = b[3];
  ASSERT_EQ(bw, 1280);
  ASSERT_EQ(bh, 800);
  float dw = wins[0]["display"][0], dh = wins[0]["display"][1];

  // Tab 2 pressed and dragged past the window's right edge.
  send("settle");
  auto tab = element("tab-1");
  ASSERT_TRUE(tab) << elements().dump();
  send("press tab-1");
  send("pointer-move " + std::to_string((*tab)["bounds"][0].get<float>() + 60) + " 200");
  float sx = bx + bw + 50, sy = by + 300;
  send("release-outside " + std::to_string(sx) + " " + std::to_string(sy));
  send("settle");
  wins = send("windows")[0]["windows"];
  ASSERT_EQ(wins.size(), 2u) << wins.dump();
  EXPECT_EQ(wins[0]["tabs"].size(), 2u);
  ASSERT_EQ(wins[1]["tabs"].size(), 1u);
  EXPECT_EQ(wins[1]["tabs"][0][0], "desk2");
  auto nb = wins[1]["bounds"];
  EXPECT_EQ(nb[2], 1280);
  EXPECT_EQ(nb[3], 800);
  EXPECT_EQ(nb[0].get<float>(), std::min(std::max(sx - 140, 0.0f), dw - 1280));
  EXPECT_EQ(nb[1].get<float>(), std::min(std::max(sy - 14, 0.0f), dh - 800));
  EXPECT_EQ(state()["closed_tabs"], closed);
  send("action workspace::ReopenTab");
  auto s = state();
  EXPECT_EQ(s["tabs"].size(), 2u);
  for (auto& t : s["tabs"]) EXPECT_NE(t["views"][0]["session"], "desk2");

  // Released over the other window (and outside this one): the tab moves there.
  float ox = nb[0], oy = nb[1];
  float mx = std::max(bx + bw, ox) + 20, my = std::max(by + bh, oy) + 20;
  ASSERT_LT(mx, ox + 1280);
  ASSERT_LT(my, oy + 800);
  send("settle");
  send("press tab-0");
  send("pointer-move " + std::to_string((*tab)["bounds"][0].get<float>() + 200) + " 200");
  send("release-outside " + std::to_string(mx) + " " + std::to_string(my));
  send("settle");
  wins = send("windows")[0]["windows"];
  ASSERT_EQ(wins.size(), 2u) << wins.dump();
  EXPECT_EQ(wins[0]["tabs"].size(), 1u);
  ASSERT_EQ(wins[1]["tabs"].size(), 2u) << wins.dump();
  EXPECT_EQ(wins[1]["tabs"][1][0], "bars");
  EXPECT_EQ(state()["closed_tabs"], closed);
  send("quit");
}

TEST_F(PanesShare, PaneSizesAreSavedAndPutBack) {
  // Without a status line from the start, the window keeps one size
  // while the UI mode is applied to it.
  ASSERT_TRUE(tmux_cmd({"set-option", "-g", "status", "off"}).ok());
  ASSERT_TRUE(tmux_cmd({"split-window", "-h", "-t", "=bars:"}).ok());
  std::string id = tmux_cmd({"display-message", "-p", "-t", "=bars:", "#{window_id}"}).out;
  id = id.substr(0, id.find('\n'));
  std::string key = "bars/" + id;
  auto saved = [&]() -> json {
    std::ifstream in(home / "desktop" / "layouts.json");
    auto j = json::parse(in, nullptr, false);
    return j.is_object() && j.contains(key) ? j[key] : json();
  };
  open_desk();
  // The poll runs every 3 s of the window's clock; the view's client needs
  // its first frames to reach the view's size.
  ASSERT_TRUE(desk_until([&] { return saved().is_object(); }, {"advance 3000", "wait 200"})) << key;
  json first = saved();
  EXPECT_EQ(first["panes"], 2);
  std::string layout = first["layout"];
  auto l = send("layouts");
  ASSERT_FALSE(l.empty());
  EXPECT_TRUE(l[0]["layouts"]["saved"].contains(key)) << l[0].dump();
  send("quit");
  desk.reset();

  ASSERT_TRUE(tmux_cmd({"resize-pane", "-t", "=bars:.0", "-x", "20"}).ok());
  auto current = [&] {
    std::string out = tmux_cmd({"display-message", "-p", "-t", "=bars:", "#{window_layout}"}).out;
    return out.substr(0, out.find('\n'));
  };
  open_desk();
  std::string log;
  const bool back = desk_until([&] {
    std::ifstream in(home / "desktop" / "desktop.log");
    log.assign(std::istreambuf_iterator<char>(in), {});
    return log.find("pane sizes put back on " + key) != std::string::npos && current() == layout;
  }, {"advance 3000", "wait 200"});
  EXPECT_TRUE(back) << current() << " / " << layout << "\n" << send("layouts")[0].dump() << "\n" << send("term")[0].dump().substr(0, 300) << "\n" << log;
  send("quit");
}

// tmux 3.3a's server dies on a layout that does not start with a hex number,
// and on one in its own form tens of millions of lines tall (six digits take
// it 100 MB): a saved one of either is dropped, never sent.
TEST_F(PanesShare, ASavedLayoutNotInTmuxsFormNeverReachesTmux) {
  ASSERT_TRUE(tmux_cmd({"set-option", "-g", "status", "off"}).ok());
  ASSERT_TRUE(tmux_cmd({"split-window", "-h", "-t", "=bars:"}).ok());
  auto line = [&](const std::string& format) {
    std::string out = tmux_cmd({"display-message", "-p", "-t", "=bars:", format}).out;
    return out.substr(0, out.find('\n'));
  };
  std::string key = "bars/" + line("#{window_id}");
  std::string pid = line("#{pid}");
  ASSERT_FALSE(pid.empty());
  fs::create_directories(home / "desktop");
  for (std::string layout : {"x", "a002,80x99999999,0,0{40x99999999,0,0,1,39x99999999,41,0,2}",
                             "878e,999999999x999999999,0,0{499999999x999999999,0,0,1,499999999x999999999,500000000,0,2}",
                             "b958,80x999999,0,0{40x999999,0,0,1,39x999999,41,0,2}"}) {
    json saved = json::object();
    saved[key] = {{"layout", layout}, {"width", 80}, {"height", 24}, {"panes", 2}};
    std::ofstream(home / "desktop" / "layouts.json") << saved.dump();
    fs::remove(home / "desktop" / "desktop.log");
    open_desk();
    std::string log;
    const bool refused = desk_until([&] {
      std::ifstream in(home / "desktop" / "desktop.log");
      log.assign(std::istreambuf_iterator<char>(in), {});
      return log.find("pane sizes of " + key + " not put back: the saved layout is not one tmux takes") !=
             std::string::npos;
    }, {"advance 3000", "wait 200"});
    EXPECT_TRUE(refused) << layout << "\n" << log;
    EXPECT_EQ(log.find("pane sizes put back on " + key), std::string::npos) << layout << "\n" << log;
    EXPECT_EQ(line("#{pid}"), pid) << "the server is the one that was, after " << layout;
    EXPECT_FALSE(send("layouts")[0]["layouts"]["saved"].contains(key)) << layout;
    send("quit");
    desk.reset();
  }
}

// The colour of a shot's pixel as "#rrggbb".
std::string pixel(const ui::Image& img, float x, float y) {
  const std::uint8_t* p = img.at(int(x), int(y));
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", p[0], p[1], p[2]);
  return buf;
}
int channel(const std::string& hex, int i) { return std::stoi(hex.substr(1 + 2 * i, 2), nullptr, 16); }
bool near(const std::string& a, const std::string& b) {
  for (int i = 0; i < 3; i++)
    if (std::abs(channel(a, i) - channel(b, i)) > 2) return false;
  return true;
}

TEST_F(PanesShare, AChatPaneIsDrawnInTheTerminalsColoursAndSize) {
  // A pane whose program is named claude, as the agent tells agents apart.
  fs::create_directories(dir / "bin");
  fs::create_symlink(KELM_FAKEAGENT_BIN, dir / "bin" / "claude");
  ASSERT_TRUE(tmux_cmd({"split-window", "-h", "-t", "=bars:", (dir / "bin" / "claude").string(), "--box", "claude"}).ok());

  auto desk_app = [&](std::vector<std::string> args) {
    args.insert(args.begin(), DESK_APP);
    auto r = run(std::move(args));
    return json::parse(r.out, nullptr, false);
  };
  json theme = desk_app({"theme", "varlith"});
  ASSERT_TRUE(theme.is_object());
  std::string bg = theme["background"], fg = theme["foreground"];
  auto tint = [&](float t) {
    char buf[8];
    int c[3];
    for (int i = 0; i < 3; i++)
      c[i] = int(std::lround(channel(bg, i) + (channel(fg, i) - channel(bg, i)) * t));
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c[0], c[1], c[2]);
    return std::string(buf);
  };

  // The text's height, in one run of the desk at a font size.
  auto one_run = [&](float font_size) -> float {
    {
      std::ifstream in(home / "desktop" / "settings.json");
      json s = json::parse(in, nullptr, false);
      if (!s.is_object()) s = json::object();
      s["fontSize"] = font_size;
      std::ofstream(home / "desktop" / "settings.json") << s.dump();
    }
    open_desk();
    const bool agents =
        desk_until([&] { return !state()["tabs"][0]["views"][0]["agents"].empty(); }, {"advance 3000", "wait 200"});
    EXPECT_TRUE(agents) << state().dump();
    if (!agents) return 0;
    send("action workspace::ToggleChat");
    auto s = state();
    EXPECT_FALSE(s["tabs"][0]["views"][0]["chat"].is_null()) << s.dump();
    send("settle");
    // The chat view itself fills the slot, no stand-in.
    auto slot = element("chat-1");
    EXPECT_TRUE(slot);
    EXPECT_FALSE(element("chat-1-box"));
    if (!slot) return 0;
    // The card comes once the chat view has learned the pane has no
    // transcript, which its connector finds out on its own.
    float height = 0;
    desk_test::eventually(
        [&] {
          send("settle");
          for (auto& e : elements())
            if (e.contains("text") && e["path"].get<std::string>().ends_with("chat-card-title")) height = e["bounds"][3];
          return height > 0;
        },
        30s, 50ms);
    EXPECT_GT(height, 0) << elements().dump();
    if (font_size == 13) {
      fs::path shot = dir / "chat.png";
      send("shot " + shot.string());
      auto img = ui::read_png(shot.string());
      EXPECT_TRUE(img) << (img ? "" : img.error().message());
      if (img) {
        // The pane has no transcript: the card fills the slot in the
        // terminal's muted background, the 0.05 tint.
        auto sb = (*slot)["bounds"];
        ui::Point at{sb[0].get<float>() + 10, sb[1].get<float>() + sb[3].get<float>() - 10};
        EXPECT_TRUE(element("chat-card"));
        EXPECT_TRUE(near(pixel(*img, at.x, at.y), tint(0.05f))) << pixel(*img, at.x, at.y) << " " << tint(0.05f);
        // The tab strip outside keeps the interface's colours (the strip is
        // drawn in the sidebar's), and the terminal's do not reach it.
        json pal = desk_app({"palette"});
        EXPECT_TRUE(near(pixel(*img, 1270, 2), pal["sidebar"])) << pixel(*img, 1270, 2) << " " << pal.dump();
        EXPECT_FALSE(near(pixel(*img, 1270, 2), bg));
      }
    }
    send("action workspace::ToggleChat");
    EXPECT_TRUE(state()["tabs"][0]["views"][0]["chat"].is_null());
    EXPECT_FALSE(element("chat-1"));
    send("quit");
    desk.reset();
    return height;
  };
  float at13 = one_run(13), at20 = one_run(20);
  ASSERT_GT(at13, 0);
  EXPECT_NEAR(at20 / at13, 20 / 13.0f, 0.1 * 20 / 13.0f) << at13 << " " << at20;
}

}  // namespace

namespace {

// A window row dropped on a pane's edge opens its session at that window,
// not at the one the session shows.
TEST_F(PanesShare, AWindowRowDroppedOnAPaneOpensThatWindow) {
  ASSERT_TRUE(tmux_cmd({"new-window", "-d", "-t", "=bars:", "-n", "second"}).ok());
  open_desk();
  auto pane = element("pane-1");
  ASSERT_TRUE(pane);
  auto b = (*pane)["bounds"];
  float x = b[0], y = b[1], w = b[2], h = b[3];
  std::string at = std::to_string(x + w - 4) + " " + std::to_string(y + h / 2);
  send("drag-row window local bars 1");
  send("drag-move " + at);
  send("drag-drop " + at);
  nlohmann::json views;
  auto shows_second = [&] {
    views = state()["tabs"][0]["views"];
    for (auto& v : views)
      if (v["id"] != 1)
        for (auto& win : v["windows"])
          if (win["active"].get<bool>()) return win["index"] == 1;
    return false;
  };
  // The new view's session connects in real time: a busy machine takes
  // longer than the manual clock's steps.
  bool shown = false;
  for (int i = 0; i < 600 && !(shown = shows_second()); i++) {
    send("advance 1000");
    send("wait 100");
  }
  EXPECT_TRUE(shown) << views.dump();
  send("quit");
}

}  // namespace

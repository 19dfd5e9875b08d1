#pragma once
// For tests: varlith-terminal on an Xvfb of its own, drawing with lavapipe,
// in a share's environment; its window's place and screenshots of it.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/testkit/eventually.hpp"
#include "desktop/ui/platform/xvfb_fixture.hpp"
#include "kelm/base/subprocess.hpp"

namespace desk_test {

class XvfbApp {
 public:
  explicit XvfbApp(const std::string& screen = "1920x1080x24") : xvfb(screen) {}
  ui::testing::Xvfb xvfb;
  std::map<std::string, std::optional<std::string>> env;
  std::optional<kelm::Process> app;
  std::string id;  // the window, as xdotool names it
  int wx = 0, wy = 0, ww = 0, wh = 0;
  std::optional<ui::testing::Xwd> shot;

  // The app started in `dir` and its window found; false when either failed.
  bool start(const std::string& program, std::map<std::string, std::optional<std::string>> share_env,
             const std::string& dir) {
    if (xvfb.display().empty()) return false;
    const char* icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
    env = std::move(share_env);
    env["DISPLAY"] = xvfb.display();
    env["WAYLAND_DISPLAY"] = std::nullopt;
    env["VK_ICD_FILENAMES"] = icd;
    env["VK_DRIVER_FILES"] = icd;
    kelm::RunOptions o;
    o.argv = {program};
    o.env = env;
    o.dir = dir;
    o.death_signal = SIGKILL;
    auto p = kelm::start(o);
    if (!p) return false;
    app = std::move(*p);
    if (!eventually([&] {
          id = tool({"xdotool", "search", "--class", "io.varlith.terminal"});
          id = id.substr(0, id.find('\n'));
          return !id.empty();
        }, std::chrono::seconds(60)))
      return false;
    std::string info = tool({"xwininfo", "-id", id});
    auto num = [&](const std::string& key) { return std::stoi(info.substr(info.find(key) + key.size())); };
    wx = num("Absolute upper-left X:"), wy = num("Absolute upper-left Y:"), ww = num("Width:"), wh = num("Height:");
    return true;
  }
  ~XvfbApp() {
    if (app) app->kill(SIGKILL);
  }

  // A tool's standard output on this display; empty when it failed.
  std::string tool(std::vector<std::string> argv, std::size_t max = 4 << 20) const {
    kelm::RunOptions o;
    o.argv = std::move(argv);
    o.env = env;
    o.timeout = std::chrono::seconds(60);
    o.max_output = max;
    auto r = kelm::run(o);
    return r && r->ok() ? r->out : std::string();
  }
  // A click of `button` at the screen point. xdotool's `mousemove --sync`
  // to where the pointer already is over a window waits about 15 s for a
  // move that never comes, so a repeated click does not move first.
  void click_at(const std::string& x, const std::string& y, const std::string& button) const {
    std::string at = tool({"xdotool", "getmouselocation", "--shell"});
    if (at.find("X=" + x + "\n") != std::string::npos && at.find("Y=" + y + "\n") != std::string::npos)
      tool({"xdotool", "click", button});
    else
      tool({"xdotool", "mousemove", "--sync", x, y, "click", button});
  }
  bool grab() {
    shot = ui::testing::Xwd::parse(tool({"xwd", "-root", "-silent"}, 64 << 20));
    return shot.has_value();
  }
  // The window's pixel as 0xRRGGBB, in the last screenshot.
  std::uint32_t px(int x, int y) const {
    auto c = shot->at(wx + x, wy + y);
    return std::uint32_t(c[0] << 16 | c[1] << 8 | c[2]);
  }
};

}  // namespace desk_test

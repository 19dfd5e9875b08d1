// varlith-terminal as a user starts it: without an X server, with its log
// file's rules, and in a window on an Xvfb of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <ctime>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "desktop/app/testkit/eventually.hpp"
#include "desktop/core/files.hpp"
#include "desktop/ui/platform/xvfb_fixture.hpp"
#include "desktop/ui/render/image.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

// Both homes point at the test's temporary directory, so settings, logs and placement never touch
// the user's own. The map takes optional values because DISPLAY may be absent altogether, and
// WAYLAND_DISPLAY always is, so a desktop the tests happen to run in does not get used.
Env program_env(const std::string& home, std::optional<std::string> display) {
  // Mesa's software Vulkan driver, so drawing needs no graphics card. It is given under both
  // variable names because older Vulkan loaders read only VK_ICD_FILENAMES.
  const char* icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  return {{"VARLITH_HOME", home}, {"HOME", home},          {"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt},
          {"VK_ICD_FILENAMES", icd}, {"VK_DRIVER_FILES", icd}, {"PATH", "/usr/bin:/bin"}};
}

// A program that cannot be run at all marks the test as failed and yields a default result, so the
// caller's own expectations still run. The error's message is only evaluated when the expectation
// fails.
kelm::RunResult run_program(const std::vector<std::string>& args, const Env& env) {
  std::vector<std::string> argv = {VARLITH_TERMINAL};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = kelm::run({.argv = argv, .env = env, .timeout = std::chrono::seconds(120)});
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : kelm::RunResult{};
}

// An unreadable file reads as empty text, so a missing log shows up as a failed search for the
// expected line.
std::string read(const fs::path& p) { return varlith::core::read_file(p).value_or(""); }
// Only the permission bits count. A missing file gives 0, which cannot equal the 0600 or 0700 the
// tests expect.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(Program, WithoutAnXServerLogsTheFailureAndExitsOne) {
  kelm::testkit::TempHome home{"varlith-nox"};
  Env env = program_env(home.path, std::nullopt);
  env["TZ"] = "Pacific/Kiritimati";
  // The clock is read on both sides of the run because the log line may be stamped at any second
  // between them.
  std::time_t before = std::time(nullptr);
  auto r = run_program({"--other", "args"}, env);
  std::time_t after = std::time(nullptr);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  fs::path log = fs::path(home.path) / "desktop" / "desktop.log";
  std::string text = read(log);
  EXPECT_NE(text.find(" [INFO] varlith terminal 0.2.0 starting\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" [ERROR] could not open a window: "), std::string::npos) << text;
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(mode_of(log.parent_path()), 0700u);
  // The time of day is UTC whatever the zone (Kiritimati is 14 hours ahead).
  bool utc = false;
  // Tries each second of the run as the stamp of the log's first line. A run from 10:00:59 to
  // 10:01:01 accepts three stamps; a local time would be 14 hours off and match none of them.
  for (std::time_t t = before; t <= after; t++) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    if (text.starts_with(fmt::format("{:02}:{:02}:{:02} [INFO]", tm.tm_hour, tm.tm_min, tm.tm_sec))) utc = true;
  }
  EXPECT_TRUE(utc) << text;
}

TEST(Program, OldLogIsKeptUpToOneMebibyte) {
  kelm::testkit::TempHome home{"varlith-log"};
  fs::path dir = fs::path(home.path) / "desktop";
  fs::create_directories(dir);
  // The limit itself and one byte more: a log of 1048576 bytes is kept and appended to, one of
  // 1048577 is gone after the start. In both cases the new start line must be present.
  for (size_t size : {size_t(1) << 20, (size_t(1) << 20) + 1}) {
    // Truncation replaces what the previous round's program wrote, so the size is exact. The
    // temporary stream closes at the end of the statement, before the program looks at the file.
    std::ofstream(dir / "desktop.log", std::ios::trunc) << std::string(size, 'x');
    run_program({}, program_env(home.path, std::nullopt));
    std::string text = read(dir / "desktop.log");
    bool kept = text.starts_with(std::string(1000, 'x'));
    EXPECT_EQ(kept, size == size_t(1) << 20) << size;
    EXPECT_NE(text.find("varlith terminal 0.2.0 starting"), std::string::npos);
  }
}

TEST(Program, LoginItemCommandRunsAloneAndMakesNothing) {
  kelm::testkit::TempHome home{"varlith-login"};
  auto r = run_program({"--login-item"}, program_env(home.path, std::nullopt));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "usage: varlith-terminal --login-item status|on|off\n");
  // There is no display here either, so the exit code 0 shows that the command is answered without
  // opening a window. The directory is checked after both runs, the refused one and the answered
  // one.
  r = run_program({"--login-item", "status"}, program_env(home.path, std::nullopt));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(fs::exists(fs::path(home.path) / "desktop"));
}

struct Window {
  int x = 0, y = 0, w = 0, h = 0;
};

// GoogleTest makes a new fixture for each test, so each has its own X server and its own home.
// Within one test, several starts share both.
class UnderXvfb : public ::testing::Test {
 protected:
  ui::testing::Xvfb xvfb{"1920x1080x24"};
  kelm::testkit::TempHome home{"varlith-x"};

  // Runs an X tool against the fixture's display. A tool that cannot start, times out or exits
  // with an error gives an empty string, which callers treat as "nothing yet" or let fail their
  // comparison.
  std::string tool(std::vector<std::string> argv, size_t max_output = 4 << 20) {
    auto r = kelm::run({.argv = std::move(argv), .env = program_env(home.path, xvfb.display()),
                        .timeout = std::chrono::seconds(60), .max_output = max_output});
    return r && r->ok() ? r->out : std::string();
  }
  // Starts the program and waits for its window to be drawn.
  std::optional<kelm::Process> start(std::string& id) {
    auto p = kelm::start({.argv = {VARLITH_TERMINAL}, .env = program_env(home.path, xvfb.display()),
                          .death_signal = SIGKILL});
    if (!p) return std::nullopt;
    desk_test::eventually([&] {
      id = tool({"xdotool", "search", "--class", "io.varlith.terminal"});
      // xdotool prints one id per line; the first is taken. Without a newline, find gives npos and
      // the whole text is kept.
      id = id.substr(0, id.find('\n'));
      return !id.empty();
    }, std::chrono::seconds(60), std::chrono::milliseconds(100));
    return std::move(*p);
  }
  fs::path log_path() const { return fs::path(home.path) / "desktop" / "desktop.log"; }
  Window geometry(const std::string& id) {
    std::string info = tool({"xwininfo", "-id", id});
    // Reads the number after a label of xwininfo's output; stoi skips the blanks before it and
    // stops at the line's end. A label that is not found gives -1, which matches no expected
    // geometry.
    auto num = [&](const std::string& key) {
      auto at = info.find(key);
      return at == std::string::npos ? -1 : std::stoi(info.substr(at + key.size()));
    };
    return {num("Absolute upper-left X:"), num("Absolute upper-left Y:"), num("Width:"), num("Height:")};
  }
  // The colours of the window's pixels, most frequent first, once its first
  // frame is there (the software renderer under the sanitizers takes seconds).
  std::vector<std::pair<uint32_t, size_t>> colours(const Window& w, const std::string& png) {
    std::vector<std::pair<uint32_t, size_t>> seen;
    desk_test::eventually([&] {
      seen = colours_now(w, png);
      // A single colour of 0 is a window still black, so polling goes on. Two colours, or one that
      // is not black, count as a drawn frame. After the time limit the last sample is returned as
      // it is.
      return seen.size() > 1 || (seen.size() == 1 && seen[0].first != 0);
    }, std::chrono::seconds(120), std::chrono::milliseconds(500));
    return seen;
  }
  std::vector<std::pair<uint32_t, size_t>> colours_now(const Window& w, const std::string& png) {
    // The root window is captured, so the window's pixels are found by adding its position. The
    // larger output limit is needed because a 1920 by 1080 screen at 4 bytes a pixel is about 8.3
    // million bytes, above the default of 4 MiB.
    auto shot = ui::testing::Xwd::parse(tool({"xwd", "-root", "-silent"}, 64 << 20));
    EXPECT_TRUE(shot);
    if (!shot) return {};
    std::map<uint32_t, size_t> count;
    ui::Image img;
    img.w = w.w, img.h = w.h;
    img.rgba.resize(size_t(w.w) * size_t(w.h) * 4);
    for (int y = 0; y < w.h; y++)
      for (int x = 0; x < w.w; x++) {
        auto c = shot->at(w.x + x, w.y + y);
        // Red, green and blue are packed as 0xRRGGBB, the form the tests compare with: 30, 30, 30
        // becomes 0x1e1e1e.
        count[uint32_t(c[0] << 16 | c[1] << 8 | c[2])]++;
        // Rows follow each other without padding, 4 bytes a pixel. In a 1280 wide window the pixel
        // at x 1, y 1 starts at byte (1280 + 1) * 4 = 5124.
        uint8_t* px = &img.rgba[(size_t(y) * size_t(w.w) + size_t(x)) * 4];
        px[0] = uint8_t(c[0]), px[1] = uint8_t(c[1]), px[2] = uint8_t(c[2]), px[3] = 255;
      }
    if (!png.empty()) (void)ui::write_png(png, img);
    std::vector<std::pair<uint32_t, size_t>> out(count.begin(), count.end());
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.second > b.second; });
    return out;
  }
  void quit(kelm::Process& p, const std::string& id) {
    // xdotool sends the keys to whichever window has the focus, so the focus has to be there
    // first; --sync waits for it.
    tool({"xdotool", "windowfocus", "--sync", id});
    tool({"xdotool", "key", "ctrl+shift+q"});
    int status = -1;
    desk_test::eventually([&] {
      // With WNOHANG, waitpid gives 0 while the program runs and its pid once it has ended, which
      // also reaps it. A status of -1 therefore stands for "still running" after the loop.
      if (::waitpid(p.pid(), &status, WNOHANG) == p.pid()) return true;
      status = -1;
      return false;
    }, std::chrono::seconds(30), std::chrono::milliseconds(100));
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // Only a process that has not been reaped may be signalled; after reaping, its pid could
    // belong to another one.
    if (status == -1) p.kill(SIGKILL);
  }
  // Has to be called before start(), as the program loads its settings while starting. Each call
  // replaces the whole file.
  void settings(const std::string& json) {
    fs::create_directories(fs::path(home.path) / "desktop");
    std::ofstream(fs::path(home.path) / "desktop" / "settings.json") << json;
  }
};

TEST_F(UnderXvfb, FirstWindowOpensCentredInTheTheme) {
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  std::string id;
  auto p = start(id);
  ASSERT_TRUE(p && !id.empty()) << read(log_path());
  EXPECT_NE(tool({"xprop", "-id", id, "WM_CLASS"}).find("\"io.varlith.terminal\", \"io.varlith.terminal\""),
            std::string::npos);
  EXPECT_NE(tool({"xprop", "-id", id, "WM_NAME"}).find("\"Varlith\""), std::string::npos);
  EXPECT_NE(tool({"xprop", "-id", id, "WM_NORMAL_HINTS"}).find("minimum size: 640 by 400"), std::string::npos);
  Window w = geometry(id);
  // Centred on the 1920 by 1080 screen: (1920 - 1280) / 2 = 320 and (1080 - 800) / 2 = 140.
  EXPECT_EQ((std::array{w.x, w.y, w.w, w.h}), (std::array{320, 140, 1280, 800}));
  // The first frame stays beside the test program, to be looked at.
  auto c = colours(w, "varlith-first-window.png");
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c[0].first, 0x1e1e1eu);
  EXPECT_EQ(c[1].first, 0x262626u);
  std::string log = read(log_path());
  EXPECT_NE(log.find("[INFO] menus: account signed out; here: -; others: []"), std::string::npos) << log;
  // This line may be logged after the first frame, so the log is read again until it appears; only
  // then is its full text checked.
  EXPECT_TRUE(kelm::testkit::eventually([&] { return read(log_path()).find("[INFO] project files: ") != std::string::npos; }));
  EXPECT_NE(read(log_path()).find("[INFO] project files: kelm was not found on this machine"), std::string::npos)
      << read(log_path());
  quit(*p, id);
}

TEST_F(UnderXvfb, SavedPlacementAndLightThemes) {
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  // A null window means no saved file, and a colour of 0 is not checked. The first case keeps its
  // place but grows from 100 by 100 to the 640 by 400 minimum. In the third, the width 1e39 is
  // beyond the largest float, about 3.4e38, and the window opens centred at the default size,
  // without the saved 0, 0. It also shows the dracula background winning over the light
  // appearance.
  struct Case {
    const char* settings;
    const char* window;
    Window want;
    uint32_t first, second;
  } cases[] = {
      // The sidebar's 440 pixels fill most of a 640 window: only the place is checked there.
      {"{}", R"({"display":null,"maximized":false,"x":50,"y":60,"w":100,"h":100})", {50, 60, 640, 400}, 0, 0},
      {R"({"appearance":"light"})", nullptr, {320, 140, 1280, 800}, 0xffffff, 0xf6f6f6},
      {R"({"appearance":"light","theme":"dracula"})", R"({"display":null,"maximized":false,"x":0,"y":0,"w":1e39,"h":10})",
       {320, 140, 1280, 800}, 0x282a36, 0},
  };
  for (auto& c : cases) {
    settings(c.settings);
    fs::path placement = fs::path(home.path) / "desktop" / "window.json";
    // The cases share one home, so a placement left by the case before would otherwise decide this
    // one's window.
    fs::remove(placement);
    if (c.window) std::ofstream(placement) << c.window;
    std::string id;
    auto p = start(id);
    ASSERT_TRUE(p && !id.empty()) << read(log_path());
    Window w = geometry(id);
    EXPECT_EQ((std::array{w.x, w.y, w.w, w.h}), (std::array{c.want.x, c.want.y, c.want.w, c.want.h})) << c.settings;
    auto colours_seen = colours(w, "");
    ASSERT_GE(colours_seen.size(), 2u);
    if (c.first) {
      EXPECT_EQ(colours_seen[0].first, c.first) << c.settings;
    }
    if (c.second) {
      EXPECT_EQ(colours_seen[1].first, c.second) << c.settings;
    }
    // Each program has to be gone before the next starts, or the search by class could find the
    // old window.
    quit(*p, id);
  }
}

}  // namespace

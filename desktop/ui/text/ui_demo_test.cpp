// The demo's basics scene checked pixel by pixel: offscreen on lavapipe with
// no X server, and in a real window on an Xvfb of the test's own, where the
// keys come from xdotool and the screenshot from xwd.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "desktop/app/testkit/home.hpp"
#include "desktop/ui/render/image.hpp"
#include "desktop/ui/platform/xvfb_fixture.hpp"
#include "kelm/base/subprocess.hpp"

namespace ui {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;
using testing::Clock;
using testing::Lines;

// lavapipe whatever GPU the machine has, and no window system unless given.
Env software_env(std::optional<std::string> display) {
  // Both variables name the same driver file because Vulkan loaders differ in which they read:
  // VK_DRIVER_FILES is the newer name for VK_ICD_FILENAMES. The path is fixed, so the lavapipe
  // driver must be installed there.
  const char* icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  return {{"VK_ICD_FILENAMES", icd}, {"VK_DRIVER_FILES", icd}, {"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt}};
}

// One expected color at one position; what names the spot in the failure message.
struct Pixel {
  int x, y;
  uint32_t rgb;
  const char* what;
};

// The pixels the basics scene must show, within 3 per channel.
const Pixel basics_pixels[] = {
    {140, 100, 0xe03c31, "quad A"},
    {56, 56, 0xe03c31, "quad A inside its rounded corner"},
    {41, 41, 0x202020, "quad A's corner cut away"},
    {64, 384, 0x202020, "the icon's hole"},
    {282, 42, 0xffffff, "quad B's border corner"},
    {281, 100, 0xffffff, "quad B's left border"},
    {380, 100, 0x2a6fdb, "quad B"},
    {620, 100, 0x3cb371, "quad C"},
    {48, 368, 0xffcc00, "the icon"},
};

using PixelAt = std::function<std::array<int, 3>(int, int)>;

// Takes a pixel reader rather than an image, so the PNG and the X screenshot go through the same
// checks. Coordinates count from the scene's top left corner.
void check_basics(const PixelAt& at) {
  for (const Pixel& p : basics_pixels) {
    auto c = at(p.x, p.y);
    // Shifts bind tighter than the mask, so 0xe03c31 splits into 224, 60 and 49.
    int want[3] = {int(p.rgb >> 16 & 0xff), int(p.rgb >> 8 & 0xff), int(p.rgb & 0xff)};
    for (int k = 0; k < 3; k++) EXPECT_NEAR(c[k], want[k], 3) << p.what << " at " << p.x << "," << p.y;
  }
  // This point lies six pixels under quad C. The background's green is 32, so a value from 5 to 29
  // shows a shadow that darkens without turning black.
  auto shadow = at(620, 166);
  EXPECT_LT(shadow[1], 0x20 - 2) << "a darker shadow under quad C";
  EXPECT_GT(shadow[1], 0x04) << "a soft shadow, not black";
  // Counts bright pixels instead of comparing glyph shapes, so small differences in rasterizing
  // don't matter. The box holds 9200 pixels, of which more than 300 must be near white.
  int white = 0;
  for (int y = 240; y < 280; y++)
    for (int x = 40; x < 270; x++) {
      auto c = at(x, y);
      white += c[0] > 200 && c[1] > 200 && c[2] > 200;
    }
  EXPECT_GT(white, 300) << "near-white text in 40-270 x 240-280";
  bool on = false, off = false;
  // Row 201 lies within the 2 pixel top border, which covers rows 200 and 201. Starting at 290 and
  // ending at 470 keeps 10 pixels away from the corners of the quad, which spans 280 to 480.
  for (int x = 290; x <= 470; x++) {
    auto c = at(x, 201);
    on |= c[0] > 250 && c[1] > 250 && c[2] > 250;
    off |= std::abs(c[0] - 0x20) <= 3 && std::abs(c[1] - 0x20) <= 3;
  }
  EXPECT_TRUE(on && off) << "row 201 of the dashed border holds both dashes and gaps";
}

TEST(UiDemo, BasicsOffscreenOnLavapipeWithoutX) {
  desk_test::TempDir tmp("ui-demo");
  const auto& dir = tmp.path();
  std::string out = (dir / "out.png").string();
  auto r = kelm::run({.argv = {UI_DEMO_BIN, "--scene", "basics", "--size", "800x600", "--offscreen", out},
                      .env = software_env(std::nullopt),
                      .timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->ok()) << kelm::describe_failure(*r) << "\n" << r->err;
  auto img = read_png(out);
  ASSERT_TRUE(img) << img.error().message();
  // The size is asserted before any pixel is read, since check_basics uses fixed coordinates that
  // must lie inside the image.
  ASSERT_EQ(img->w, 800);
  ASSERT_EQ(img->h, 600);
  check_basics([&](int x, int y) {
    const uint8_t* p = img->at(x, y);
    return std::array<int, 3>{p[0], p[1], p[2]};
  });
}

TEST(UiDemo, ReportsFramesAndRefusesBadOptions) {
  desk_test::TempDir tmp("ui-demo-r");
  const auto& dir = tmp.path();
  auto r = kelm::run({.argv = {UI_DEMO_BIN, "--scene", "dense", "--size", "640x360", "--offscreen",
                               (dir / "d.png").string(), "--frames", "3", "--report"},
                      .env = software_env(std::nullopt),
                      .timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->ok()) << r->err;
  // Timings differ from run to run, so just the fixed text around them is matched.
  EXPECT_NE(r->out.find("{\"frames\":3,\"p50_ms\":"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("\"atlas_hit_rate\":"), std::string::npos) << r->out;
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--scene", "nope", "--offscreen", "x.png"}, "ui-demo: unknown scene nope"},
      {{"--size", "0x5", "--offscreen", "x.png"}, "ui-demo: --size takes WIDTHxHEIGHT"},
      {{"--scene", "basics"}, "ui-demo: give one of --offscreen FILE.png and --window"},
      {{"--offscreen", "x.png", "--frames", "0"}, "ui-demo: --frames takes a count"},
      {{"--bogus"}, "ui-demo: unknown option --bogus"},
  };
  // Each case is refused while main checks its options, before anything is drawn, so x.png is
  // never written. "0x5" does parse, as width 0 and height 5, and fails the lower bound.
  for (const auto& c : cases) {
    std::vector<std::string> argv = {UI_DEMO_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto b = kelm::run({.argv = argv, .env = software_env(std::nullopt)});
    ASSERT_TRUE(b);
    // 2 is the status usage returns; a failure at run time would give 1.
    EXPECT_EQ(b->exit_code, 2) << c.error;
    // rfind from position 0 can match only at the start, so this tests that stderr begins with the
    // message.
    EXPECT_EQ(b->err.rfind(c.error, 0), 0u) << b->err;
  }
}

TEST(UiDemo, BasicsInAWindowUnderXvfb) {
  testing::Xvfb xvfb;
  const std::string& display = xvfb.display();
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  // The demo and the X tools share this environment, so they all talk to the test's own display.
  Env env = software_env(display);

  auto demo = kelm::start({.argv = {UI_DEMO_BIN, "--window", "--scene", "basics", "--size", "800x600", "--app-id",
                                    "io.varlith.test"},
                           .env = env,
                           .death_signal = SIGKILL});
  ASSERT_TRUE(demo) << demo.error().message();
  Lines out(demo->output_fd());
  std::string seen;
  // The demo prints this line after its first draw has succeeded, so the screenshot must wait for
  // it.
  ASSERT_TRUE(out.until("{\"frame\":1,", Clock::now() + std::chrono::seconds(90), &seen)) << seen;

  // A failing tool is recorded without ending the test, and the caller goes on with whatever
  // output there is, or an empty string if the tool could not be run. Callers that need the output
  // assert on it.
  auto tool = [&](std::vector<std::string> argv, size_t max_output = 4 << 20) {
    auto r = kelm::run({.argv = std::move(argv), .env = env, .timeout = std::chrono::seconds(60), .max_output = max_output});
    EXPECT_TRUE(r && r->ok()) << (r ? kelm::describe_failure(*r) + " " + r->err : r.error().message());
    return r ? r->out : std::string();
  };

  // The root window's picture, from xwd's dump format.
  auto shot = testing::Xwd::parse(tool({"xwd", "-root", "-silent"}, 32 << 20));
  ASSERT_TRUE(shot);
  ASSERT_GE(shot->width(), 800u);
  // The root picture is read with the scene's own coordinates, so the window must sit at the
  // root's top left corner, the position open asks for.
  check_basics([&](int x, int y) { return shot->at(x, y); });

  std::string id = tool({"xdotool", "search", "--classname", "io.varlith.test"});
  // The search prints one window id per line and the first is kept. Without a newline, find gives
  // npos and the whole string stays.
  id = id.substr(0, id.find('\n'));
  ASSERT_FALSE(id.empty());
  // WM_CLASS holds an instance name and a class name, and both must be the app id.
  EXPECT_NE(tool({"xprop", "-id", id, "WM_CLASS"}).find("\"io.varlith.test\", \"io.varlith.test\""), std::string::npos);

  // The key press below goes to whichever window has the focus, so the focus must have arrived
  // first; --sync waits for that.
  tool({"xdotool", "windowfocus", "--sync", id});
  tool({"xdotool", "key", "shift+a"});
  seen.clear();
  // The key is reported as the unshifted "a" with shift among the modifiers, while the text is the
  // "A" it types.
  EXPECT_TRUE(out.until(R"({"type":"key","key":"a","mods":["shift"],"text":"A"})", Clock::now() + std::chrono::seconds(30),
                        &seen))
      << seen;

  // Nothing asked for a frame: none comes.
  seen.clear();
  // Running into the deadline is the good outcome here, so the result is ignored and a passing run
  // spends the full five seconds.
  out.until("\"frame\":", Clock::now() + std::chrono::seconds(5), &seen);
  EXPECT_EQ(seen.find("\"frame\":"), std::string::npos) << seen;

  // A new size rebuilds the swapchain and presents at once.
  tool({"xdotool", "windowsize", id, "640", "480"});
  seen.clear();
  EXPECT_TRUE(out.until("\"frame\":", Clock::now() + std::chrono::seconds(60), &seen)) << seen;

  // SIGTERM should reach the handler in run_window, end the loop and let main return 0. A process
  // killed by the signal itself would fail WIFEXITED.
  demo->kill(SIGTERM);
  int status = demo->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace ui

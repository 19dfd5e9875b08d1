// ui-probe's demos through their standard input, as a user of the probe
// drives them: layout figures, key and mouse dispatch, jobs applied through
// weak handles, and a screenshot on lavapipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "desktop/ui/render/image.hpp"
#include "kelm/base/subprocess.hpp"

namespace {

// Runs one demo in a fresh process with all commands on its standard input. Failures are recorded
// without stopping the test: a process that did not run gives no lines, one that exits badly still
// gives what it printed. Callers therefore assert the line count before they index.
std::vector<std::string> probe(const std::string& demo, const std::string& commands) {
  const char* icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  // Vulkan loaders differ in which of the two variables they read, so both name the same driver.
  auto r = kelm::run({.argv = {UI_PROBE_BIN, demo},
                      .env = {{"VK_ICD_FILENAMES", icd}, {"VK_DRIVER_FILES", icd}, {"DISPLAY", std::nullopt}},
                      .timeout = std::chrono::seconds(120),
                      .input = commands});
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  EXPECT_TRUE(r->ok()) << kelm::describe_failure(*r) << "\n" << r->err;
  std::vector<std::string> lines;
  std::istringstream in(r->out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

struct Found {
  std::array<double, 4> bounds{};
  std::string text;
  bool found = false;
};

// The id goes into the pattern unescaped, so it must hold no regex metacharacters. Groups 1 to 4
// are the bounds, 5 the optional text field and 6 its value.
Found element(const std::string& dump, const std::string& id) {
  std::regex re("\\{\"id\":\"" + id + "\",\"path\":\"[^\"]*\",\"bounds\":\\[([-0-9.e]+),([-0-9.e]+),([-0-9.e]+),([-0-9.e]+)\\]"
                "(,\"text\":\"([^\"]*)\")?");
  std::smatch m;
  Found f;
  if (!std::regex_search(dump, m, re)) return f;
  f.found = true;
  for (int i = 0; i < 4; i++) f.bounds[size_t(i)] = std::stod(m[i + 1]);
  // An unmatched group converts to an empty string, so an element without text still counts as
  // found.
  f.text = m[6];
  return f;
}

TEST(UiProbe, FlexLayoutFigures) {
  auto out = probe("flex", "dump\n");
  ASSERT_EQ(out.size(), 1u);
  // Three columns share 900 px less two gaps of 6: 888 split 2:3:5 gives 177.6, 266.4 and 444. The
  // badge ends at 868 + 24 = 892, 8 short of the right edge.
  struct Want {
    const char* id;
    std::array<double, 4> b;
  } wants[] = {{"c1", {0, 0, 177.6, 100}}, {"c2", {183.6, 0, 266.4, 100}}, {"c3", {456, 0, 444, 100}},
               {"badge", {868, 8, 24, 24}}};
  for (auto& w : wants) {
    Found f = element(out[0], w.id);
    ASSERT_TRUE(f.found) << w.id << " in " << out[0];
    for (size_t i = 0; i < 4; i++) EXPECT_NEAR(f.bounds[i], w.b[i], 0.01) << w.id << " bound " << i;
  }
  Found title = element(out[0], "title");
  ASSERT_TRUE(title.found);
  EXPECT_LE(title.bounds[2], 120);
  const std::string ellipsis = "\xe2\x80\xa6";
  // Without this check the size subtraction below would wrap around on a shorter text.
  ASSERT_GE(title.text.size(), ellipsis.size());
  EXPECT_EQ(title.text.substr(title.text.size() - ellipsis.size()), ellipsis) << title.text;
  // Sizes are in bytes and the ellipsis takes three, so at least four of the title's 43 must have
  // gone.
  EXPECT_LT(title.text.size(), std::string("a long title that must end with an ellipsis").size());
}

TEST(UiProbe, KeysResolveByContextDepthAndBatch) {
  struct Case {
    const char* focus;
    const char* key;
    const char* want;
  } cases[] = {
      {"term", "ctrl-shift-n", R"({"action":"demo::NewSession","handled_by":"root"})"},
      {"note-title", "ctrl-shift-n", R"({"action":"demo::NewNote","handled_by":"vault"})"},
      {"note-title", "escape", R"({"action":"demo::Dismiss","handled_by":"vault"})"},
      {"filter", "escape", R"({"action":"demo::InputCancel","handled_by":"filter"})"},
      {"term", "ctrl-c", R"({"key_down":"ctrl-c","target":"term"})"},
      {"filter", "a", R"({"input":"a","target":"filter"})"},
  };
  for (auto& c : cases) {
    // A process per case, so no focus carries over; the focus command itself prints nothing.
    auto out = probe("keys", std::string("focus ") + c.focus + "\nkey " + c.key + "\n");
    ASSERT_EQ(out.size(), 1u) << c.focus << " " << c.key;
    EXPECT_EQ(out[0], c.want) << c.focus << " " << c.key;
  }
}

TEST(UiProbe, MouseCaptureThenBubbleAndStop) {
  auto out = probe("mouse", "click button\n");
  std::vector<std::string> want;
  // Only the first pair spells its type: the list's element type is deduced from it, and the bare
  // braces convert to it.
  for (auto [phase, el] : {std::pair{"capture", "root"}, {"capture", "card"}, {"capture", "button"}, {"bubble", "button"},
                           {"bubble", "card"}, {"bubble", "root"}})
    want.push_back(std::string("{\"phase\":\"") + phase + "\",\"element\":\"" + el + "\"}");
  EXPECT_EQ(out, want);
  out = probe("mouse", "stop button\nclick button\n");
  // Keeps the three captures and the button's own bubble: stopping there silences only card and
  // root.
  want.resize(4);
  EXPECT_EQ(out, want);
}

TEST(UiProbe, JobsApplyThroughWeakHandles) {
  EXPECT_EQ(probe("jobs", "start\nwait 400\n"), std::vector<std::string>{R"({"applied":"v"})"});
  // Closing before the job lands must leave no output, and probe still requires a clean exit.
  EXPECT_EQ(probe("jobs", "start\nclose\nwait 400\n"), std::vector<std::string>{});
}

TEST(UiProbe, FlexShotOnLavapipe) {
  // The process id keeps test runs going on side by side from sharing a file.
  auto file = std::filesystem::temp_directory_path() / ("ui-probe-" + std::to_string(getpid()) + ".png");
  auto out = probe("flex", "shot " + file.string() + "\n");
  ASSERT_EQ(out.size(), 1u);
  auto img = ui::read_png(file.string());
  // Removed before the assert, which would return and leave the file behind.
  std::filesystem::remove(file);
  ASSERT_TRUE(img.has_value()) << img.error().message();
  // One point per column, one at x 180 in the gap from 177.6 to 183.6, and the badge's centre at
  // (880, 20).
  struct Pixel {
    int x, y;
    uint32_t rgb;
  } pixels[] = {{90, 50, 0xaa0000}, {180, 50, 0x101010}, {300, 50, 0x00aa00}, {700, 50, 0x0000aa}, {880, 20, 0xffffff}};
  for (auto& p : pixels) {
    const uint8_t* c = img->at(p.x, p.y);
    EXPECT_NEAR(c[0], int(p.rgb >> 16 & 0xff), 3) << p.x << "," << p.y;
    EXPECT_NEAR(c[1], int(p.rgb >> 8 & 0xff), 3) << p.x << "," << p.y;
    EXPECT_NEAR(c[2], int(p.rgb & 0xff), 3) << p.x << "," << p.y;
  }
}

TEST(UiProbe, BadInputGetsAnError) {
  const char* icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  // Run directly, since probe expects success. An unknown demo exits with 2, a failed command with
  // 1.
  auto r = kelm::run({.argv = {UI_PROBE_BIN, "nosuch"}, .env = {{"VK_ICD_FILENAMES", icd}}, .input = ""});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 2);
  EXPECT_NE(r->err.find("unknown demo nosuch"), std::string::npos);
  r = kelm::run({.argv = {UI_PROBE_BIN, "mouse"}, .input = "click nowhere\nfrobnicate\n"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_NE(r->err.find("cannot run: click nowhere"), std::string::npos);
}

}  // namespace

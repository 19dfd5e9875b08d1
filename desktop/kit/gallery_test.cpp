// kit-gallery through its standard input, as its user drives it: the
// controls page's events, the tooltip's timing, the menu, the prompt, the
// list's scrolling and the colours of a shot on lavapipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "desktop/ui/render/image.hpp"
#include "kelm/base/subprocess.hpp"

namespace {

std::vector<std::string> gallery(const std::string& page, const std::string& commands) {
  const char* icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  auto r = kelm::run({.argv = {KIT_GALLERY_BIN, page},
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

using Lines = std::vector<std::string>;

TEST(KitGallery, ControlsReportWhatTheyDo) {
  EXPECT_EQ(gallery("controls", "hover b-primary\nadvance 499\nadvance 1\nhover outside\nclick sw\nclick seg-2\n"
                                "click st-0\nclick b-off\nscroll list 0,-240\nscroll list 0,-5000\n"),
            (Lines{"{\"tooltip\":\"Save it (Ctrl+S)\"}", R"({"tooltip":null})", R"({"switch":"sw","on":false})",
                   R"({"segment":"seg","index":2})", R"({"step":"st","by":-1})", R"({"scroll":"list","offset":240,"max":1000})",
                   R"({"scroll":"list","offset":1000,"max":1000})"}));
  EXPECT_EQ(gallery("controls", "click menu-button\nclick m-paste\nclick outside\nclick menu-button\nclick m-about\n"),
            (Lines{R"({"menu":"open"})", R"({"menu":"closed"})", R"({"click":"outside"})", R"({"menu":"open"})",
                   R"({"menu_pick":"m-about"})"}));
  EXPECT_EQ(gallery("controls", "click ask\nkey tab\nkey enter\nclick ask\nkey escape\nclick ask-critical\n"
                                "click outside\nkey enter\nkey tab\nkey enter\n"),
            (Lines{R"({"prompt":1})", R"({"prompt":null})", R"({"prompt":0})"}));
}

TEST(KitGallery, ControlsShotOnLavapipe) {
  auto dir = std::filesystem::temp_directory_path() / ("kit-gallery-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto before = dir / "before.png", after = dir / "after.png";
  auto out = gallery("controls", "dump\nshot " + before.string() + "\nclick sw\nclick seg-2\nshot " + after.string() + "\n");
  ASSERT_EQ(out.size(), 5u) << "the dump, two shots and the two clicks' events";
  auto dump = nlohmann::json::parse(out[0]);
  auto bounds = [&](const std::string& id) {
    for (auto& e : dump["elements"])
      if (e["id"] == id) return e["bounds"].get<std::array<float, 4>>();
    ADD_FAILURE() << id << " not found";
    return std::array<float, 4>{};
  };
  auto img = ui::read_png(before.string()), img2 = ui::read_png(after.string());
  ASSERT_TRUE(img && img2);
  auto rgb = [](const ui::Image& i, float x, float y) {
    const uint8_t* p = i.at(int(x), int(y));
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  };
  auto bp = bounds("b-primary"), sw = bounds("sw"), seg = bounds("seg-2");
  EXPECT_EQ(rgb(*img, bp[0] + 2, bp[1] + bp[3] / 2), 0x3b82f6u);
  EXPECT_EQ(rgb(*img, sw[0] + sw[2] / 2, sw[1] + 1), 0x3b82f6u);
  EXPECT_EQ(rgb(*img2, sw[0] + sw[2] / 2, sw[1] + 1), 0x3f3f46u) << "off after its click";
  EXPECT_EQ(rgb(*img2, seg[0] + 3, seg[1] + seg[3] / 2), 0x3b82f6u) << "selected after its click";
  std::filesystem::remove_all(dir);
}

TEST(KitGallery, ChartTicksUnderEveryTwentyFourthPoint) {
  auto dir = std::filesystem::temp_directory_path() / ("kit-chart-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto out = gallery("chart", "layout chart\nshot " + (dir / "chart.png").string() + "\n");
  ASSERT_EQ(out.size(), 2u);
  auto l = nlohmann::json::parse(out[0]);
  float left = l["plot"][0], w = l["plot"][2], top = l["plot"][1], h = l["plot"][3];
  EXPECT_FLOAT_EQ(w, 600);
  EXPECT_FLOAT_EQ(h, 150 - 18);
  ASSERT_EQ(l["ticks"].size(), 5u);
  for (size_t k = 0; k < 5; k++) {
    EXPECT_EQ(l["ticks"][k]["index"], k * 24);
    EXPECT_NEAR(float(l["ticks"][k]["x"]), left + float(k * 24) * w / 99, 0.5);
  }
  auto img = ui::read_png((dir / "chart.png").string());
  ASSERT_TRUE(img);
  // Under the curve the fill, over the top margin the background.
  const uint8_t* fill = img->at(int(left + 300), int(top + h - 2));
  const uint8_t* above = img->at(int(left + 300), int(top + 2));
  EXPECT_GT(int(fill[2]), int(above[2]) + 20) << "blue under the line";
  std::filesystem::remove_all(dir);
}

}  // namespace

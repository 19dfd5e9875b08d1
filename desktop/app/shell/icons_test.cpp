// Command icons by name and QR cells, through desk-app as a user's script
// would ask and directly.
#include <gtest/gtest.h>

#include <array>

#include <nlohmann/json.hpp>

#include "desktop/app/shell/icons.hpp"
#include "desktop/app/testkit/home.hpp"
#include "kelm/base/subprocess.hpp"

namespace varlith {
namespace {

nlohmann::json desk_app_call(std::vector<std::string> args, bool ok = true) {
  kelm::RunOptions o;
  o.argv = {DESK_APP, "call"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::seconds(60);
  auto r = kelm::run(o);
  if (!r) return nullptr;
  EXPECT_EQ(r->ok(), ok) << r->err;
  return nlohmann::json::parse(r->out, nullptr, false);
}

TEST(DeskAppCall, ABadArgumentListIsAnsweredNotAnAbort) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"time_ago", "5"}, {"time_ago", "x", "1"}, {"time_ago"}, {"link_at", "[", "0", "0"}}) {
    auto j = desk_app_call(args, false);
    EXPECT_EQ(j.value("error", ""), "bad arguments for " + args[0]) << j;
  }
  EXPECT_EQ(desk_app_call({"time_ago", "0", "90000"}).value("result", ""), "1m ago");
}

// A number that is not one is refused in one line, never an abort; an
// operation it does not know gets the usage.
TEST(DeskAppCall, AnOperationsBadNumberIsOneLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"oklch", "x", "0", "0"}, 1, "desk-app: bad argument: stod\n"},
      {{"oklch", "0.5", "0"}, 2, ""},
  };
  for (auto& c : cases) {
    kelm::RunOptions o;
    o.argv = {DESK_APP};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.timeout = std::chrono::seconds(60);
    auto r = kelm::run(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, c.code) << c.args[0] << r->err;
    if (c.code == 2) EXPECT_TRUE(r->err.starts_with("usage: desk-app ")) << r->err;
    else EXPECT_EQ(r->err, c.err);
  }
}

TEST(Icons, NamesGiveTheirIconTheGenericOneOrNone) {
  struct Case {
    std::string name;
    nlohmann::json path;
  } cases[] = {
      {"vim", "cmdicon/vim.svg"},
      {"nosuchtool", "cmdicon/generic.svg"},
      {"node-22", "cmdicon/generic.svg"},
      {"Bash", nullptr},
      {"a_b", nullptr},
      {std::string(41, 'a'), nullptr},
      {std::string(40, 'a'), "cmdicon/generic.svg"},
      {"../vim", nullptr},
      {"vim.svg", nullptr},
      {"a/b", nullptr},
  };
  for (auto& c : cases) {
    auto j = desk_app_call({"icon_asset_path", c.name});
    EXPECT_EQ(j["result"], c.path) << c.name;
  }
  // The empty name cannot pass through a command line; it is malformed too.
  EXPECT_FALSE(icon_asset_path(""));
  EXPECT_TRUE(svg_icon("vim", ui::Color::hex(0xffffff), 14));
  EXPECT_TRUE(svg_icon("nosuchtool", ui::Color::hex(0xffffff), 14));
  EXPECT_FALSE(svg_icon("Vim", ui::Color::hex(0xffffff), 14));
  auto e = svg_icon("vim", ui::Color::hex(0xffffff), 14);
  EXPECT_EQ(e->style.width.value, 14);
  EXPECT_EQ(e->style.height.value, 14);
  EXPECT_EQ(e->style.grow, 0);
  EXPECT_EQ(e->style.shrink, 0);
}

TEST(Icons, QrCellsAtLevelLAndNothingPastItsCapacity) {
  auto hello = desk_app_call({"encode_qr", "HELLO"});
  ASSERT_EQ(hello["width"], 21);
  ASSERT_EQ(hello["cells"].size(), 21u);
  // The finder pattern in the top left corner: a dark ring of 7 round a
  // light ring round a 3×3 dark square; the flag bits never turn a light
  // module dark.
  std::string top = hello["cells"][0], second = hello["cells"][1], third = hello["cells"][2];
  EXPECT_EQ(top.substr(0, 8), "11111110");
  EXPECT_EQ(second.substr(0, 8), "10000010");
  EXPECT_EQ(third.substr(0, 8), "10111010");

  auto big = desk_app_call({"encode_qr", std::string(3000, 'x')});
  EXPECT_EQ(big["width"], 0);
  EXPECT_TRUE(big["cells"].empty());

  // A join link fits a small version; one past level L's 8-bit capacity
  // (2,953 bytes) does not.
  QrCells link = encode_qr("https://varlith.io/m/box1");
  EXPECT_GT(link.width, 20u);
  EXPECT_EQ(link.cells.size(), std::size_t(link.width) * link.width);
  EXPECT_EQ(encode_qr(std::string(2953, 'x')).width, 177u);
  EXPECT_EQ(encode_qr(std::string(2954, 'x')).width, 0u);
  EXPECT_EQ(encode_qr(std::string("a\0b", 3)).width, 0u);
}

// The squares painted for a grid in a box, as the scene holds them.
using Box = std::array<float, 4>;
std::vector<Box> painted(const QrCells& code, ui::Rect box) {
  ui::Scene scene;
  paint_qr_modules(code, box, scene);
  std::vector<Box> out;
  for (auto& i : scene.instances()) {
    EXPECT_EQ((std::vector<float>{i.color, i.color + 4}), (std::vector<float>{0, 0, 0, 1}));
    out.push_back({i.bounds[0], i.bounds[1], i.bounds[2], i.bounds[3]});
  }
  return out;
}

TEST(Icons, QrModulesPaintASquareFromTheTopLeft) {
  EXPECT_TRUE(painted(QrCells{}, {0, 0, 232, 232}).empty());
  QrCells light{25, std::vector<bool>(625, false)};
  EXPECT_TRUE(painted(light, {0, 0, 300, 200}).empty());
  // A wide box: modules of 8 over the left 200 × 200, row by row.
  QrCells dark{25, std::vector<bool>(625, true)};
  auto all = painted(dark, {10, 20, 300, 200});
  ASSERT_EQ(all.size(), 625u);
  for (std::size_t k = 0; k < all.size(); k++) {
    float row = float(k / 25), col = float(k % 25);
    ASSERT_EQ(all[k], (Box{10 + col * 8, 20 + row * 8, 8, 8})) << k;
  }
  // One dark module in row 1, column 2 of a 3-module grid in a tall box.
  QrCells one{3, {false, false, false, false, false, true, false, false, false}};
  EXPECT_EQ(painted(one, {0, 0, 30, 90}), (std::vector<Box>{{20, 10, 10, 10}}));
  // A grid shorter than its side says is drawn as nothing, never read past.
  EXPECT_TRUE(painted(QrCells{3, {true}}, {0, 0, 30, 30}).empty());
}

TEST(Icons, JoinLinkAndTheStableLinkAsKelmMakesThem) {
  struct Case {
    std::string url, token, link;
  } cases[] = {{"https://abc.example//", "t k/x~1", "https://abc.example/?k=t+k%2Fx~1"},
               {"https://abc.example", "A-z_0.9", "https://abc.example/?k=A-z_0.9"},
               {"https://abc.example/", "é&=", "https://abc.example/?k=%C3%A9%26%3D"}};
  for (auto& c : cases) EXPECT_EQ(join_link(c.url, c.token), c.link) << c.url;
  {
    desk_test::ScopedEnv direct("VARLITH_QR_DIRECT", std::nullopt);
    EXPECT_EQ(stable_link("https://abc.example/?k=t"), "https://varlith.link/j#https://abc.example/?k=t");
  }
  desk_test::ScopedEnv direct("VARLITH_QR_DIRECT", "1");
  EXPECT_EQ(stable_link("https://abc.example/?k=t"), "https://abc.example/?k=t");
}

}  // namespace
}  // namespace varlith

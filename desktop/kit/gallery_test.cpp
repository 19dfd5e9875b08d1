// kit-gallery through its standard input, as its user drives it: the
// controls page's events, the tooltip's timing, the menu, the prompt, the
// list's scrolling and the colours of a shot on lavapipe; and in a window
// under Xvfb with the real pointer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "desktop/app/testkit/home.hpp"
#include "desktop/ui/platform/xvfb_fixture.hpp"
#include "desktop/ui/render/image.hpp"
#include "kelm/base/subprocess.hpp"

namespace {

// Runs one gallery process to its end, with all commands as its standard input, and returns its
// output by line. Each call starts from a fresh page, so no state passes from one call to the
// next.
std::vector<std::string> gallery(const std::string& page, const std::string& commands,
                                 std::vector<std::string> args = {}) {
  // Names lavapipe, the software Vulkan driver, so that colours do not depend on the machine's
  // graphics card. The path goes into both variables because newer Vulkan loaders read
  // VK_DRIVER_FILES and older ones VK_ICD_FILENAMES.
  const char* icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  std::vector<std::string> argv = {KIT_GALLERY_BIN, page};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = kelm::run({.argv = argv,
                      .env = {{"VK_ICD_FILENAMES", icd}, {"VK_DRIVER_FILES", icd}, {"DISPLAY", std::nullopt}},
                      .timeout = std::chrono::seconds(120),
                      .input = commands});
  EXPECT_TRUE(r.has_value());
  // The function returns a value, so a fatal assertion cannot be used; a process that did not
  // start gives no lines, and the comparison in the caller fails too.
  if (!r) return {};
  EXPECT_TRUE(r->ok()) << kelm::describe_failure(*r) << "\n" << r->err;
  std::vector<std::string> lines;
  std::istringstream in(r->out);
  // getline gives no empty line for the final newline, so the number of lines is the number of
  // reports.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

using Lines = std::vector<std::string>;

TEST(KitGallery, ControlsReportWhatTheyDo) {
  // 499 and 1 add up to the 500 at which the tooltip appears; one that came early would still
  // print the same line, as the advances themselves print nothing. The disabled b-off adds no
  // line. The second scroll asks for 5240 in all and is held at 1000, which is 50 rows of 24 less
  // the 200 in view.
  EXPECT_EQ(gallery("controls", "hover b-primary\nadvance 499\nadvance 1\nhover outside\nclick sw\nclick seg-2\n"
                                "click st-0\nclick b-off\nscroll list 0,-240\nscroll list 0,-5000\n"),
            (Lines{"{\"tooltip\":\"Save it (Ctrl+S)\"}", R"({"tooltip":null})", R"({"switch":"sw","on":false})",
                   R"({"segment":"seg","index":2})", R"({"step":"st","by":-1})", R"({"scroll":"list","offset":240,"max":1000})",
                   R"({"scroll":"list","offset":1000,"max":1000})"}));
  // The disabled m-paste neither prints nor closes the menu. The click outside does two things at
  // once: it closes the menu and still reaches the button below.
  EXPECT_EQ(gallery("controls", "click menu-button\nclick m-paste\nclick outside\nclick menu-button\nclick m-about\n"),
            (Lines{R"({"menu":"open"})", R"({"menu":"closed"})", R"({"click":"outside"})", R"({"menu":"open"})",
                   R"({"menu_pick":"m-about"})"}));
  // Tab moves from button 0 to button 1 in the first prompt, and Escape dismisses the second. In
  // the critical one the click on the page and the first Enter print nothing; it takes a Tab and
  // another Enter to get 0.
  EXPECT_EQ(gallery("controls", "click ask\nkey tab\nkey enter\nclick ask\nkey escape\nclick ask-critical\n"
                                "click outside\nkey enter\nkey tab\nkey enter\n"),
            (Lines{R"({"prompt":1})", R"({"prompt":null})", R"({"prompt":0})"}));
}

TEST(KitGallery, ControlsShotOnLavapipe) {
  desk_test::TempDir tmp("kit-gallery");
  const auto& dir = tmp.path();
  auto before = dir / "before.png", after = dir / "after.png";
  auto out = gallery("controls", "dump\nshot " + before.string() + "\nclick sw\nclick seg-2\nshot " + after.string() + "\n");
  // Later lines index into out, so the count is fatal: the dump is out[0], and a missing line
  // would shift the rest.
  ASSERT_EQ(out.size(), 5u) << "the dump, two shots and the two clicks' events";
  auto dump = nlohmann::json::parse(out[0]);
  // Reports a missing id and goes on with zeros, as a lambda that returns a value cannot end the
  // test.
  auto bounds = [&](const std::string& id) {
    for (auto& e : dump["elements"])
      if (e["id"] == id) return e["bounds"].get<std::array<float, 4>>();
    ADD_FAILURE() << id << " not found";
    return std::array<float, 4>{};
  };
  auto img = ui::read_png(before.string()), img2 = ui::read_png(after.string());
  ASSERT_TRUE(img && img2);
  // Packs the first three bytes of a pixel as 0xRRGGBB: 59, 130, 246 becomes 0x3b82f6.
  auto rgb = [](const ui::Image& i, float x, float y) {
    const uint8_t* p = i.at(int(x), int(y));
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  };
  auto bp = bounds("b-primary"), sw = bounds("sw"), seg = bounds("seg-2");
  // The points lie a few pixels inside an edge, where the control's own colour shows and no label
  // covers it. The positions come from the dump before the clicks, which holds for the second shot
  // because neither click moves a control.
  EXPECT_EQ(rgb(*img, bp[0] + 2, bp[1] + bp[3] / 2), 0x3b82f6u);
  EXPECT_EQ(rgb(*img, sw[0] + sw[2] / 2, sw[1] + 1), 0x3b82f6u);
  EXPECT_EQ(rgb(*img2, sw[0] + sw[2] / 2, sw[1] + 1), 0x3f3f46u) << "off after its click";
  EXPECT_EQ(rgb(*img2, seg[0] + 3, seg[1] + seg[3] / 2), 0x3b82f6u) << "selected after its click";
}

TEST(KitGallery, ChartTicksUnderEveryTwentyFourthPoint) {
  desk_test::TempDir tmp("kit-chart");
  const auto& dir = tmp.path();
  auto out = gallery("chart", "layout chart\nshot " + (dir / "chart.png").string() + "\n");
  ASSERT_EQ(out.size(), 2u);
  auto l = nlohmann::json::parse(out[0]);
  float left = l["plot"][0], w = l["plot"][2], top = l["plot"][1], h = l["plot"][3];
  EXPECT_FLOAT_EQ(w, 600);
  EXPECT_FLOAT_EQ(h, 150 - 18);
  ASSERT_EQ(l["ticks"].size(), 5u);
  for (size_t k = 0; k < 5; k++) {
    // Indices 0, 24, 48, 72 and 96; the next would be 120, past the last point at 99.
    EXPECT_EQ(l["ticks"][k]["index"], k * 24);
    // 100 points leave 99 gaps over the width. The third tick is point 48, 48 * 600 / 99 or about
    // 290.9 px right of the plot's left edge.
    EXPECT_NEAR(float(l["ticks"][k]["x"]), left + float(k * 24) * w / 99, 0.5);
  }
  auto img = ui::read_png((dir / "chart.png").string());
  ASSERT_TRUE(img);
  // Under the curve the fill, over the top margin the background.
  const uint8_t* fill = img->at(int(left + 300), int(top + h - 2));
  const uint8_t* above = img->at(int(left + 300), int(top + 2));
  // Compares the blue channels instead of naming a colour, because the fill is translucent and its
  // final value depends on the background it is blended with.
  EXPECT_GT(int(fill[2]), int(above[2]) + 20) << "blue under the line";
}

}  // namespace

namespace {

TEST(KitGallery, MarkdownBlocksLinkSelectionAndShot) {
  desk_test::TempDir tmp("kit-md");
  const auto& dir = tmp.path();
  auto shot = dir / "md.png";
  // Layout and shot come from one run, so the boxes can be used to pick pixels in the picture.
  auto out = gallery("markdown", "layout md\nshot " + shot.string() + "\n");
  ASSERT_EQ(out.size(), 2u);
  auto l = nlohmann::json::parse(out[0]);
  std::vector<std::string> kinds;
  // Starts below 0 so that a first block at the very top of the window would pass too.
  float y = -1;
  for (auto& b : l["blocks"]) {
    kinds.push_back(b["kind"]);
    EXPECT_GT(float(b["bounds"][1]), y) << "downwards";
    y = b["bounds"][1];
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"h1", "p", "code", "list", "quote", "table"}));
  ASSERT_EQ(l["links"].size(), 1u);
  EXPECT_EQ(l["links"][0]["url"], "https://example.com/a");
  auto link = l["links"][0]["bounds"].get<std::array<float, 4>>();
  auto h1 = l["blocks"][0]["bounds"].get<std::array<float, 4>>(), p = l["blocks"][1]["bounds"].get<std::array<float, 4>>();
  auto code = l["blocks"][2]["bounds"].get<std::array<float, 4>>();
  // Compares a heading with a paragraph of one line; were the paragraph to wrap, its height would
  // double and this would fail.
  EXPECT_GT(h1[3], 1.4f * p[3]);

  auto img = ui::read_png(shot.string());
  ASSERT_TRUE(img);
  auto rgb = [&](float x, float yy) {
    const uint8_t* px = img->at(int(x), int(yy));
    return uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2];
  };
  EXPECT_EQ(rgb(code[0] + 4, code[1] + 4), 0x27272au) << "the code block's panel";
  // The inline `code` sits on the panel colour too: a stretch of it along
  // the top of the paragraph's first line, above the glyphs.
  int longest = 0;
  // Looks for the longest unbroken stretch of the panel colour in three pixel rows. n starts again
  // in each row and falls to 0 at any other colour, so scattered pixels do not add up.
  for (float yy = p[1] + 1; yy <= p[1] + 3; yy++)
    for (int x = int(p[0]), n = 0; x < int(p[0] + p[2]); x++) {
      n = rgb(float(x), yy) == 0x27272au ? n + 1 : 0;
      longest = std::max(longest, n);
    }
  EXPECT_GT(longest, 20) << "the inline code's background";
  bool blue = false;
  // One pixel of the pure colour anywhere in the box is enough, since the smoothed edges of glyphs
  // are mixed with the background and match nothing exactly.
  for (float x = link[0]; x < link[0] + link[2]; x++)
    for (float yy = link[1]; yy < link[1] + link[3]; yy++) blue |= rgb(x, yy) == 0x3b82f6u;
  EXPECT_TRUE(blue) << "the link in the link colour";

  char press[64], drag[96];
  // These commands go to a second process. Positions from the first are good there because the
  // same page lays out the same way.
  std::snprintf(press, sizeof press, "press %g,%g\n", link[0] + link[2] / 2, link[1] + link[3] / 2);
  // From the paragraph's left edge to its right one at half height, which covers the whole text as
  // long as it is on one line.
  std::snprintf(drag, sizeof drag, "drag %g,%g %g,%g\n", p[0], p[1] + p[3] / 2, p[0] + p[2] - 1, p[1] + p[3] / 2);
  char word[64];
  // Sent twice at one spot, the press counts as a double click and selects the word there. 40 px
  // in lies inside "paragraph", after the short "A ".
  std::snprintf(word, sizeof word, "press %g,%g\n", p[0] + 40, p[1] + p[3] / 2);
  // The selected text is what is displayed, without the markup's asterisks, backquotes and link
  // target.
  EXPECT_EQ(gallery("markdown", std::string(press) + drag + "selected md\n" + word + word + "selected md\n"),
            (Lines{R"({"link":"https://example.com/a"})",
                   R"({"selected":"md","text":"A paragraph with bold, italic, code and a link."})",
                   R"({"selected":"md","text":"paragraph"})"}));
}

}  // namespace

namespace {

using ui::testing::Clock;

// The controls page in a window on an Xvfb of the test's own, used with
// xdotool's real pointer; what it shows read from the root window.
// The element of that id in a dump, or null.
nlohmann::json element(const nlohmann::json& dump, const std::string& id) {
  for (auto& e : dump["elements"])
    if (e["id"] == id) return e;
  return nullptr;
}

TEST(KitGallery, UniformListBuildsOnlyWhatIsShownAndKeepsRowsAcrossScrolling) {
  auto out = gallery("list", "built ulist\nscroll_to ulist 50000 center\nbuilt ulist\ndump\nscroll_to ulist 99999 center\n"
                             "built ulist\nscroll_to ulist 50000 top\nhover u-50000\nscroll ulist 0,-800\nbuilt ulist\n"
                             "scroll ulist 0,800\ndump\nclick u-50010\n");
  // scroll_to prints nothing, while hover, scroll, built, dump and click do. The last click prints
  // two lines, one for the pointer entering the row and one for the click, which makes eleven.
  ASSERT_EQ(out.size(), 11u);
  auto built = [&](size_t i) { return nlohmann::json::parse(out[i]); };
  // The list is about 590 px high and shows some 30 rows of 20 px, so 60 leaves room for rows
  // built beyond the edges but not for a list that builds all 100,000.
  EXPECT_LE(built(0)["built"].get<int>(), 60);
  auto mid = built(1);
  EXPECT_LE(mid["first"].get<int>(), 50000);
  EXPECT_GE(mid["last"].get<int>(), 50000);
  auto dump = nlohmann::json::parse(out[2]);
  auto list = element(dump, "ulist")["bounds"], row = element(dump, "u-50000")["bounds"];
  // The middle of the row must fall in the middle third of the list, which leaves room for
  // rounding.
  float centre = row[1].get<float>() + row[3].get<float>() / 2;
  EXPECT_GT(centre, list[1].get<float>() + list[3].get<float>() / 3);
  EXPECT_LT(centre, list[1].get<float>() + 2 * list[3].get<float>() / 3);
  // The last row cannot come to the middle: it is shown at the end.
  auto end = built(3);
  EXPECT_LE(end["first"].get<int>(), 99999);
  EXPECT_EQ(end["last"], 99999);
  EXPECT_LE(end["built"].get<int>(), 60);
  EXPECT_EQ(out[4], R"({"row":50000})");
  // Row 50000 starts at 50000 * 20 = 1000000, and 800 more have been scrolled. The maximum is the
  // 2000000 px of all rows less the 590 in view.
  EXPECT_EQ(out[5], R"({"scroll":"ulist","offset":1000800,"max":1999410})");
  // 800 px are 40 rows of 20, so row 50000 is well out of view at this point, which is what makes
  // the hover check below mean something.
  EXPECT_GE(built(6)["first"].get<int>(), 50040) << "rows 40 down in view";
  auto back = nlohmann::json::parse(out[8]);
  ASSERT_FALSE(element(back, "u-50000").is_null());
  EXPECT_EQ(element(back, "u-50000")["hovered"], true) << "the hover survived its row going out of view";
  EXPECT_EQ(out[9], R"({"row":50010})") << "the pointer comes to it";
  EXPECT_EQ(out[10], R"({"row":50010})") << "and clicks it";
}

TEST(KitGallery, VariableListKeepsItsTopRowAndFollowsTheBottom) {
  auto out = gallery("list", "scroll_to vlist 9000 top\ndump\ngrow vlist 8990 40\ndump\nscroll_to vlist 9999 nearest\n"
                             "append vlist 100\ndump\nscroll vlist 0,3000\ndump\nappend vlist 100\ndump\n");
  // Four dumps' worth of state would hide the scroll report: out[3] is that report, and the dumps
  // are out[0], out[1], out[2], out[4] and out[5].
  ASSERT_EQ(out.size(), 6u);
  auto top = [](const nlohmann::json& dump, const std::string& id) {
    auto e = element(dump, id);
    // A row that was not built gets a position far off the screen, so the comparison fails with a
    // message instead of an exception.
    return e.is_null() ? -1e9f : e["bounds"][1].get<float>();
  };
  auto d0 = nlohmann::json::parse(out[0]), d1 = nlohmann::json::parse(out[1]);
  float list_top = element(d0, "vlist")["bounds"][1].get<float>();
  float list_bottom = list_top + element(d0, "vlist")["bounds"][3].get<float>();
  EXPECT_NEAR(top(d0, "v-9000"), list_top, 1);
  // Row 8990 has 1 + 8990 % 20 = 11 lines and gets 40, so the content above row 9000 grows by 29 *
  // 20 = 580 px. The offset has to move by as much for the row to stay put.
  EXPECT_NEAR(top(d1, "v-9000"), list_top, 1) << "a row above grew";
  auto d2 = nlohmann::json::parse(out[2]);
  // The view was at the end when 100 rows came, so the new last row, 9999 + 100, must be in view.
  // It has 20 lines, 400 px, and fits the list whole.
  auto last = element(d2, "v-10099");
  ASSERT_FALSE(last.is_null());
  EXPECT_GE(last["bounds"][1].get<float>(), list_top);
  EXPECT_LE(last["bounds"][1].get<float>() + last["bounds"][3].get<float>(), list_bottom + 0.5);
  // Scrolled up: rows added at the end move nothing on screen.
  auto d3 = nlohmann::json::parse(out[4]), d4 = nlohmann::json::parse(out[5]);
  // Counts the rows compared, because a dump without rows would run through the loop and prove
  // nothing.
  size_t rows = 0;
  for (auto& e : d3["elements"]) {
    std::string id = e["id"];
    if (!id.starts_with("v-")) continue;
    rows++;
    // A row that vanished from the second dump fails here too, as its bounds are then null.
    EXPECT_EQ(element(d4, id)["bounds"], e["bounds"]) << id;
  }
  EXPECT_GT(rows, 2u);
}

TEST(KitGallery, MarkdownOfAMebibyteLaysOutOnlyTheBlocksInViewAtANewWidth) {
  desk_test::TempDir tmp("kit-gallery-md");
  auto file = tmp / "doc.md";
  std::string doc;
  // Adds whole sections until the text reaches 1048576 bytes. Each holds five blocks: a heading, a
  // paragraph, a code block, a list and a quote.
  for (int i = 0; doc.size() < (1u << 20); i++) {
    std::string n = std::to_string(i);
    doc += "## Section " + n + "\n\nA paragraph with **bold**, *italic* and a [link](https://example.com/" + n +
           ") that runs long enough to wrap over a few lines at the widths a reader pane has.\n\n```\ncode " + n +
           "\n```\n\n- one\n- two " + n + "\n\n> quoted " + n + "\n\n";
  }
  {
    // The stream lives in a block of its own so that it is flushed and closed before the gallery
    // opens the file.
    std::ofstream out(file);
    out << doc;
  }
  // Read whole first: the view lays the whole text out, not only its head.
  auto out = gallery("markdown", "read md\nlayouts\nresize 600 600\nlayouts\nlayouts\n", {"--file", file.string()});
  std::filesystem::remove(file);
  // One line for each layouts command; read and resize print nothing.
  ASSERT_EQ(out.size(), 3u);
  auto laid = [&](size_t i) { return nlohmann::json::parse(out[i])["markdown_blocks_laid_out"].get<int>(); };
  // 600 px show a few dozen blocks of the tens of thousands.
  EXPECT_GT(laid(0), 0);
  EXPECT_LE(laid(0), 60);
  EXPECT_GT(laid(1), 0) << "the new width lays the blocks in view out again";
  EXPECT_LE(laid(1), 60);
  // Nothing changed since the count before, so no block is laid out a second time.
  EXPECT_EQ(laid(2), 0);
}

TEST(KitGallery, WindowUnderXvfbTakesTheRealPointer) {
  ui::testing::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  const char* icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  // The window goes to the test's own X server; WAYLAND_DISPLAY is removed so that a desktop
  // session running the tests is not chosen in its place.
  std::map<std::string, std::optional<std::string>> env = {
      {"VK_ICD_FILENAMES", icd}, {"VK_DRIVER_FILES", icd}, {"DISPLAY", xvfb.display()}, {"WAYLAND_DISPLAY", std::nullopt}};
  // Started and not run to its end, because commands depend on what it prints. The death signal
  // keeps it from outliving a test that dies.
  auto g = kelm::start({.argv = {KIT_GALLERY_BIN, "--window", "controls"}, .env = env, .death_signal = SIGKILL, .pipe_input = true});
  ASSERT_TRUE(g) << g.error().message();
  ui::testing::Lines out(g->output_fd());
  auto send = [&](const std::string& line) {
    std::string l = line + "\n";
    // The assertion ends just this lambda, so a failed write shows up again as a missing answer in
    // the caller.
    ASSERT_EQ(write(g->input_fd(), l.data(), l.size()), ssize_t(l.size()));
  };
  auto tool = [&](std::vector<std::string> argv, size_t max_output = 4 << 20) {
    auto r = kelm::run({.argv = std::move(argv), .env = env, .timeout = std::chrono::seconds(60), .max_output = max_output});
    EXPECT_TRUE(r && r->ok()) << (r ? kelm::describe_failure(*r) + " " + r->err : r.error().message());
    return r ? r->out : std::string();
  };
  auto deadline = [] { return Clock::now() + std::chrono::seconds(60); };
  // Waits until the window exists; a pointer moved before that would click on the bare root
  // window.
  tool({"xdotool", "search", "--sync", "--classname", "io.varlith.kit-gallery"});

  // Where an element is, from the page's own dump (the window is at 0,0).
  auto centre = [&](const std::string& id) -> std::array<int, 2> {
    // Asks for a new dump each time, because the prompt's buttons exist just while it is open.
    send("dump");
    std::string seen;
    EXPECT_TRUE(out.until("{\"elements\":", deadline(), &seen)) << seen;
    // Earlier events may stand before the dump in what was read, so the last match is taken and
    // cut at the end of its line.
    std::string line = seen.substr(seen.rfind("{\"elements\":"));
    auto dump = nlohmann::json::parse(line.substr(0, line.find('\n')));
    for (auto& e : dump["elements"])
      if (e["id"] == id) {
        auto b = e["bounds"].get<std::array<float, 4>>();
        return {int(b[0] + b[2] / 2), int(b[1] + b[3] / 2)};
      }
    ADD_FAILURE() << id << " is not on the page";
    return {0, 0};
  };
  auto click = [&](const std::string& id) {
    auto c = centre(id);
    // --sync waits until the pointer has arrived; otherwise the click could land where it was
    // before.
    tool({"xdotool", "mousemove", "--sync", std::to_string(c[0]), std::to_string(c[1]), "click", "1"});
  };
  auto expect = [&](const std::string& want) {
    std::string seen;
    EXPECT_TRUE(out.until(want, deadline(), &seen)) << "waiting for " << want << " after\n" << seen;
  };

  click("menu-button");
  expect(R"({"menu":"open"})");
  click("outside");
  expect(R"({"menu":"closed"})");
  expect(R"({"click":"outside"})");

  click("ask");
  // The backdrop over the page's background, once the frame is on screen.
  std::array<int, 3> at{};
  // The prompt's frame reaches the screen at some later moment, so the root window is shot every
  // 100 ms until the colour fits or 60 seconds pass. The point 5,5 lies in the page's 16 px
  // padding, where no control covers the background.
  for (auto end = deadline(); Clock::now() < end;) {
    // A root window dump is uncompressed, so it gets a limit of 32 MiB in place of the usual 4.
    auto shot = ui::testing::Xwd::parse(tool({"xwd", "-root", "-silent"}, 32 << 20));
    ASSERT_TRUE(shot);
    at = shot->at(5, 5);
    if (std::abs(at[0] - 0x0e) <= 3 && std::abs(at[1] - 0x0e) <= 3 && std::abs(at[2] - 0x10) <= 3) break;
    usleep(100 * 1000);
  }
  // Repeats the loop's condition as a check, which after a timeout shows the colour seen last.
  EXPECT_NEAR(at[0], 0x0e, 3);
  EXPECT_NEAR(at[1], 0x0e, 3);
  EXPECT_NEAR(at[2], 0x10, 3);
  click("prompt-button-1");
  expect(R"({"prompt":1})");

  // The end of its input is what makes the gallery quit, so it has to come before the wait, which
  // would otherwise not return.
  g->close_input();
  int status = g->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace

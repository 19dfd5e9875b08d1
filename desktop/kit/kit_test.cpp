// The components on a page like the gallery's "controls", driven through
// the test kit: what each reports, the tooltip timing, the menu and the
// prompt's keys.
#include <gtest/gtest.h>

#include "desktop/kit/gallery_pages.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace kit {
namespace {

using namespace ui;
using ui::test::json_quote;

// The window, the page and the reports of one test. The members are built in this order: the page
// needs the app and the executor of t, and its callback adds to events.
struct Page {
  test::TestApp t;
  std::vector<std::string> events;
  gallery::Controls page{t.app, t.exec, [this](const std::string& s) { events.push_back(s); }};
  AppWindow* w = nullptr;

  // The build callback holds this, so a Page has to stay where it was made.
  Page() { w = &t.open([this](AppWindow& win) { return page.render(win); }, {800, 600}); }

  // Polls the page first, so that what the poll reports is counted too, then leaves events empty:
  // each call returns only what came in since the one before.
  std::vector<std::string> take() {
    page.poll();
    return std::exchange(events, {});
  }
};

TEST(Controls, ClicksReportAndDisabledTakesNone) {
  Page p;
  using V = std::vector<std::string>;
  p.t.click("sw");
  p.t.click("seg-2");
  p.t.click("st-0");
  p.t.click("b-off");
  p.t.click("b-primary");
  // Five clicks, four reports: b-off adds nothing between the step and b-primary.
  EXPECT_EQ(p.take(), (V{R"({"switch":"sw","on":false})", R"({"segment":"seg","index":2})", R"({"step":"st","by":-1})",
                         R"({"click":"b-primary"})"}));
  // Switch off: the track in the border colour; the selected option on the primary colour.
  EXPECT_TRUE(p.w->find("sw")->element->style.background == theme(p.t.app).border);
  // The step by -1 leaves 2 showing. The value is found by its place, the first child of the
  // stepper's second child, so a change to that layout breaks this line.
  EXPECT_EQ(p.w->find("st")->element->children[1].children[0].text, "2");
  EXPECT_TRUE(p.w->find("seg-2")->element->style.background == theme(p.t.app).primary);
  EXPECT_FLOAT_EQ(p.w->bounds_of("b-primary")->h, 28);
  EXPECT_FLOAT_EQ(p.w->bounds_of("sw")->w, 28);
  EXPECT_FLOAT_EQ(p.w->bounds_of("sw")->h, 16);
}

TEST(Controls, EnterAndSpacePressTheFocusedControl) {
  Page p;
  using V = std::vector<std::string>;
  // The cases share one page, so what one switches or steps stays so for the next; an empty list
  // means that the key must report nothing.
  struct Case {
    const char* id;
    const char* key;
    V events;
  } cases[] = {
      {"b-primary", "enter", {R"({"click":"b-primary"})"}},
      {"b-ghost", "space", {R"({"click":"b-ghost"})"}},
      {"sw", "space", {R"({"switch":"sw","on":false})"}},
      {"seg-2", "enter", {R"({"segment":"seg","index":2})"}},
      {"st-1", "enter", {R"({"step":"st","by":1})"}},
      {"st-1", "a", {}},
  };
  for (const Case& c : cases) {
    // Without the focus the key would go elsewhere and the case would prove nothing, so the test
    // ends here.
    ASSERT_TRUE(p.t.focus(c.id, p.w)) << c.id;
    p.t.key(c.key, p.w);
    EXPECT_EQ(p.take(), c.events) << c.id << " " << c.key;
  }
  EXPECT_FALSE(p.t.focus("b-off", p.w)) << "a disabled button takes no focus";
  // The ring shows on the focused control only.
  p.t.focus("b-ghost", p.w);
  EXPECT_FLOAT_EQ(p.w->find("b-ghost")->element->style.outline_width, 2);
  EXPECT_FLOAT_EQ(p.w->find("b-primary")->element->style.outline_width, 0);
}

TEST(Controls, AKeyPressIsNotAMouseClickAndARepeatPressesNothing) {
  test::TestApp t;
  std::vector<Click> clicks;
  // Made once, outside the build, so that the button has the same handle each time the window is
  // built.
  FocusHandle h = t.app.focus_handle();
  AppWindow& w = t.open([&](AppWindow& win) {
    return div().size(pct(100), pct(100))
        .child(Button("b").label("B").focus(h).on_click([&](const Click& c, EventContext&) { clicks.push_back(c); })
                   .render(win.app()));
  });
  t.click("b", &w);
  ASSERT_TRUE(t.focus("b", &w));
  t.key("shift-enter", &w);
  // Made by hand to set the repeat flag and sent through the platform, so the test runs the loop
  // itself before it counts.
  KeyEvent held = test::key_event("enter");
  held.repeat = true;
  t.platform.send_key(0, held);
  t.run_until_idle();
  // Three inputs, two clicks: the mouse's and shift-enter's; the repeated enter adds none.
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_TRUE(clicks[0].mouse);
  EXPECT_FALSE(clicks[1].mouse);
  EXPECT_EQ(clicks[1].mods, mod_shift);
  EXPECT_EQ(clicks[1].count, 1);
}

TEST(Controls, TooltipAfterHalfASecondAndGoneOutside) {
  Page p;
  p.t.hover("b-primary");
  // One millisecond short of the delay; the next advance brings it to exactly 500.
  p.t.exec.advance(Millis(499));
  EXPECT_FALSE(p.w->tooltip());
  p.t.exec.advance(Millis(1));
  ASSERT_TRUE(p.w->tooltip());
  ASSERT_EQ(p.w->tooltip()->children.size(), 1u);
  EXPECT_EQ(p.w->tooltip()->children[0].text, "Save it (Ctrl+S)");
  // No time is advanced after this, so the tooltip has to go with the move itself.
  p.t.hover("outside");
  EXPECT_FALSE(p.w->tooltip());
}

TEST(Menus, OpenPickAndCloseByAnOutsidePressThatStillClicks) {
  Page p;
  using V = std::vector<std::string>;
  p.t.click("menu-button");
  EXPECT_EQ(p.take(), V{R"({"menu":"open"})"});
  ASSERT_TRUE(p.w->bounds_of("m-copy"));
  p.t.click("m-paste");
  EXPECT_EQ(p.take(), V{}) << "a disabled row picks nothing";
  p.t.click("outside");
  // One press does both, in this order: the menu closes, then the button under the pointer gets
  // its click. That it reports closing here also shows that the press on the disabled row left it
  // open.
  EXPECT_EQ(p.take(), (V{R"({"menu":"closed"})", R"({"click":"outside"})"}));
  p.t.click("menu-button");
  p.t.click("m-about");
  // A pick is reported alone, with no "closed" after it.
  EXPECT_EQ(p.take(), (V{R"({"menu":"open"})", R"({"menu_pick":"m-about"})"}));
  EXPECT_FALSE(p.w->bounds_of("m-copy")) << "closed after the pick";
  // Keys: down skips the disabled row and the separator.
  p.t.click("menu-button");
  p.take();
  p.t.key("down");
  p.t.key("down");
  p.t.key("enter");
  EXPECT_EQ(p.take(), V{R"({"menu_pick":"m-about"})"});
}

TEST(Prompt, KeysChooseEscapeAnswersNothingCriticalNeedsAChoice) {
  Page p;
  using V = std::vector<std::string>;
  p.t.click("ask");
  ASSERT_TRUE(p.w->bounds_of("prompt-button-1"));
  // The prompt opens with its first button focused, so one tab moves to the second and enter
  // answers 1.
  p.t.key("tab");
  p.t.key("enter");
  EXPECT_EQ(p.take(), V{R"({"prompt":1})"});
  p.t.click("ask");
  p.t.key("escape");
  EXPECT_EQ(p.take(), V{R"({"prompt":null})"});
  p.t.click("ask-critical");
  p.t.click("outside");
  p.t.key("enter");
  EXPECT_EQ(p.take(), V{}) << "nothing focused at critical; the backdrop swallows the press";
  // At critical the first tab lands on the first button, hence 0 here where the same keys gave 1
  // above. It also shows the prompt outlived the press and the enter.
  p.t.key("tab");
  p.t.key("enter");
  EXPECT_EQ(p.take(), V{R"({"prompt":0})"});
}

TEST(Prompt, ASecondWaitsForTheFirstAndAClosedWindowAnswersNothing) {
  Page p;
  // Both are asked for before the loop runs, so the second is already waiting when the first is
  // shown.
  auto first = prompt(*p.w, p.t.exec, PromptLevel::info, "First", "one\ntwo", {"OK", "No"});
  auto second = prompt(*p.w, p.t.exec, PromptLevel::info, "Second", "", {"OK"});
  p.t.run_until_idle();
  EXPECT_EQ(p.w->find("prompt")->element->children.size(), 3u) << "the first card: message, detail, buttons";
  p.t.click("prompt-button-1");
  // Two layers: the outer says whether an answer has come, the inner holds the button's index or
  // an error.
  auto a = first.try_take();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, 1);
  EXPECT_FALSE(p.w->bounds_of("prompt-button-1")) << "the second, with one button";
  // Closed with the second prompt still open: its result must arrive as an error, not stay
  // pending.
  p.t.app.close_window(p.w);
  p.t.run_until_idle();
  auto b = second.try_take();
  ASSERT_TRUE(b);
  EXPECT_FALSE(*b);
  EXPECT_EQ(b->error().message(), "sender gone");
}

}  // namespace
}  // namespace kit

#include <algorithm>
#include <cmath>
#include <limits>

#include "desktop/kit/chart.hpp"
#include "desktop/ui/render/atlas.hpp"

namespace {

TEST(Chart, ASeriesInNoColourAddsNothingToTheScene) {
  ui::test::TestApp t;
  // Draws the series in a new window and counts the path vertices of the painted scene, so two
  // sets of series can be compared by number.
  auto vertices = [&](std::vector<kit::ChartSeries> series) {
    kit::AreaChart c;
    for (int i = 0; i < 50; i++) c.labels.push_back(std::to_string(i));
    c.series = std::move(series);
    ui::AppWindow& w = t.open([c](ui::AppWindow& win) { return kit::area_chart(win.app(), "chart", c, {300, 150}); });
    t.run_until_idle();
    ui::Scene scene;
    ui::Atlas mono(ui::Atlas::Format::alpha8, 256), color(ui::Atlas::Format::rgba8, 256);
    w.paint(scene, mono, color);
    return scene.path_vertices().size();
  };
  std::vector<float> wave, flat(50, 100.0f);
  // Climbs from 20 to 80 in tens and falls back at every seventh point: i = 6 gives 80, i = 7
  // gives 20.
  for (int i = 0; i < 50; i++) wave.push_back(float(20 + i % 7 * 10));
  kit::ChartSeries shown{wave, ui::Color::hex(0x3b82f6), ui::Color{0.2f, 0.4f, 1, 0.2f}, false};
  kit::ChartSeries scale{flat, ui::Color{0, 0, 0, 0}, ui::Color{0, 0, 0, 0}, false};
  std::size_t alone = vertices({shown});
  EXPECT_GT(alone, 0u);
  EXPECT_EQ(vertices({scale, shown}), alone) << alone;
  kit::ChartSeries fill_only = shown;
  fill_only.stroke = ui::Color{0, 0, 0, 0};
  // 50 points make 49 steps; at two triangles of three vertices each that is 294, with no stroke
  // to add to it.
  EXPECT_EQ(vertices({fill_only}), 2 * 49 * 3u) << "two triangles a step of the flattened line";
}

// A time label under either end of the plot stays inside the chart's box,
// flush with its edge; one between is centred under its point.
TEST(Chart, TheLabelsAtTheEndsStayInsideTheChart) {
  ui::test::TestApp t;
  kit::AreaChart c;
  for (int i = 0; i < 25; i++) c.labels.push_back(i == 0 ? "-0:10" : i == 24 ? "-0:00" : "-0:05");
  c.tick_margin = 12;
  c.series = {{std::vector<float>(25, 50.0f), ui::Color::hex(0x3b82f6), ui::Color{0, 0, 0, 0}, false}};
  ui::AppWindow& w = t.open([c](ui::AppWindow& win) {
    // The padding moves the chart off the window's edge, so a label held to the window instead of
    // the chart would fail.
    return ui::div().p(ui::px(40)).child(kit::area_chart(win.app(), "chart", c, {300, 150}));
  });
  auto chart = w.bounds_of("chart");
  ASSERT_TRUE(chart);
  std::vector<ui::Rect> labels;
  for (const auto& n : w.nodes())
    if (n.element->kind == ui::ElementKind::text) labels.push_back(n.element->bounds);
  // Of the 25 labels only three are drawn: both ends and the middle one.
  ASSERT_EQ(labels.size(), 3u);
  std::sort(labels.begin(), labels.end(), [](const ui::Rect& a, const ui::Rect& b) { return a.x < b.x; });
  EXPECT_NEAR(labels[0].x, chart->x, 0.01f) << "the first label from the chart's left edge";
  EXPECT_NEAR(labels[2].x + labels[2].w, chart->x + chart->w, 0.01f) << "the last one to its right edge";
  EXPECT_NEAR(labels[1].x + labels[1].w / 2, chart->x + chart->w / 2, 0.01f) << "the middle one under its point";
}

TEST(Chart, SegmentsAreEachTheirOwnLineAndABadOneIsSkipped) {
  ui::test::TestApp t;
  ui::Scene scene;
  ui::Atlas mono(ui::Atlas::Format::alpha8, 256), color(ui::Atlas::Format::rgba8, 256);
  ui::PaintContext cx{scene, t.app.text(), mono, color};
  float nan = std::numeric_limits<float>::quiet_NaN();
  kit::paint_segments({{{0, 0}, {10, 0}}, {{0, nan}, {5, 5}}, {{0, 20}, {10, 20}}}, ui::Color::hex(0xff0000))(
      {100, 50, 40, 40}, cx);
  // Start the wrong way round, so the first vertex sets both.
  float top = 1e9, bottom = -1e9;
  bool between = false;
  for (auto& v : scene.path_vertices()) {
    top = std::min(top, v.y), bottom = std::max(bottom, v.y);
    // The lines lie at y 50 and 70, so this band is clear of both. The skipped segment's good end,
    // 5 moved to 55, would fall inside it.
    between = between || (v.y > 52 && v.y < 68);
  }
  ASSERT_FALSE(scene.path_vertices().empty());
  // Moved by the origin, 1 px wide with its feather, and no join between them.
  EXPECT_NEAR(top, 49, 0.6f);
  // 20 moved by 50 is 70, and half the width with the feather adds about 1.
  EXPECT_NEAR(bottom, 71, 0.6f);
  EXPECT_FALSE(between);
}

}  // namespace

// The status bar's texts and levels, the memory status and its chart, the
// pieces drawn from a model (the chips, the guard chip, the pop-up), and the
// pieces as a window hosts them, with the usage pop-up's own state.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "desktop/app/views/status/items.hpp"
#include "desktop/app/views/status/memory.hpp"
#include "desktop/app/views/status/status_bar.hpp"
#include "desktop/app/views/status/texts.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/ui/render/atlas.hpp"
#include "desktop/ui/render/scene.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith::status;
namespace cu = varlith::core::usage;
namespace cm = varlith::core::metrics;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double GiB = 1024.0 * 1024 * 1024;

// Thresholds count as reached when equalled, and a list shorter than two keeps the default for
// what it lacks: with {70}, 69 is level 0 and 94.9 is level 1, since the second threshold is still
// 95.
TEST(StatusTexts, LevelsResetsAndLabels) {
  EXPECT_EQ(usage_level(80, {}), 1);
  EXPECT_EQ(usage_level(79.9, {}), 0);
  EXPECT_EQ(usage_level(95, {}), 2);
  EXPECT_EQ(usage_level(94.9, {70}), 1);
  EXPECT_EQ(usage_level(69, {70}), 0);
  // NaN fails both comparisons and so falls through to level 0.
  EXPECT_EQ(usage_level(kNaN, {}), 0);

  const std::int64_t now = 1'700'000'000'000;
  // Each case is an offset from the fixed now. Units are rounded down, so 47 h 59 min still reads
  // 47 h and the text turns to days at exactly 48 h; a reset already past reads 0 min.
  struct { std::int64_t ahead; std::string text; } resets[] = {
      {59 * 60000, "resets in 59 min"}, {5 * 3600000, "resets in 5 h"}, {(47 * 60 + 59) * 60000LL, "resets in 47 h"},
      {48 * 3600000LL, "resets in 2 days"}, {-1000, "resets in 0 min"}};
  for (auto& r : resets) EXPECT_EQ(reset_text(now + r.ahead, now), r.text) << r.ahead;
  // A reset time of zero counts as none and gives no text.
  EXPECT_EQ(reset_text(0, now), "");
  EXPECT_EQ(reset_text(now, -5), "resets in 0 min");  // a clock before 1970 is the reset time itself

  // The cases follow the order of the choice: a label wins over the minutes and loses its control
  // character, the weekly kind wins over 7 minutes, and a window without minutes falls back to its
  // id.
  struct { cu::UsageWindow w; std::string label; } windows[] = {
      {{.id = "five", .minutes = 300}, "5h"},     {{.id = "d", .minutes = 1440}, "1d"},
      {{.id = "m", .minutes = 90}, "90m"},        {{.id = "w", .minutes = 10080}, "week"},
      {{.id = "w", .kind = "weekly", .minutes = 7}, "week"}, {{.id = "opus", .minutes = 0}, "opus"},
      {{.id = "x", .label = "Sonnet\x1b", .minutes = 300}, "Sonnet"}};
  for (auto& w : windows) EXPECT_EQ(usage_window_label(w.w), w.label);

  EXPECT_EQ(usage_agent_title("qwen"), "Qwen");
  EXPECT_EQ(usage_agent_title(""), "");
  // This name has a case of its own that keeps it in lower case; without it the general rule would
  // capitalise it as it does qwen.
  EXPECT_EQ(usage_agent_title("opencode"), "opencode");
  // Capitalising can lengthen the text: the one letter ß becomes two.
  EXPECT_EQ(usage_agent_title("ßeta"), "SSeta");
  // Unlike the usage title, the guard title leaves an unlisted agent's first letter as it is.
  EXPECT_EQ(guard_agent_title("aider"), "aider");
}

TEST(StatusTexts, GuardLines) {
  cu::GuardAgent work{.agent = "claude", .profile = "work", .state = "go", .left = 0.42, .timeLeft = 0.5, .guarded = true};
  EXPECT_EQ(guard_agent_line(work), "Claude (work): goes on, 42% of the week left with 50% of its time");
  // Just the flag changes, so the second text is the first with a suffix. The suffix names the
  // agent without its profile.
  work.guarded = false;
  EXPECT_EQ(guard_agent_line(work),
            "Claude (work): goes on, 42% of the week left with 50% of its time. Claude does not stop for a Stop hook: "
            "not guarded");
  EXPECT_EQ(guard_agent_line({.agent = "claude", .state = "nodata", .guarded = true}),
            "Claude: no data (no reading), a loop goes on");
  // A stop without a reason ends in a space, as the reason is put in unconditionally; the exact
  // comparison holds that.
  EXPECT_EQ(guard_agent_line({.agent = "codex", .state = "stop", .guarded = true}), "Codex: would stop. ");
  // 0.125 is 12.5%, and halves round away from zero to 13. The time left is not given and reads
  // 0%.
  EXPECT_EQ(guard_agent_line({.agent = "codex", .state = "go", .left = 0.125, .guarded = true}),
            "Codex: goes on, 13% of the week left with 0% of its time");
  // Neither value can be cast to an integer as it is: NaN is taken as 0, and 1e300 is held at the
  // largest 64-bit integer.
  EXPECT_EQ(guard_agent_line({.agent = "codex", .state = "go", .left = kNaN, .timeLeft = 1e300, .guarded = true}),
            "Codex: goes on, 0% of the week left with 9223372036854775807% of its time");
  EXPECT_EQ(share_text(0.004), "0%");
}

TEST(StatusTexts, GuardChip) {
  auto go = [](std::string agent, double left) { return cu::GuardAgent{.agent = agent, .state = "go", .left = left, .guarded = true}; };
  cu::GuardAgent nodata{.agent = "gemini", .state = "nodata", .guarded = true};
  // The smallest share left makes the text, so 0.12 beats 0.30. An agent without data raises the
  // level from 0 to 1, a guarded stop overrides the rest with level 2, and an agent that is not
  // guarded is passed over even when it would stop. In the last case claude has no share, which
  // counts as all of it left, so codex's 50% is shown.
  struct { std::vector<cu::GuardAgent> agents; std::string text; int level; } cases[] = {
      {{go("claude", 0.30), go("codex", 0.12), nodata}, "guard 12% · no data", 1},
      {{go("claude", 0.30), go("codex", 0.12)}, "guard 12%", 0},
      {{go("claude", 0.30), {.agent = "codex", .profile = "p", .state = "stop", .left = 0.02, .guarded = true}},
       "guard: stop · Codex (p) 2% left", 2},
      {{{.agent = "claude", .state = "stop", .left = 0.0}}, "guard: nothing guarded", 1},
      {{nodata}, "guard: no data", 1},
      {{{.agent = "claude", .state = "go", .guarded = true}, go("codex", 0.5)}, "guard 50%", 0},
  };
  for (auto& c : cases) {
    // The text and level come from the agents alone; guard_chip does not look at the on flag,
    // which the drawing of the chip depends on.
    GuardChip chip = guard_chip({true, c.agents});
    EXPECT_EQ(chip.text, c.text);
    EXPECT_EQ(chip.level, c.level) << c.text;
  }
}

// A swap total of nullopt means it is not known, while 0 means the machine has no swap; the tests
// below rely on the difference. The default window is ten minutes in milliseconds.
cm::Metrics metrics(double mem_total, std::optional<double> swap_total, std::vector<cm::Sample> samples, std::uint64_t window = 600000) {
  cm::Metrics m;
  m.window = window;
  m.machine.memTotal = mem_total;
  m.machine.swapTotal = swap_total;
  m.samples = std::move(samples);
  return m;
}

TEST(MemoryStatus, LevelsFromSamples) {
  // Out of 16 GiB, 15.5 is about 96.9%, 14.6 is 91.25% and 12 is 75%. The cases at 8 GiB hold
  // memory at 50%, so their level comes from swap alone: 74 is still Ok, 75 is Warn and 92 is
  // Critical.
  struct { double mem_used; std::optional<double> swap_pct; MemoryLevel level; } cases[] = {
      {15.5 * GiB, std::nullopt, MemoryLevel::Critical}, {14.6 * GiB, std::nullopt, MemoryLevel::Warn},
      {12 * GiB, std::nullopt, MemoryLevel::Ok},         {8 * GiB, 74, MemoryLevel::Ok},
      {8 * GiB, 75, MemoryLevel::Warn},                  {8 * GiB, 92, MemoryLevel::Critical},
      {15.2 * GiB, 95, MemoryLevel::Critical},
  };
  for (auto& c : cases) {
    cm::Sample s{.at = 1000, .memUsed = c.mem_used};
    // The percentage is turned back into bytes of the 4 GiB total, so 75 becomes 3 GiB. Without
    // one, swapUsed stays unset.
    if (c.swap_pct) s.swapUsed = *c.swap_pct / 100 * 4 * GiB;
    auto st = memory_status_from_samples(metrics(16 * GiB, 4 * GiB, {s}));
    EXPECT_EQ(st.level, c.level) << c.mem_used / GiB << " " << c.swap_pct.value_or(-1);
  }
  // No samples: nothing known but the lack of swap.
  auto none = memory_status_from_samples(metrics(16 * GiB, 0.0, {}));
  // Passes just when all three are empty, since any one with a value makes the condition true.
  EXPECT_FALSE(none.mem_percent || none.swap_percent || none.level);
  EXPECT_TRUE(none.no_swap);
  // Knowing that there is no swap is not enough to make the memory piece appear.
  EXPECT_FALSE(varlith::workspace::model::shows_memory(none));

  auto no_swap = memory_status_from_samples(metrics(16 * GiB, 0.0, {{.at = 1, .memUsed = 8 * GiB}}));
  EXPECT_EQ(memory_chips_text(no_swap), "mem 50% · no swap");
  // Used swap without a total gives no percentage, and it must not be read as "no swap" either, so
  // the text stops after the memory.
  auto unknown = memory_status_from_samples(metrics(16 * GiB, std::nullopt, {{.at = 1, .memUsed = 8 * GiB, .swapUsed = 1.0}}));
  EXPECT_EQ(memory_chips_text(unknown), "mem 50%");
  // The sample still gives a chart point, with no swap value, so the time axis keeps its place for
  // it.
  EXPECT_TRUE(unknown.swap_points.at(0).swap == std::nullopt);
}

TEST(MemoryStatus, ChartPointsAndMetrics) {
  const std::int64_t t = 10'000'000;
  // The window is 600000 ms and ends at the newest sample, which lies at x = 1. A sample 300000 ms
  // older is at 0.5, and one 900000 ms older is at 1 - 1.5 = -0.5, outside the chart.
  auto st = memory_status_from_samples(metrics(16 * GiB, 4 * GiB,
                                               {{.at = t - 900000, .swapUsed = 1 * GiB},
                                                {.at = t - 300000},
                                                {.at = t, .memUsed = 8 * GiB, .swapUsed = 2 * GiB}}));
  // An assertion that ends the test, because the lines below index the points.
  ASSERT_EQ(st.swap_points.size(), 3u);
  EXPECT_FLOAT_EQ(st.swap_points[0].x, -0.5f);  // the chart clamps it to the left edge
  EXPECT_FLOAT_EQ(*st.swap_points[0].swap, 25);
  EXPECT_FLOAT_EQ(st.swap_points[1].x, 0.5f);
  EXPECT_FALSE(st.swap_points[1].swap);
  // The chips take the newest sample: 8 of 16 GiB and 2 of 4 GiB.
  EXPECT_EQ(memory_chips_text(st), "mem 50% · swap 50%");

  varlith::core::machines::MachineMetrics mm;
  mm.window = 0;  // taken as at least 1
  // A swap total of 0 wins over the 3 bytes said to be used, so the text below is "no swap";
  // memory is 1 of 4, or 25%.
  mm.latest = {.at = 5, .memUsed = 1, .memTotal = 4, .swapUsed = 3, .swapTotal = 0};
  // A value above 100 passes through the model unchanged, as checked below; it is the painting
  // that clamps.
  mm.series = {{.at = 5, .swapPct = 140}};
  // The level's text must match exactly: an empty or capitalised word gives no level, not Ok.
  struct { std::string level; std::optional<MemoryLevel> want; } levels[] = {
      {"ok", MemoryLevel::Ok}, {"warn", MemoryLevel::Warn}, {"critical", MemoryLevel::Critical}, {"", std::nullopt}, {"Warn", std::nullopt}};
  for (auto& l : levels) EXPECT_EQ(memory_status_from_metrics(mm, l.level).level, l.want) << l.level;
  auto r = memory_status_from_metrics(mm, "ok");
  EXPECT_EQ(memory_chips_text(r), "mem 25% · no swap");
  EXPECT_FLOAT_EQ(*r.swap_points.at(0).swap, 140);
  // Figures without a total: nothing to show.
  mm.latest = {.at = 5, .memUsed = 1, .swapUsed = 1};
  // Without totals neither figure can become a percentage, and the level "ok" alone does not make
  // the piece show.
  EXPECT_FALSE(varlith::workspace::model::shows_memory(memory_status_from_metrics(mm, "ok")));
}

// The y extent and the covered columns of the triangles painted in a colour.
struct Painted {
  // The extremes start reversed so that the first matching vertex sets both. With no match they
  // keep these values, so vertices should be looked at first.
  float top = 1e9, bottom = -1e9;
  std::set<int> columns;
  std::size_t vertices = 0;
};
Painted painted(const ui::Scene& s, ui::Color c) {
  Painted p;
  auto v = s.path_vertices();
  // Vertices come in threes, one triangle each; the bound also ends the loop at once for an empty
  // list.
  for (std::size_t i = 0; i + 2 < v.size(); i += 3) {
    // Scene colours are compared as multiplied by their alpha. Red and green of the first vertex
    // are enough to tell the two colours of the chart test apart, but colours differing in blue
    // alone would be confused.
    if (std::abs(v[i].r - c.r * c.a) > 0.01f || std::abs(v[i].g - c.g * c.a) > 0.01f) continue;
    for (std::size_t k = i; k < i + 3; k++) {
      p.top = std::min(p.top, v[k].y), p.bottom = std::max(p.bottom, v[k].y);
      p.vertices++;
    }
    // A triangle is counted in the pixel column of its centre, so a wide one adds a single column;
    // the count shows how many separate pieces were painted along x.
    float cx = (v[i].x + v[i + 1].x + v[i + 2].x) / 3;
    p.columns.insert(int(std::floor(cx)));
  }
  return p;
}

TEST(MemoryChart, GuideDashesAndBrokenLine) {
  ui::test::TestApp t;
  ui::Scene scene;
  ui::Color guide = ui::Color::hex(0x336699), line = ui::Color::hex(0xcc3300);
  ui::Atlas mono(ui::Atlas::Format::alpha8, 256), color(ui::Atlas::Format::rgba8, 256);
  ui::PaintContext cx{scene, t.app.text(), mono, color};
  // The nullopt and the NaN both break the line, which leaves one stretch from 0 to 0.3 and
  // another from 0.9 to 1. The 200 tests the clamping to the top.
  std::vector<ChartPoint> pts = {{0, 10}, {0.3f, 20}, {0.5f, std::nullopt}, {0.7f, float(kNaN)}, {0.9f, 200}, {1, 50}};
  // The first call makes the painter and the second runs it in a box at (100, 40), 72 wide and 16
  // high.
  paint_memory_chart(pts, guide, line)({100, 40, 72, 16}, cx);
  Painted g = painted(scene, guide);
  // g = 40 + 15 - 0.75 × 14 = 44.5: the 1 px line covers row 44 with its feather.
  EXPECT_GE(g.top, 43.5f);
  EXPECT_LE(g.bottom, 45.5f);
  // Enough columns to run along the chart; together with the upper bound below this tells dashes
  // from a short mark and from a full line.
  EXPECT_GE(g.columns.size(), 12u);
  EXPECT_LT(g.columns.size(), 72u);  // dashed, not solid
  Painted l = painted(scene, line);
  EXPECT_GT(l.vertices, 0u);
  // The box begins at y = 40; the 1.5 px leave room for the line's own thickness and its soft
  // edge.
  EXPECT_GE(l.top, 40 - 1.5f);  // 200 % clamped to the top

  // A scene of its own, as the first one still holds the triangles painted above.
  ui::Scene empty;
  ui::PaintContext ecx{empty, t.app.text(), mono, color};
  // A chart with nothing but a gap draws no line and must not fail on having no first value.
  paint_memory_chart({{0.5f, std::nullopt}}, guide, line)({0, 0, 72, 16}, ecx);
  EXPECT_EQ(painted(empty, line).vertices, 0u);
}

// The default of 300 minutes gives the label 5h seen in the expected texts.
cu::UsageWindow win(double used, std::int64_t minutes = 300) { return {.id = "w", .minutes = minutes, .usedPercent = used}; }

// Draws the pieces from a model that each test edits. The window's render function reads m through
// this on every frame, so a change made after draw() appears once the window is refreshed.
struct StatusBar : ::testing::Test {
  ui::test::TestApp t;
  StatusBarModel m;
  StatusBar() {
    m.shown.name = "here";
    // Claude has two windows, codex has more than a chip shows and a NaN among them, and gemini
    // has a window but a state other than ok.
    m.shown.usage = cu::Usage{{{.agent = "claude", .state = "ok", .windows = {win(40), win(85, 10080)}},
                               {.agent = "codex", .state = "ok", .windows = {win(1), win(2), win(3), win(99), win(kNaN)}},
                               {.agent = "gemini", .state = "limited", .windows = {win(5)}}},
                              {80, 95}, std::nullopt};
  }
  // The bar is pushed to the bottom of a 1280 by 800 window, as in a main window. The pop-up is
  // added last, inside the bar it is placed against.
  ui::AppWindow& draw() {
    return t.open([this](ui::AppWindow& w) {
      const varlith::Palette p = varlith::palette(w.app());
      ui::Element bar = ui::div().id("status").flex_row().items(ui::Align::center).h(ui::px(26));
      bar.child(render_usage_area(m, p));
      // Taken by value because the elements of an initializer list are const and could not be
      // moved from.
      for (auto piece : {render_ptys_badge(m, "status-ptys", m.shown, p), render_guard_item(m, p), render_memory_item(m, p)})
        if (piece) bar.child(std::move(*piece));
      if (m.status_popup_open) bar.child(render_status_popup(m, p));
      return ui::div().size(ui::pct(100), ui::pct(100)).flex_col().justify(ui::Justify::end).child(std::move(bar));
    }, {1280, 800});
  }
  // Joins the texts under the first node whose path ends in id, each followed by a bar. The result
  // "(none)" means no such node, which differs from the empty string of a node without text.
  static std::string texts(const ui::AppWindow& w, const std::string& id) {
    std::string out;
    auto& nodes = w.nodes();
    for (std::size_t i = 0; i < nodes.size(); i++) {
      // The length is compared first, since the unsigned subtraction would wrap round for a path
      // shorter than the id.
      if (nodes[i].path.size() < id.size() || nodes[i].path.substr(nodes[i].path.size() - id.size()) != id) continue;
      // A node's descendants follow it directly in the list, and end is one past the last of them.
      for (std::size_t k = i; k < nodes[i].end; k++)
        if (nodes[k].element->kind == ui::ElementKind::text) out += nodes[k].element->text + "|";
      return out;
    }
    return "(none)";
  }
};

TEST_F(StatusBar, ChipsShowTheirWindowsAndTheHighestFill) {
  ui::AppWindow& w = draw();
  EXPECT_EQ(texts(w, "status-usage-chip-0"), "Claude|40%|5h|·|85%|week|");
  // Three of the five windows are written out; the 99 is left to the fill below.
  EXPECT_EQ(texts(w, "status-usage-chip-1"), "Codex|1%|5h|·|2%|5h|·|3%|5h|");
  // Gemini's state is "limited", so it gets no chip although it has a window.
  EXPECT_EQ(texts(w, "status-usage-chip-2"), "(none)");
  const ui::FrameNode* fill = w.find("status-usage-chip-0-fill");
  ASSERT_TRUE(fill);
  // The track is 32 wide and the highest window is at 85%, so the fill is 0.85 × 32 = 27.2.
  EXPECT_NEAR(fill->element->bounds.w, 27.2f, 0.5f);
  const ui::FrameNode* fill1 = w.find("status-usage-chip-1-fill");
  ASSERT_TRUE(fill1);
  EXPECT_NEAR(fill1->element->bounds.w, 0.99f * 32, 0.5f);  // the highest of all five, NaN passed over
  EXPECT_EQ(texts(w, "status-guard"), "(none)");
  EXPECT_EQ(texts(w, "status-metrics"), "(none)");
}

TEST_F(StatusBar, NoUsageGuardAndMemory) {
  // An agent that is ok but has no windows counts as no usage.
  m.shown.usage = cu::Usage{{{.agent = "claude", .state = "ok"}}, {}, std::nullopt};
  m.guard = cu::Guard{true, {{.agent = "claude", .state = "go", .left = 0.3, .guarded = true},
                             {.agent = "codex", .state = "go", .left = 0.12, .guarded = true},
                             {.agent = "gemini", .state = "nodata", .guarded = true}}};
  m.shown.memory = memory_status_from_samples(metrics(16 * GiB, 4 * GiB, {{.at = 1, .memUsed = 8 * GiB, .swapUsed = 1 * GiB}}));
  // The badge depends on the warning level, so the counts alone would not bring it up.
  m.shown.ptys = varlith::core::ptys::Ptys{.max = 256, .used = 250, .level = "warn"};
  ui::AppWindow& w = draw();
  // Looks for a part of the text, as the usage area holds the machine's name as well.
  EXPECT_NE(texts(w, "status-usage").find("No agent usage yet"), std::string::npos);
  EXPECT_EQ(texts(w, "status-guard"), "guard 12% · no data|");
  EXPECT_EQ(texts(w, "status-metrics"), "mem 50% · swap 25%|");
  EXPECT_EQ(texts(w, "status-ptys"), "⚠|PTY 250/256|");
  const ui::FrameNode* chart = w.find("status-metrics-chart");
  ASSERT_TRUE(chart);
  EXPECT_EQ(chart->element->bounds.w, 72);
  EXPECT_EQ(chart->element->bounds.h, 16);
  // The agents stay in the guard, so the chip goes because of the flag alone.
  m.guard->on = false;
  w.refresh();
  t.run_until_idle();
  EXPECT_EQ(texts(w, "status-guard"), "(none)");
}

TEST_F(StatusBar, PopupListsTheMachinesByNumber) {
  m.status_popup_open = true;
  // Has a name but no usage or memory, so it draws nothing and still uses up number 1.
  MachineStatus empty{.name = "idle"};
  MachineStatus other{.name = "far", .machine = varlith::core::state::RemoteTarget{"far", "far"}};
  // Five windows, to check that the pop-up stops after three: index 2 exists below and index 3
  // does not.
  other.usage = cu::Usage{{{.agent = "codex", .state = "ok", .windows = {win(100), win(1), win(2), win(3), win(4)}}}, {}, {}};
  m.entries = {m.shown, empty, other};
  ui::AppWindow& w = draw();
  EXPECT_NE(texts(w, "status-pop").find("USAGE AND MEMORY"), std::string::npos);
  EXPECT_TRUE(w.find("pop-machine-0"));
  EXPECT_FALSE(w.find("pop-machine-1"));
  EXPECT_TRUE(w.find("pop-machine-2"));
  EXPECT_TRUE(w.find("pop-usage-2-0-2"));
  EXPECT_FALSE(w.find("pop-usage-2-0-3"));
  // The id counts machine, agent and window. The pop-up writes the label before the percentage,
  // the reverse of the chip.
  EXPECT_EQ(texts(w, "pop-usage-2-0-0"), "5h|100%|");
  // One machine's OS logo has an id of its own in each place.
  EXPECT_TRUE(w.find("os-status-local"));
  EXPECT_TRUE(w.find("os-pop-local"));
  EXPECT_TRUE(w.find("os-pop-far"));
}


// The machines the bar and its pop-up show as the host's services tell them:
// the focused terminal's machine when it is another, under the name its tab
// gives it; in the pop-up this machine first, then the account's machines
// that are online and reachable, never this machine a second time; each
// coloured by its slot.
namespace sapi = varlith::workspace::api;
namespace smodel = varlith::workspace::model;
using varlith::core::state::LocalTarget;
using varlith::core::state::RemoteTarget;

// Answers from plain fields that a test sets and records what is opened, so the model and the
// clicks can be checked without a real host. Items keep a pointer to it, so it must be declared
// before them.
struct ToldServices final : sapi::Services {
  smodel::Model held;
  std::optional<std::pair<SavedTarget, std::string>> focused;
  explicit ToldServices(ui::App& app) : held(smodel::make_model(app)) {}
  varlith::core::Connector connector_for(const SavedTarget&) const override { return varlith::core::local_connector(); }
  // The kinds opened, each with its machine.
  std::vector<std::pair<std::string, SavedTarget>> opened;
  void open(std::string_view kind, sapi::ItemArgs args) override { opened.emplace_back(kind, args.machine); }
  std::optional<std::pair<SavedTarget, std::string>> focused_session() const override { return focused; }
  void send_mux_command(std::string, std::optional<varlith::core::json::Value>) override {}
  ui::Poster poster() const override { return {}; }
  const smodel::Model& model() const override { return held; }
  // The slug matches an entry in the account's list below, which is how the test sees that this
  // machine is not listed twice.
  ThisMachine this_machine() const override { return {"own", "Mine"}; }
  // This machine has slot 0 both as the local target and by its slug, "a" has 1 and the others
  // share 2, so a wrong slot shows as a wrong colour.
  std::size_t machine_color_slot(const SavedTarget& t) const override {
    if (auto* r = std::get_if<RemoteTarget>(&t)) return r->slug == "own" ? 0 : r->slug == "a" ? 1 : 2;
    return 0;
  }
};

TEST(StatusMachines, TheShownMachineAndThePopupsMachinesFromTheServices) {
  ui::test::TestApp t;
  ToldServices s(t.app);
  auto machine = [](std::string slug, std::string name, bool online, std::string state, std::string tunnel = "") {
    varlith::core::machines::Machine m;
    m.slug = std::move(slug);
    m.name = std::move(name);
    m.online = online;
    m.status.state = std::move(state);
    m.status.tunnel = std::move(tunnel);
    return m;
  };
  // One machine for each rule: "a" is online with an empty state and stays, "own" is this machine,
  // "b" has no name and shows its slug, "c" is offline, and "d" is online but its tunnel is down.
  s.held.machines.update(t.app, [&](smodel::Machines& m, auto&) {
    m.account_machines = {machine("a", "Alpha", true, ""), machine("own", "Mine", true, "online"),
                          machine("b", "", true, "online"), machine("c", "Gamma", false, ""),
                          machine("d", "Delta", true, "online", "down")};
  });
  const varlith::Palette& p = varlith::palette(t.app);
  auto names = [](const std::vector<MachineStatus>& entries) {
    std::vector<std::string> out;
    for (auto& e : entries) out.push_back(e.name);
    return out;
  };

  StatusBarModel closed = status_bar_model(s, t.app, p, false);
  EXPECT_EQ(closed.shown.name, "Mine");
  EXPECT_EQ(closed.shown.machine, SavedTarget{LocalTarget{}});
  EXPECT_EQ(closed.shown.color, p.machine_colors[0]);
  // The entries are filled just for an open pop-up.
  EXPECT_TRUE(closed.entries.empty());

  StatusBarModel open = status_bar_model(s, t.app, p, true);
  EXPECT_EQ(names(open.entries), (std::vector<std::string>{"Mine", "Alpha", "b"}));
  EXPECT_EQ(open.entries[1].color, p.machine_colors[1]);
  EXPECT_EQ(open.entries[2].color, p.machine_colors[2]);

  s.focused = {RemoteTarget{"a", "Alpha (tab)"}, "work"};
  StatusBarModel remote = status_bar_model(s, t.app, p, false);
  // The tab's name is used and not "Alpha" from the account's list.
  EXPECT_EQ(remote.shown.name, "Alpha (tab)");
  EXPECT_EQ(remote.shown.machine, (SavedTarget{RemoteTarget{"a", "Alpha (tab)"}}));
  EXPECT_EQ(remote.shown.color, p.machine_colors[1]);
  // A machine the account does not list leaves this machine shown.
  s.focused = {RemoteTarget{"zz", "Gone"}, "work"};
  EXPECT_EQ(status_bar_model(s, t.app, p, false).shown.name, "Mine");
}

// The pieces as a window hosts them: the usage area on the left, the PTY
// warning, guard and memory on the right (none while they have nothing to
// say); the usage area opens and closes its pop-up, a press outside closes
// it and goes on, and the pop-up's and the pieces' clicks open their tabs.
TEST(StatusItems, PiecesInOrderAndTheUsagePopupKeepsItsOwnState) {
  ui::test::TestApp t;
  ToldServices s(t.app);
  // Must come before the makers are read, as it is what registers them.
  register_status_items(t.app);
  std::vector<sapi::StatusItemHandle> items;
  for (auto& make : sapi::status_item_makers(t.app)) items.push_back(make(t.app, sapi::ItemArgs{.services = &s}));
  // Ends the test on a wrong count, since the items are used by index from here on.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]->side(), sapi::StatusSide::left);
  for (std::size_t i = 1; i < items.size(); i++) EXPECT_EQ(items[i]->side(), sapi::StatusSide::right) << i;
  int other_clicks = 0;
  ui::AppWindow& w = t.open(
      [&](ui::AppWindow& win) {
        sapi::ItemContext cx{win, &s};
        ui::Element bar = ui::div().id("status").flex_row().h(ui::px(26));
        for (auto& item : items)
          if (auto e = item->render(cx)) bar.child(std::move(*e));
        // The pop-ups are added in a second pass, so they come after all the pieces among the
        // bar's children.
        for (auto& item : items)
          if (auto e = item->popup(cx)) bar.child(std::move(*e));
        ui::Element other = ui::div().id("other").size(ui::px(100), ui::px(100)).on_click(
            [&](const ui::MouseEvent&, ui::EventContext&) { other_clicks++; });
        return ui::div().size(ui::pct(100), ui::pct(100)).flex_col().child(std::move(other)).child(ui::div().grow()).child(
            std::move(bar));
      },
      {1280, 800});
  // Asks the item for its state and not the drawn tree, so the two can be checked against each
  // other.
  auto open = [&] { return usage_popup_open(*items[0]); };
  ASSERT_TRUE(w.find("status-usage"));
  EXPECT_FALSE(w.find("status-metrics"));
  EXPECT_FALSE(w.find("status-guard"));
  EXPECT_FALSE(w.find("status-ptys"));

  ASSERT_TRUE(t.click("status-usage", &w));
  t.run_until_idle();
  EXPECT_TRUE(open());
  EXPECT_TRUE(w.find("status-pop"));
  ASSERT_TRUE(t.click("status-pop", &w));
  EXPECT_TRUE(open()) << "a press inside keeps it";
  // The press on the area closes it on its way; the click does not open it again.
  ASSERT_TRUE(t.click("status-usage", &w));
  t.run_until_idle();
  EXPECT_FALSE(open());
  EXPECT_FALSE(w.find("status-pop"));
  ASSERT_TRUE(t.click("status-usage", &w));
  t.run_until_idle();
  ASSERT_TRUE(open());
  ASSERT_TRUE(t.click("other", &w));
  t.run_until_idle();
  EXPECT_FALSE(open());
  EXPECT_EQ(other_clicks, 1) << "the press is not consumed";
  // A machine of the pop-up opens its metrics and closes the pop-up.
  s.held.status.update(t.app, [&](smodel::LocalStatus& st, auto&) {
    // Gives this machine something to show; without it the pop-up would have no pop-machine-0 to
    // click.
    st.usage = cu::Usage{{{.agent = "claude", .state = "ok", .windows = {win(40)}}}, {80, 95}, std::nullopt};
  });
  ASSERT_TRUE(t.click("status-usage", &w));
  t.run_until_idle();
  ASSERT_TRUE(t.click("pop-machine-0", &w));
  t.run_until_idle();
  EXPECT_FALSE(open());
  ASSERT_EQ(s.opened.size(), 1u);
  EXPECT_EQ(s.opened[0], (std::pair<std::string, SavedTarget>{"metrics", LocalTarget{}}));

  // The right side's pieces show once the model has what they say.
  s.held.status.update(t.app, [&](smodel::LocalStatus& st, auto&) {
    st.memory_status = memory_status_from_samples(metrics(16 * GiB, 4 * GiB, {{.at = 1, .memUsed = 8 * GiB, .swapUsed = 1 * GiB}}));
  });
  s.held.ptys.update(t.app, [&](smodel::MachinePtys& p, auto&) {
    // PTY counts are kept by machine, so the entry must be under the local target that the bar is
    // showing.
    p.machine_ptys[LocalTarget{}] = varlith::core::ptys::Ptys{.max = 256, .used = 250, .level = "warn"};
  });
  w.refresh();
  t.run_until_idle();
  ASSERT_TRUE(w.find("status-metrics"));
  ASSERT_TRUE(w.find("status-ptys"));
  ASSERT_TRUE(t.click("status-metrics", &w));
  ASSERT_TRUE(t.click("status-ptys", &w));
  t.run_until_idle();
  // The list has grown over the whole test: the pop-up's machine first, then the memory piece,
  // then the PTY badge, which opens "ghosts".
  EXPECT_EQ(s.opened, (std::vector<std::pair<std::string, SavedTarget>>{
                          {"metrics", LocalTarget{}}, {"metrics", LocalTarget{}}, {"ghosts", LocalTarget{}}}));
}

}  // namespace

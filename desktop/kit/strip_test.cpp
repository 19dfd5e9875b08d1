// A strip's overflow over a row laid out as a row lays it out: what it shows
// at a width, how it settles instead of flickering, and which hidden items
// it measures again.
#include "desktop/kit/strip.hpp"

#include <gtest/gtest.h>

#include <map>

#include "desktop/ui/test/testkit.hpp"

namespace kit {
namespace {

TEST(StripFit, Cases) {
  using V = std::vector<std::size_t>;
  struct Case {
    const char* name;
    std::vector<float> widths;
    std::optional<std::size_t> pin;
    float available, reserve;
    V want;
  } cases[] = {
      {"nothing", {}, std::nullopt, 100, 0, {}},
      {"all fit within half a pixel", {50, 50}, std::nullopt, 107.6f, 0, {0, 1}},
      {"a prefix fits beside the more button", {50, 50, 50, 50}, std::nullopt, 200, 0, {0, 1}},
      {"the pin past the prefix drops kept items", {50, 50, 50, 50}, 3, 200, 0, {0, 3}},
      {"the pin alone when nothing else fits", {50, 50, 150}, 2, 200, 0, {2}},
      {"a pin already taken changes nothing", {50, 50, 50, 50}, 0, 200, 0, {0, 1}},
      {"the reserve comes off the room", {50, 50, 50}, std::nullopt, 170, 20, {0}},
  };
  for (auto& c : cases) EXPECT_EQ(fit_strip(c.widths, c.pin, c.available, 4, c.reserve, 72), c.want) << c.name;
}

// A strip whose row and children are laid out as a row would lay them.
struct FakeRow {
  StripState s;
  float row_width = 0;
  std::map<std::string, float> width;  // by key
  const std::vector<std::string>* inputs = nullptr;
  std::optional<float> limit;
  const StripMeasureFn* measure = nullptr;
  std::vector<std::size_t> frame(const std::vector<std::string>& keys, std::optional<std::size_t> pin) {
    auto v = layout_strip(s, keys, {}, pin, inputs, limit, measure);
    // Lay out what was drawn: in-row entries side by side 4 px apart.
    s.cell->row = {10, 0, row_width, 36};
    s.cell->children.clear();
    float x = 10;
    for (auto& e : s.entries) {
      float w = e.key == kMoreKey ? 60 : width[e.key];
      s.cell->children.push_back({e.in_row ? x : 0, 0, w, 30});
      if (e.in_row) x += w + 4;
    }
    return v;
  }
};

TEST(StripLayout, FirstFrameShowsAllThenSettlesWithHysteresis) {
  FakeRow r;
  std::vector<std::string> keys = {"a", "b", "c", "d"};
  for (auto& k : keys) r.width[k] = 100;
  r.row_width = 300;
  EXPECT_EQ(r.frame(keys, 3), (std::vector<std::size_t>{0, 1, 2, 3}));  // nothing measured yet
  EXPECT_TRUE(r.s.changed);
  auto second = r.frame(keys, 3);
  EXPECT_EQ(second, (std::vector<std::size_t>{0, 3}));  // 300 - 60 (more): two of 104
  EXPECT_TRUE(r.s.changed);
  EXPECT_EQ(r.frame(keys, 3), second);
  EXPECT_FALSE(r.s.changed);  // settled on the third frame
  EXPECT_EQ(r.s.widths.at(kMoreKey), 60);
  // A hidden item returns only with 8 px to spare while the row keeps its width.
  r.width["c"] = 100;
  r.width["d"] = 100;
  r.row_width = 300;
  EXPECT_EQ(r.frame(keys, 3), second);
  // Any change of the row's width refits at once.
  r.row_width = 420;
  r.frame(keys, 3);
  EXPECT_EQ(r.frame(keys, 3), (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(StripLayout, AnOverflowingRowShowsOneFewerAndHoldsIt) {
  FakeRow r;
  std::vector<std::string> keys = {"a", "b", "c"};
  for (auto& k : keys) r.width[k] = 100;
  r.row_width = 400;
  r.frame(keys, std::nullopt);
  EXPECT_EQ(r.frame(keys, std::nullopt).size(), 3u);
  // The items grew past the row although the last fit said they fitted.
  for (auto& k : keys) r.width[k] = 140;
  r.frame(keys, std::nullopt);  // measures the new widths: they changed, so it refits
  auto v = r.frame(keys, std::nullopt);
  EXPECT_LT(v.size(), 3u);
  EXPECT_EQ(r.frame(keys, std::nullopt), v);
}

std::vector<std::string> hidden_entries(const StripState& s) {
  std::vector<std::string> out;
  for (auto& e : s.entries)
    if (!e.in_row) out.push_back(e.key);
  return out;
}

TEST(StripLayout, AHiddenItemIsMeasuredAgainOnlyWhenItsInputsChange) {
  FakeRow r;
  std::vector<std::string> keys = {"a", "b", "c", "d", "e"};
  std::vector<std::string> inputs = {"1", "1", "1", "1", "1"};
  r.inputs = &inputs;
  for (auto& k : keys) r.width[k] = 100;
  r.row_width = 300;
  r.frame(keys, 4);
  auto settled = r.frame(keys, 4);
  EXPECT_EQ(settled, (std::vector<std::size_t>{0, 4}));  // the active one pinned
  EXPECT_TRUE(hidden_entries(r.s).empty());              // every hidden width is known
  r.frame(keys, 4);
  EXPECT_FALSE(r.s.changed);
  // "b" grows while hidden: it is drawn unseen once, then the fit knows its width.
  inputs[1] = "2";
  r.width["b"] = 20;
  r.frame(keys, 4);
  EXPECT_EQ(hidden_entries(r.s), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(r.s.changed);
  EXPECT_EQ(r.frame(keys, 4), (std::vector<std::size_t>{0, 1, 4}));
  EXPECT_EQ(r.s.widths.at("b"), 20);
  EXPECT_TRUE(hidden_entries(r.s).empty());
  // The active window moving to a hidden one pins it at once.
  EXPECT_EQ(r.frame(keys, 3), (std::vector<std::size_t>{0, 1, 3}));
  EXPECT_TRUE(r.s.changed);
  r.frame(keys, 3);
  EXPECT_FALSE(r.s.changed);
}

// Two hundred items 46 px wide, in a row 300 px wide.
void two_hundred_items(FakeRow& r, std::vector<std::string>& keys, std::vector<std::string>& inputs) {
  for (int i = 0; i < 200; i++) {
    keys.push_back("w" + std::to_string(i));
    inputs.push_back("1");
    r.width[keys.back()] = 46;
  }
  r.inputs = &inputs;
  r.row_width = 300;
}

// A row no wider than its window never draws the items that could not
// start inside it to measure them, however many there are; the pinned one
// is measured wherever it stands.
TEST(StripLayout, ItemsPastWhatTheWindowCouldShowAreNeverMeasured) {
  FakeRow r;
  std::vector<std::string> keys, inputs;
  two_hundred_items(r, keys, inputs);
  r.limit = 500;
  auto frame = [&](std::optional<std::size_t> pin) { return r.frame(keys, pin); };
  frame(199);  // the first frame has no row width yet: all are drawn
  for (int i = 0; i < 3; i++) frame(199);
  EXPECT_FALSE(r.s.changed);
  EXPECT_EQ(frame(199), (std::vector<std::size_t>{0, 1, 2, 199}));  // 300 - 60 (more): three and the pin
  // Every item is 50 px with its gap: ten start inside 500 px.
  inputs[5] = inputs[150] = "2";
  r.width["w5"] = 30;
  frame(199);
  EXPECT_EQ(hidden_entries(r.s), (std::vector<std::string>{"w5"})) << "the one far past the window is left";
  EXPECT_TRUE(r.s.changed);
  frame(199);
  EXPECT_FALSE(r.s.changed);
  EXPECT_EQ(r.s.widths.at("w5"), 30);
  // The pin moving far along is measured at once.
  inputs[150] = "3";
  frame(150);
  EXPECT_EQ(frame(150), (std::vector<std::size_t>{0, 1, 2, 150}));
}

// Given a way to measure, a strip whose items all change what they show
// measures, in the same call, only those a row could reach and the pin,
// draws none unseen, and the frame after it settles.
TEST(StripLayout, WidthsUnknownForWhatItemsShowAreMeasuredAtOnce) {
  FakeRow r;
  std::vector<std::string> keys, inputs;
  two_hundred_items(r, keys, inputs);
  std::vector<std::size_t> measured;
  const StripMeasureFn measure = [&](std::size_t i) -> std::optional<float> {
    measured.push_back(i);
    return r.width[keys[i]];
  };
  r.limit = 500;
  r.measure = &measure;
  auto frame = [&](std::optional<std::size_t> pin) { return r.frame(keys, pin); };
  for (int i = 0; i < 4; i++) frame(199);
  ASSERT_FALSE(r.s.changed);
  // Every item shows something else now, 30 px wide: 34 with the gap, so
  // fifteen start inside 500 px.
  for (int i = 0; i < 200; i++) {
    inputs[i] = "2";
    r.width[keys[i]] = 30;
  }
  measured.clear();
  // 300 - 60 (more) - 8 (the hysteresis of a row that had fewer): five and the pin.
  EXPECT_EQ(frame(199), (std::vector<std::size_t>{0, 1, 2, 3, 4, 199}));
  std::vector<std::size_t> want;
  for (std::size_t i = 0; i < 15; i++) want.push_back(i);
  want.push_back(199);
  EXPECT_EQ(measured, want);
  EXPECT_TRUE(hidden_entries(r.s).empty()) << "nothing is drawn unseen to be measured";
  measured.clear();
  EXPECT_EQ(frame(199), (std::vector<std::size_t>{0, 1, 2, 3, 4, 199}));
  EXPECT_FALSE(r.s.changed);
  EXPECT_TRUE(measured.empty()) << "what was measured stays known";
}

// Measured while it builds, a tab that grew past the row and then narrowed
// again lets the row show every tab once more, as one drawn anew does.
TEST(StripLayout, ATabMeasuredNarrowerAfterAnOverflowLetsTheRowRefit) {
  FakeRow r;
  std::vector<std::string> keys = {"a", "b", "c", "d", "e"};
  std::vector<std::string> inputs(keys.size(), "plain");
  for (auto& k : keys) r.width[k] = 50;
  const StripMeasureFn measure = [&](std::size_t i) -> std::optional<float> { return r.width[keys[i]]; };
  r.row_width = 300;
  r.inputs = &inputs;
  r.measure = &measure;
  for (int i = 0; i < 3; i++) r.frame(keys, std::nullopt);
  ASSERT_EQ(r.frame(keys, std::nullopt).size(), 5u);
  // A badge on "a": 100 px, past the row.
  inputs[0] = "badge";
  r.width["a"] = 100;
  for (int i = 0; i < 3; i++) r.frame(keys, std::nullopt);
  ASSERT_LT(r.frame(keys, std::nullopt).size(), 5u);
  // The badge goes: all five fit again.
  inputs[0] = "plain";
  r.width["a"] = 50;
  for (int i = 0; i < 3; i++) r.frame(keys, std::nullopt);
  EXPECT_EQ(r.frame(keys, std::nullopt), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST(StripRow, TheLastFramesRowIsFoundWhereverItNowStands) {
  // The row moves among the frame's nodes as what is drawn before it
  // changes; only its own children count, never theirs.
  ui::test::TestApp t;
  int before = 0;
  std::vector<float> widths;
  bool drawn = true;
  ui::AppWindow& w = t.open([&](ui::AppWindow&) {
    ui::Element root = ui::div().flex_col();
    for (int i = 0; i < before; i++) root.child(ui::div().id(ui::element_id("pad", i)).h(ui::px(10)));
    if (drawn) {
      ui::Element row = ui::div().id("row").flex_row();
      for (float x : widths) row.child(ui::div().w(ui::px(x)).h(ui::px(20)).child(ui::div().w(ui::px(1))));
      root.child(std::move(row));
    }
    return root;
  }, {400, 300});
  struct Case {
    const char* name;
    int before;
    std::vector<float> widths;
    bool drawn;
  } cases[] = {
      {"first drawn", 0, {40, 60}, true},
      {"where it stood", 0, {40, 70}, true},
      {"moved later", 3, {50}, true},
      {"moved earlier", 1, {10, 20, 30}, true},
      {"no longer drawn", 1, {10}, false},
      {"drawn again", 2, {25}, true},
  };
  StripState s;
  for (const Case& c : cases) {
    before = c.before;
    widths = c.widths;
    drawn = c.drawn;
    w.refresh();
    t.run_until_idle();
    const ui::FrameNode* row = measure_last_row(s, w, "row");
    ASSERT_EQ(row != nullptr, c.drawn) << c.name;
    if (!row) continue;
    EXPECT_EQ(row->element->id_, "row") << c.name;
    EXPECT_EQ(s.cell->row.y, float(c.before) * 10) << c.name;
    std::vector<float> got;
    for (auto& b : s.cell->children) got.push_back(b.w);
    EXPECT_EQ(got, c.widths) << c.name;
  }
}

}  // namespace
}  // namespace kit

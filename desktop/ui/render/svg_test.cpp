/*
 * Checks the path parser by contour counts and end points, and the rasteriser by single pixels of
 * 48 by 48 masks. Drawings go through parse_svg and rasterize_svg together, so a failure there may
 * come from either.
 */
#include "desktop/ui/render/svg.hpp"

#include <gtest/gtest.h>

namespace ui {
namespace {

TEST(Svg, PathDataGrammar) {
  // last is the final point of the last contour; a closed contour does not repeat its start, so
  // the first square ends at (2, 22).
  struct Case {
    const char* d;
    size_t contours;
    Point last;
  } cases[] = {
      {"M2 2H22V22H2Z", 1, {2, 22}},
      {"M2 2H22V22H2Z M8 8V16H16V8Z", 2, {16, 8}},
      {"m1,1 l2,0 0,2 -2,0z", 1, {1, 3}},
      {"M0 0L1e1 0", 1, {10, 0}},
      {"M0 0C0 10 10 10 10 0S20 -10 20 0", 1, {20, 0}},
      {"M0 0Q5 10 10 0T20 0", 1, {20, 0}},
      {"M0-1.5.5.5", 1, {0.5f, 0.5f}},
  };
  for (const auto& c : cases) {
    auto p = parse_path_data(c.d);
    ASSERT_TRUE(p) << c.d << ": " << p.error().message();
    ASSERT_EQ(p->contours().size(), c.contours) << c.d;
    Point last = p->contours().back().points.back();
    EXPECT_NEAR(last.x, c.last.x, 1e-4) << c.d;
    EXPECT_NEAR(last.y, c.last.y, 1e-4) << c.d;
  }
  // In turn: no opening move, half a point, an unknown command, and an arc flag that is neither 0
  // nor 1.
  for (const char* bad : {"L1 1", "M1", "M1 1 X", "M1 1 A1 1 0 2 0 3 3"}) {
    auto p = parse_path_data(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_NE(p.error().message().find("path data: cannot read at offset"), std::string::npos);
  }
}

TEST(Svg, NonzeroFillKeepsTheHoleOfAnOppositeSquare) {
  auto doc = parse_svg(
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M2 2H22V22H2Z M8 8V16H16V8Z"/></svg>)");
  ASSERT_TRUE(doc);
  auto r = rasterize_svg(*doc, 48, 48);
  // Two pixels per unit: the frame's left side, units 2 to 8, covers pixels 4 to 16.
  auto at = [&](int x, int y) { return r.pixels[size_t(y) * 48 + x]; };
  EXPECT_EQ(at(8, 8), 255);    // the frame
  EXPECT_EQ(at(24, 24), 0);    // the hole: the inner square winds the other way
  EXPECT_EQ(at(1, 1), 0);      // outside
  EXPECT_EQ(at(10, 30), 255);
  // Same-direction inner square: nonzero fills it.
  auto same = parse_svg(R"(<svg viewBox="0 0 24 24"><path d="M2 2H22V22H2Z M8 8H16V16H8Z"/></svg>)");
  ASSERT_TRUE(same);
  EXPECT_EQ(rasterize_svg(*same, 48, 48).pixels[24 * 48 + 24], 255);
}

TEST(Svg, StrokedSpinnerDrawsOnlyItsArc) {
  auto doc = parse_svg(
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 12 12"><path d="M6 1.25 A4.75 4.75 0 1 1 1.25 6" fill="none" stroke="black" stroke-width="2"/></svg>)");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->shapes.size(), 1u);
  EXPECT_FALSE(doc->shapes[0].fill);
  EXPECT_FLOAT_EQ(doc->shapes[0].stroke_width, 2);
  auto r = rasterize_svg(*doc, 48, 48);
  auto at = [&](int x, int y) { return r.pixels[size_t(y) * 48 + x]; };
  // The circle's right end is at 6 + 4.75 = 10.75 units, times 4 is pixel 43.
  EXPECT_GT(at(43, 24), 200);  // right of the circle: on the arc
  EXPECT_GT(at(24, 43), 200);  // bottom
  EXPECT_EQ(at(24, 24), 0);    // centre
  // This pixel lies on the full circle, so it would be covered if the stroke closed the open
  // contour.
  EXPECT_LT(at(10, 10), 30);   // the open top-left quarter
  EXPECT_FALSE(parse_svg("<svg viewBox=\"0 0 0 0\"></svg>"));
  EXPECT_FALSE(parse_svg("<html/>"));
}

}  // namespace
}  // namespace ui

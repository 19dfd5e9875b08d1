/*
 * Checks flattening and triangulation by what they cover, since many different triangle lists are
 * equally right for one shape. Fills are compared by total area, and the chart strip also against
 * the fill of the equivalent polygon. Curves and arcs are tested by points they must pass, and
 * strokes by vertex counts and positions in a Scene.
 */
#include "desktop/ui/render/path.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string_view>

namespace ui {
namespace {

// Each triangle counts with its absolute area, so winding does not matter and overlapping
// triangles show up as too much.
float area(const std::vector<Point>& tris) {
  float a = 0;
  for (size_t i = 0; i + 2 < tris.size(); i += 3) {
    const Point &p = tris[i], &q = tris[i + 1], &r = tris[i + 2];
    a += std::fabs((q.x - p.x) * (r.y - p.y) - (q.y - p.y) * (r.x - p.x)) / 2;
  }
  return a;
}

// The L is 10 × 4 plus 4 × 6, which makes 64. The shape closed twice repeats its first point and
// must still count as one triangle.
TEST(Path, FillsConvexAndConcavePolygonsExactly) {
  struct Case {
    const char* name;
    std::vector<Point> polygon;
    float area;
  } cases[] = {
      {"square", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 100},
      {"square clockwise", {{0, 0}, {0, 10}, {10, 10}, {10, 0}}, 100},
      {"L shape", {{0, 0}, {10, 0}, {10, 4}, {4, 4}, {4, 10}, {0, 10}}, 64},
      {"arrow head", {{5, 10}, {0, 0}, {10, 0}}, 50},
      {"closed twice", {{0, 0}, {10, 0}, {10, 10}, {0, 0}}, 50},
      {"too few", {{0, 0}, {1, 1}}, 0},
  };
  for (const auto& c : cases) EXPECT_NEAR(area(fill_triangles(c.polygon)), c.area, 1e-3) << c.name;
}

TEST(Path, AreaUnderALineCoversWhatItsPolygonCovers) {
  // Screen y grows down: a base of 100 lies under lines of smaller y.
  struct Case {
    const char* name;
    std::vector<Point> line;
    float area;  // between the line and the base, on either side of it
  } cases[] = {
      {"one step", {{0, 50}, {10, 50}}, 500},
      {"up and down", {{0, 90}, {10, 20}, {20, 60}, {30, 60}, {40, 0}}, 10 * 45 + 10 * 60 + 10 * 40 + 10 * 70},
      {"a step straight up", {{0, 80}, {10, 80}, {10, 30}, {20, 30}}, 200 + 700},
      {"on the base", {{0, 100}, {10, 100}, {20, 40}}, 300},
      {"across the base", {{0, 80}, {10, 120}}, 50 + 50},
      {"a lone point", {{5, 10}}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(area(area_triangles(c.line, 100)), c.area, 1e-2) << c.name;
    // A line that crosses the base makes a polygon that crosses itself, and a lone point makes
    // none, so neither has a fill to compare.
    if (std::string_view(c.name) == "across the base" || c.line.size() < 2) continue;
    std::vector<Point> polygon = c.line;
    polygon.push_back({c.line.back().x, 100});
    polygon.push_back({c.line.front().x, 100});
    EXPECT_NEAR(area(fill_triangles(polygon)), c.area, 1e-2) << c.name << ": the polygon's fill";
  }
}

TEST(Path, CubicsFlattenOntoTheCurve) {
  Path p;
  p.move_to({0, 0});
  p.cubic_to({0, 100}, {100, 100}, {100, 0});
  // The control polygon is 300 long, so the default tolerance gives 28 segments, and the
  // fourteenth ends at the middle of the curve.
  const auto& pts = p.contours()[0].points;
  ASSERT_GT(pts.size(), 8u);
  EXPECT_FLOAT_EQ(pts.back().x, 100);
  // The curve's middle is at (50, 75).
  float best = 1e9;
  for (Point q : pts) best = std::min(best, std::hypot(q.x - 50, q.y - 75));
  EXPECT_LT(best, 2.0f);
}

TEST(Path, ArcsEndWhereAsked) {
  Path p;
  p.move_to({6, 1.25f});
  // The circle is centred on (6,6), so its rightmost and lowest points lie at 10.75. With the
  // wrong flags the arc would miss them.
  p.arc_to(4.75f, 4.75f, 0, true, true, {1.25f, 6});
  const auto& pts = p.contours()[0].points;
  // Three quarters clockwise from the top: passes the right and bottom points.
  bool right = false, bottom = false;
  for (Point q : pts) {
    right |= std::fabs(q.x - 10.75f) < 0.1f && std::fabs(q.y - 6) < 0.5f;
    bottom |= std::fabs(q.y - 10.75f) < 0.1f && std::fabs(q.x - 6) < 0.5f;
  }
  EXPECT_TRUE(right);
  EXPECT_TRUE(bottom);
  EXPECT_FLOAT_EQ(pts.back().x, 1.25f);
}

TEST(Path, DashedStrokesLeaveGaps) {
  Path p;
  p.move_to({0, 10});
  p.line_to({100, 10});
  Scene solid, dashed;
  stroke_path(solid, p, {2, {}}, Color::hex(0xffffff));
  stroke_path(dashed, p, {2, {10, 10}}, Color::hex(0xffffff));
  // A piece of two points has no inner point, so no joint adds to the 18 vertices of its three
  // quads.
  EXPECT_EQ(solid.path_vertices().size(), 18u);        // one segment: core and two feathers
  EXPECT_EQ(dashed.path_vertices().size(), 5 * 18u);  // five dashes
  for (const auto& v : dashed.path_vertices()) {
    // The line is horizontal, so the feather moves vertices only in y, and x shows directly
    // whether one lies in a dash or in a gap.
    float phase = std::fmod(v.x, 20.0f);
    EXPECT_TRUE(phase <= 10.0f + 1e-3f || v.x >= 100 - 1e-3f) << v.x;
  }
}

}  // namespace
}  // namespace ui

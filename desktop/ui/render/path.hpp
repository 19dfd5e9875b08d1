#pragma once
// Vector paths flattened and tessellated on the CPU: filled polygons, and
// stroked polylines and cubic curves with a width and dashes. The triangles go
// into a Scene; strokes carry a half-pixel feather for smooth edges.

#include <span>
#include <vector>

#include "desktop/ui/render/scene.hpp"

namespace ui {

// Subpaths as flattened point lists, in the units the path was built in.
class Path {
 public:
  void move_to(Point p);
  void line_to(Point p);
  void quad_to(Point c, Point p);
  void cubic_to(Point c1, Point c2, Point p);
  // An elliptical arc in the notation of path data.
  void arc_to(float rx, float ry, float rotation_deg, bool large, bool sweep, Point p);
  void close();

  Point current() const { return current_; }
  struct Contour {
    std::vector<Point> points;
    bool closed = false;
  };
  const std::vector<Contour>& contours() const { return contours_; }
  // Curves are cut into segments no farther than this from the curve.
  float tolerance = 0.1f;

 private:
  Contour& open();
  std::vector<Contour> contours_;
  Point current_, start_;
};

struct StrokeStyle {
  float width = 1;
  std::vector<float> dashes;  // on, off, on, off... in the path's units; empty draws solid
};

// Triangles of a simple polygon (ear clipping); a self-intersecting one gives
// what the ears give.
std::vector<Point> fill_triangles(const std::vector<Point>& polygon);

// Triangles of the area between a line whose x never falls and the level y
// = base: two a step, a step that crosses the level cut where it crosses, so
// a chart's fill of thousands of points costs as many triangles and no more.
std::vector<Point> area_triangles(std::span<const Point> line, float base);
// The same appended to `out`, for a caller that keeps its room.
void area_triangles(std::span<const Point> line, float base, std::vector<Point>& out);

void fill_path(Scene& scene, const Path& path, Color color);
void stroke_path(Scene& scene, const Path& path, const StrokeStyle& style, Color color);
// The triangles stroke_path adds for a scene of that scale, appended with
// each vertex's coverage: for a caller that keeps them from frame to frame.
void stroke_triangles(const Path& path, const StrokeStyle& style, float scale, std::vector<Point>& points,
                      std::vector<float>& coverage);

}  // namespace ui

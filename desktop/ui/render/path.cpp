/*
 * Flattens lines, curves and arcs into point lists and turns those into triangles for a Scene.
 * Path cuts each curve as it is added, so a tolerance set later changes nothing already in a
 * contour. Fills go contour by contour through ear clipping, while the area under a chart line
 * takes a direct strip of triangles. Strokes are first split into dashes, then each segment
 * becomes quads with a coverage value per vertex that fades the edges. Every result is a flat list
 * in which three points in a row form one triangle.
 */
#include "desktop/ui/render/path.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ui {

namespace {

Point lerp(Point a, Point b, float t) { return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }
float dist(Point a, Point b) { return std::hypot(b.x - a.x, b.y - a.y); }
// Twice the signed area of the triangle o, a, b: (0,0), (1,0), (0,1) gives 1, and swapping the
// last two gives -1. Zero means the points lie on one line.
float cross(Point o, Point a, Point b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

}  // namespace

// Drawing after close() starts a new contour at the current point, which close() has set back to
// the start of the old one. The reference holds only until another contour is added.
Path::Contour& Path::open() {
  if (contours_.empty() || contours_.back().closed) contours_.push_back({{current_}, false});
  return contours_.back();
}

// Always adds a contour. One that gets no further points stays at a single point, which both
// filling and stroking skip.
void Path::move_to(Point p) {
  contours_.push_back({{p}, false});
  current_ = start_ = p;
}

void Path::line_to(Point p) {
  open().points.push_back(p);
  current_ = p;
}

void Path::quad_to(Point c, Point p) {
  Point p0 = current_;
  // The same curve raised to a cubic: each control point lies two thirds of the way from an end to
  // c. With p0 = (0,0) and c = (30,0), the first is (20,0).
  cubic_to(lerp(p0, c, 2.0f / 3), lerp(p, c, 2.0f / 3), p);
}

void Path::cubic_to(Point c1, Point c2, Point p) {
  Point p0 = current_;
  // Segments from the control polygon's length: error falls with n squared.
  float len = dist(p0, c1) + dist(c1, c2) + dist(c2, p);
  // A control polygon 300 long at tolerance 0.1 gives sqrt(3000) / 2 = 27.4, so 28 segments. The
  // lower bound keeps one segment for a curve of no length.
  int n = std::clamp(int(std::ceil(std::sqrt(len / tolerance) / 2)), 1, 256);
  Contour& c = open();
  // Starts at 1 because the contour already ends in p0.
  for (int i = 1; i <= n; i++) {
    float t = float(i) / n, u = 1 - t;
    float a = u * u * u, b = 3 * u * u * t, cc = 3 * u * t * t, d = t * t * t;
    c.points.push_back({a * p0.x + b * c1.x + cc * c2.x + d * p.x, a * p0.y + b * c1.y + cc * c2.y + d * p.y});
  }
  current_ = p;
}

// Turns the end-point form of an arc into a centre, a start angle and a swept angle, then walks it
// in equal steps. Work is done in a frame centred between the two ends and turned by the rotation,
// where the ellipse lies along the axes.
void Path::arc_to(float rx, float ry, float rotation_deg, bool large, bool sweep, Point p) {
  Point p0 = current_;
  if (rx == 0 || ry == 0 || (p0.x == p.x && p0.y == p.y)) {
    line_to(p);
    return;
  }
  rx = std::fabs(rx);
  ry = std::fabs(ry);
  double phi = rotation_deg * std::numbers::pi / 180, cphi = std::cos(phi), sphi = std::sin(phi);
  double dx = (p0.x - p.x) / 2.0, dy = (p0.y - p.y) / 2.0;
  double x1 = cphi * dx + sphi * dy, y1 = -sphi * dx + cphi * dy;
  // Above 1 the radii are too small to reach both ends, so both grow by the same factor. Radii of
  // 1 with ends 4 apart give 4, so they become 2 and the arc is a half circle.
  double lambda = x1 * x1 / (rx * rx) + y1 * y1 / (ry * ry);
  if (lambda > 1) {
    rx *= float(std::sqrt(lambda));
    ry *= float(std::sqrt(lambda));
  }
  double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
  double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
  // Two ellipses pass through both ends; the sign picks the centre that fits the two flags. The
  // max keeps rounding from putting a negative number under the root when the radii only just
  // reach.
  double k = std::sqrt(std::max(0.0, num / den)) * (large == sweep ? -1 : 1);
  double cx1 = k * rx * y1 / ry, cy1 = -k * ry * x1 / rx;
  double cx = cphi * cx1 - sphi * cy1 + (p0.x + p.x) / 2.0, cy = sphi * cx1 + cphi * cy1 + (p0.y + p.y) / 2.0;
  auto angle = [](double ux, double uy, double vx, double vy) {
    return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
  };
  double t1 = angle(1, 0, (x1 - cx1) / rx, (y1 - cy1) / ry);
  // atan2 gives the shorter way round, so a full turn is added or taken off when its direction
  // disagrees with sweep. From the top of a circle to its left, -90 degrees becomes 270 when sweep
  // is set.
  double dt = angle((x1 - cx1) / rx, (y1 - cy1) / ry, (-x1 - cx1) / rx, (-y1 - cy1) / ry);
  if (!sweep && dt > 0) dt -= 2 * std::numbers::pi;
  if (sweep && dt < 0) dt += 2 * std::numbers::pi;
  double r = std::max(rx, ry);
  // The angle whose chord strays from a circle of the larger radius by the tolerance. Radius 4.75
  // at 0.1 gives about 0.41 radians, so three quarters of a turn takes 12 segments. The floor of
  // 1e-3 below avoids dividing by zero.
  double step = 2 * std::acos(std::clamp(1 - tolerance / r, -1.0, 1.0));
  int n = std::clamp(int(std::ceil(std::fabs(dt) / std::max(step, 1e-3))), 1, 512);
  Contour& c = open();
  for (int i = 1; i <= n; i++) {
    double t = t1 + dt * i / n;
    double ex = rx * std::cos(t), ey = ry * std::sin(t);
    c.points.push_back({float(cphi * ex - sphi * ey + cx), float(sphi * ex + cphi * ey + cy)});
  }
  // The last point is set to p itself, so rounding leaves no gap before whatever is drawn next.
  c.points.back() = p;
  current_ = p;
}

// Only marks the contour; the first point is not repeated, and stroking adds the closing edge
// itself.
void Path::close() {
  if (!contours_.empty() && !contours_.back().closed) contours_.back().closed = true;
  current_ = start_;
}

std::vector<Point> fill_triangles(const std::vector<Point>& polygon) {
  std::vector<Point> out;
  std::vector<Point> pts = polygon;
  // A repeated first point would add an edge of no length, so it is dropped before clipping.
  if (pts.size() > 1 && pts.front().x == pts.back().x && pts.front().y == pts.back().y) pts.pop_back();
  if (pts.size() < 3) return out;
  double area = 0;
  for (size_t i = 0; i < pts.size(); i++) {
    const Point &a = pts[i], &b = pts[(i + 1) % pts.size()];
    area += double(a.x) * b.y - double(b.x) * a.y;
  }
  // The sign of the area tells the winding. Multiplying each cross product by it lets the same
  // tests serve both directions.
  float orient = area >= 0 ? 1.0f : -1.0f;
  std::vector<size_t> idx(pts.size());
  for (size_t i = 0; i < idx.size(); i++) idx[i] = i;
  // Points on an edge count as inside, so a vertex touching a candidate ear blocks it.
  auto inside = [&](Point p, Point a, Point b, Point c) {
    return orient * cross(a, b, p) >= 0 && orient * cross(b, c, p) >= 0 && orient * cross(c, a, p) >= 0;
  };
  size_t guard = 0;
  // Each pass removes one index, either with an ear or as a dropped point, so the loop comes down
  // to three. The six corners of an L give four triangles.
  while (idx.size() > 3 && guard < pts.size() * pts.size()) {
    guard++;
    bool cut = false;
    for (size_t i = 0; i < idx.size(); i++) {
      size_t ia = idx[(i + idx.size() - 1) % idx.size()], ib = idx[i], ic = idx[(i + 1) % idx.size()];
      Point a = pts[ia], b = pts[ib], c = pts[ic];
      if (orient * cross(a, b, c) <= 0) continue;  // reflex or flat
      bool blocked = false;
      for (size_t j : idx) {
        if (j == ia || j == ib || j == ic) continue;
        if (inside(pts[j], a, b, c)) {
          blocked = true;
          break;
        }
      }
      if (blocked) continue;
      out.insert(out.end(), {a, b, c});
      idx.erase(idx.begin() + long(i));
      cut = true;
      break;
    }
    if (!cut) {
      // Degenerate (flat or self-touching) remainder: drop one point and go on.
      idx.erase(idx.begin());
    }
  }
  if (idx.size() == 3) out.insert(out.end(), {pts[idx[0]], pts[idx[1]], pts[idx[2]]});
  return out;
}

std::vector<Point> area_triangles(std::span<const Point> line, float base) {
  std::vector<Point> out;
  area_triangles(line, base, out);
  return out;
}

void area_triangles(std::span<const Point> line, float base, std::vector<Point>& out) {
  if (line.size() < 2) return;
  out.reserve(out.size() + (line.size() - 1) * 6);
  for (size_t i = 1; i < line.size(); i++) {
    Point a = line[i - 1], b = line[i];
    Point a0{a.x, base}, b0{b.x, base};
    float da = a.y - base, db = b.y - base;
    // Both signs are strict, so da - db cannot be zero, and a step that only touches the base
    // takes the plain case with one flat triangle. From (0,80) to (10,120) with base 100, da is
    // -20 and db 20, so the crossing is at x = 5.
    if ((da < 0 && db > 0) || (da > 0 && db < 0)) {
      // Either side of the level: a triangle each, meeting where the line crosses it.
      Point m{a.x + (b.x - a.x) * da / (da - db), base};
      out.insert(out.end(), {a, m, a0, m, b, b0});
      continue;
    }
    out.insert(out.end(), {a, b, b0, a, b0, a0});
  }
}

// Contours are filled one by one, open or closed, so an inner contour is painted over the outer
// one and cuts no hole.
void fill_path(Scene& scene, const Path& path, Color color) {
  for (const auto& c : path.contours()) {
    auto tris = fill_triangles(c.points);
    scene.add_triangles(tris, color);
  }
}

namespace {

// Splits a polyline into the dashes of the pattern.
std::vector<std::vector<Point>> dash(const std::vector<Point>& line, const std::vector<float>& pattern) {
  std::vector<std::vector<Point>> out;
  float total = 0;
  for (float d : pattern) total += std::max(d, 0.0f);
  // A pattern with no length would never use up a segment in the loop below, so the line stays
  // whole and solid.
  if (pattern.empty() || total <= 0) {
    out.push_back(line);
    return out;
  }
  size_t k = 0;
  float left = std::max(pattern[0], 0.0f);
  bool on = true;
  std::vector<Point> cur = {line[0]};
  for (size_t i = 1; i < line.size(); i++) {
    Point a = line[i - 1], b = line[i];
    float seg = dist(a, b), pos = 0;
    // What is left of a dash carries over corners, so the pattern runs on along the whole line. On
    // a line of 100 with pattern 10, 10 the cuts fall at 10, 20 and so on to 90, which gives five
    // dashes.
    while (seg - pos > left) {
      pos += left;
      Point p = lerp(a, b, pos / seg);
      if (on) {
        cur.push_back(p);
        out.push_back(std::move(cur));
      }
      cur = {p};
      // Toggled apart from k, so a pattern with an odd count swaps its roles each round: a single
      // 5 draws 5 and skips 5.
      on = !on;
      k = (k + 1) % pattern.size();
      left = std::max(pattern[k], 0.0f);
    }
    left -= seg - pos;
    if (on) cur.push_back(b);
    else cur = {b};
  }
  if (on && cur.size() > 1) out.push_back(std::move(cur));
  return out;
}

// One stroke segment as a core quad and two feather strips.
void stroke_segment(std::vector<Point>& pts, std::vector<float>& cov, Point a, Point b, float half, float feather) {
  float len = dist(a, b);
  // A segment without length has no normal, and dividing by len would fail.
  if (len <= 0) return;
  float nx = -(b.y - a.y) / len, ny = (b.x - a.x) / len;
  auto quad = [&](float o0, float c0, float o1, float c1) {
    Point a0{a.x + nx * o0, a.y + ny * o0}, b0{b.x + nx * o0, b.y + ny * o0};
    Point a1{a.x + nx * o1, a.y + ny * o1}, b1{b.x + nx * o1, b.y + ny * o1};
    pts.insert(pts.end(), {a0, b0, a1, b0, b1, a1});
    cov.insert(cov.end(), {c0, c0, c1, c0, c1, c1});
  };
  // Width 2 with feather 1 gives inner 0.5 and outer 1.5 at full strength. Width 0.5 gives inner
  // 0, outer 0.75 and a core of 0.5, so the stroke is paler but still wide enough to show.
  float inner = std::max(half - feather / 2, 0.0f), outer = half + feather / 2;
  float core = half < feather / 2 ? half * 2 / feather : 1.0f;  // thin lines fade instead of thinning
  quad(-inner, core, inner, core);
  quad(inner, core, outer, 0);
  quad(-outer, 0, -inner, core);
}

}  // namespace

void stroke_path(Scene& scene, const Path& path, const StrokeStyle& style, Color color) {
  std::vector<Point> pts;
  std::vector<float> cov;
  stroke_triangles(path, style, scene.scale(), pts, cov);
  scene.add_triangles(pts, color, cov);
}

void stroke_triangles(const Path& path, const StrokeStyle& style, float scale, std::vector<Point>& pts,
                      std::vector<float>& cov) {
  float half = style.width / 2;
  // One device pixel in the path's units: at scale 2 the feather is 0.5. Kept triangles therefore
  // suit only the scale they were made for.
  float feather = 1.0f / scale;
  for (const auto& c : path.contours()) {
    std::vector<Point> line = c.points;
    if (c.closed && line.size() > 1) line.push_back(line.front());
    if (line.size() < 2) continue;
    for (const auto& piece : dash(line, style.dashes)) {
      for (size_t i = 1; i < piece.size(); i++) {
        stroke_segment(pts, cov, piece[i - 1], piece[i], half, feather);
        // Round-ish joints: a fan of the core width at each inner point.
        if (i + 1 < piece.size() && half > 0.75f) {
          // Six triangles form a hexagon around the joint, filling the wedge that two segments
          // leave open at a corner. Strokes up to 1.5 wide go without.
          constexpr int n = 6;
          Point o = piece[i];
          for (int k = 0; k < n; k++) {
            float t0 = float(2 * std::numbers::pi * k / n), t1 = float(2 * std::numbers::pi * (k + 1) / n);
            pts.insert(pts.end(), {o, {o.x + half * std::cos(t0), o.y + half * std::sin(t0)},
                                   {o.x + half * std::cos(t1), o.y + half * std::sin(t1)}});
            cov.insert(cov.end(), {1, 1, 1});
          }
        }
      }
    }
  }
}

}  // namespace ui

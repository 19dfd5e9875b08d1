/*
 * Turns SVG text into an alpha mask and adds it to a scene as one tinted sprite. parse_svg finds
 * the svg and path tags by plain text search and hands each d attribute to parse_path_data, which
 * reads it through Reader, a cursor that its number and flag calls move forward. For painting,
 * rasterize_svg scales the contours to pixels, turns strokes into quads and fills the lot in one
 * rasterize_nonzero pass. paint_svg goes through the mono atlas, with the pixel size as part of
 * the key.
 */
#include "desktop/ui/render/svg.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

namespace ui {

namespace {

// A cursor over text it only views, so the text must outlive it. Commas count as white space.
struct Reader {
  std::string_view s;
  size_t i = 0;
  void skip() {
    while (i < s.size() && (std::isspace(static_cast<unsigned char>(s[i])) || s[i] == ',')) i++;
  }
  bool at_number() {
    skip();
    return i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '-' || s[i] == '+' || s[i] == '.');
  }
  bool number(float& out) {
    skip();
    size_t start = i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
    bool digits = false, dot = false;
    while (i < s.size()) {
      char c = s[i];
      if (std::isdigit(static_cast<unsigned char>(c))) digits = true;
      else if (c == '.' && !dot) dot = true;
      else break;
      i++;
    }
    if (!digits) {
      i = start;
      return false;
    }
    // An exponent is taken only when a digit follows: 1e1 is 10, while a bare e stays unread.
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      size_t e = i + 1;
      if (e < s.size() && (s[e] == '-' || s[e] == '+')) e++;
      if (e < s.size() && std::isdigit(static_cast<unsigned char>(s[e]))) {
        i = e;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
      }
    }
    std::string text(s.substr(start, i - start));
    // from_chars accepts a minus sign but not a plus.
    if (text[0] == '+') text.erase(0, 1);
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc();
  }
  // A flag is a single character, so it may touch what follows: "015" reads as 0, 1 and then the
  // number 5.
  bool flag(bool& out) {
    skip();
    if (i < s.size() && (s[i] == '0' || s[i] == '1')) {
      out = s[i++] == '1';
      return true;
    }
    return false;
  }
};

}  // namespace

// Each turn of the loop takes a new command letter, or repeats the last one, and then reads one
// set of its arguments.
kelm::Result<Path> parse_path_data(std::string_view d) {
  Path path;
  Reader r{d};
  char cmd = 0;
  Point last_ctrl;
  char last_cmd = 0;
  bool started = false;
  auto bad = [&](size_t at) { return kelm::fail("path data: cannot read at offset " + std::to_string(at)); };
  while (true) {
    r.skip();
    if (r.i >= d.size()) break;
    char c = d[r.i];
    if (std::isalpha(static_cast<unsigned char>(c))) {
      cmd = c;
      r.i++;
    } else if (!cmd || cmd == 'Z' || cmd == 'z') {
      // Numbers need a command before them, and Z takes none, so a number right after it is an
      // error.
      return bad(r.i);
    }
    bool rel = std::islower(static_cast<unsigned char>(cmd));
    // The pen before this command. All relative points of one command count from here, so the
    // control points and the end of a c share one origin.
    Point cur = path.current();
    auto pt = [&](Point& p) {
      if (!r.number(p.x) || !r.number(p.y)) return false;
      if (rel) p = {p.x + cur.x, p.y + cur.y};
      return true;
    };
    char up = char(std::toupper(static_cast<unsigned char>(cmd)));
    if (up != 'M' && !started) return bad(r.i);
    // Argument errors name the start of their set, not the number that failed: "M1" reports offset
    // 1.
    size_t at = r.i;
    switch (up) {
      case 'M': {
        Point p;
        if (!pt(p)) return bad(at);
        path.move_to(p);
        started = true;
        cmd = rel ? 'l' : 'L';  // further pairs are lines
        break;
      }
      case 'L': {
        Point p;
        if (!pt(p)) return bad(at);
        path.line_to(p);
        break;
      }
      case 'H': {
        float x;
        if (!r.number(x)) return bad(at);
        path.line_to({rel ? cur.x + x : x, cur.y});
        break;
      }
      case 'V': {
        float y;
        if (!r.number(y)) return bad(at);
        path.line_to({cur.x, rel ? cur.y + y : y});
        break;
      }
      case 'C': {
        Point c1, c2, p;
        if (!pt(c1) || !pt(c2) || !pt(p)) return bad(at);
        path.cubic_to(c1, c2, p);
        last_ctrl = c2;
        break;
      }
      case 'S': {
        Point c2, p;
        if (!pt(c2) || !pt(p)) return bad(at);
        bool smooth = last_cmd == 'C' || last_cmd == 'S';
        // The last control point mirrored through the pen: with the pen at (10, 0) and the control
        // at (10, 10) this gives (10, -10). After a command of another kind the pen itself is the
        // control point.
        Point c1 = smooth ? Point{2 * cur.x - last_ctrl.x, 2 * cur.y - last_ctrl.y} : cur;
        path.cubic_to(c1, c2, p);
        last_ctrl = c2;
        break;
      }
      case 'Q': {
        Point c1, p;
        if (!pt(c1) || !pt(p)) return bad(at);
        path.quad_to(c1, p);
        last_ctrl = c1;
        break;
      }
      case 'T': {
        Point p;
        if (!pt(p)) return bad(at);
        bool smooth = last_cmd == 'Q' || last_cmd == 'T';
        Point c1 = smooth ? Point{2 * cur.x - last_ctrl.x, 2 * cur.y - last_ctrl.y} : cur;
        path.quad_to(c1, p);
        // The mirrored point is kept, so a run of T commands goes on mirroring from it.
        last_ctrl = c1;
        break;
      }
      case 'A': {
        float rx, ry, rot;
        bool large, sweep;
        Point p;
        if (!r.number(rx) || !r.number(ry) || !r.number(rot) || !r.flag(large) || !r.flag(sweep) || !pt(p))
          return bad(at);
        path.arc_to(rx, ry, rot, large, sweep, p);
        break;
      }
      case 'Z':
        path.close();
        break;
      default:
        // Here at is just past the unknown letter: in "M1 1 X" it is 6 and the error names 5.
        return bad(at - 1);
    }
    // S and T check this before they use last_ctrl, which lines, moves and arcs leave unchanged.
    last_cmd = up;
    if (up == 'Z') continue;
  }
  return path;
}

namespace {

// The value of name="..." inside one tag, or nothing.
std::optional<std::string_view> attribute(std::string_view tag, std::string_view name) {
  size_t pos = 0;
  while ((pos = tag.find(name, pos)) != std::string_view::npos) {
    // The name must start a word and be followed by an equals sign: a search for d passes over id,
    // and one for stroke passes over stroke-width.
    bool starts = pos == 0 || std::isspace(static_cast<unsigned char>(tag[pos - 1]));
    size_t eq = pos + name.size();
    while (eq < tag.size() && std::isspace(static_cast<unsigned char>(tag[eq]))) eq++;
    if (starts && eq < tag.size() && tag[eq] == '=') {
      size_t q = eq + 1;
      while (q < tag.size() && std::isspace(static_cast<unsigned char>(tag[q]))) q++;
      if (q < tag.size() && (tag[q] == '"' || tag[q] == '\'')) {
        size_t end = tag.find(tag[q], q + 1);
        if (end != std::string_view::npos) return tag.substr(q + 1, end - q - 1);
      }
    }
    pos += name.size();
  }
  return std::nullopt;
}

}  // namespace

// One unreadable path fails the whole document, while a path without d is skipped. A missing
// viewBox leaves the default box.
kelm::Result<SvgDocument> parse_svg(std::string_view text) {
  SvgDocument doc;
  size_t svg = text.find("<svg");
  if (svg == std::string_view::npos) return kelm::fail("svg: no svg element");
  size_t svg_end = text.find('>', svg);
  if (svg_end == std::string_view::npos) return kelm::fail("svg: unterminated svg element");
  if (auto vb = attribute(text.substr(svg, svg_end - svg), "viewBox")) {
    Reader r{*vb};
    float v[4];
    for (float& f : v)
      if (!r.number(f)) return kelm::fail("svg: bad viewBox");
    // rasterize_svg divides by both.
    if (v[2] <= 0 || v[3] <= 0) return kelm::fail("svg: empty viewBox");
    doc.view_box = {v[0], v[1], v[2], v[3]};
  }
  size_t pos = svg_end;
  while ((pos = text.find("<path", pos)) != std::string_view::npos) {
    size_t end = text.find('>', pos);
    if (end == std::string_view::npos) return kelm::fail("svg: unterminated path element");
    std::string_view tag = text.substr(pos, end - pos);
    pos = end;
    auto d = attribute(tag, "d");
    if (!d) continue;
    auto path = parse_path_data(*d);
    if (!path) return kelm::fail(path.error());
    SvgShape shape{std::move(*path)};
    if (auto fill = attribute(tag, "fill"); fill && *fill == "none") shape.fill = false;
    if (auto stroke = attribute(tag, "stroke"); stroke && *stroke != "none") {
      // The width that stays when stroke-width is missing or does not start with a number.
      shape.stroke_width = 1;
      if (auto sw = attribute(tag, "stroke-width")) {
        Reader r{*sw};
        float w;
        if (r.number(w)) shape.stroke_width = w;
      }
    }
    doc.shapes.push_back(std::move(shape));
  }
  return doc;
}

// Samples a few lines per pixel row, but measures the covered width along each of them exactly.
// Without contours the mask is all zero.
Atlas::Raster rasterize_nonzero(const std::vector<Path::Contour>& contours, int w, int h) {
  Atlas::Raster out{w, h, std::vector<uint8_t>(size_t(w) * h, 0)};
  struct Edge {
    float x0, y0, x1, y1;
    int dir;
  };
  std::vector<Edge> edges;
  for (const auto& c : contours) {
    const auto& p = c.points;
    for (size_t i = 0; i < p.size(); i++) {
      Point a = p[i], b = p[(i + 1) % p.size()];  // every fill closes its contour
      // A horizontal edge crosses no sample line, and its height would be a division by zero
      // below.
      if (a.y == b.y) continue;
      // Edges are stored top to bottom; dir remembers whether the contour ran down (1) or up (-1).
      edges.push_back(a.y < b.y ? Edge{a.x, a.y, b.x, b.y, 1} : Edge{b.x, b.y, a.x, a.y, -1});
    }
  }
  constexpr int sub = 5;  // sub-scanlines per pixel row
  std::vector<float> acc(size_t(w) + 1);
  std::vector<std::pair<float, int>> xs;
  for (int row = 0; row < h; row++) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int s = 0; s < sub; s++) {
      // Row 3 is sampled at 3.1, 3.3, 3.5, 3.7 and 3.9.
      float y = row + (s + 0.5f) / sub;
      xs.clear();
      // An edge includes its top but not its bottom, so where one edge carries on from another the
      // shared point is counted once.
      for (const Edge& e : edges)
        if (y >= e.y0 && y < e.y1) xs.push_back({e.x0 + (y - e.y0) / (e.y1 - e.y0) * (e.x1 - e.x0), e.dir});
      std::sort(xs.begin(), xs.end());
      int wind = 0;
      for (size_t i = 0; i + 1 < xs.size(); i++) {
        // The count holds from this crossing to the next. Directions -1, 1, -1, 1 give -1, 0, -1,
        // 0, which leaves a hole in the middle; -1, -1, 1, 1 fill everything between the outer
        // two.
        wind += xs[i].second;
        if (wind == 0) continue;
        // The span [xa, xb) adds its exact horizontal coverage to each pixel.
        float xa = std::clamp(xs[i].first, 0.0f, float(w)), xb = std::clamp(xs[i + 1].first, 0.0f, float(w));
        if (xb <= xa) continue;
        int ia = int(xa), ib = int(xb);
        if (ia == ib) {
          acc[ia] += xb - xa;
          continue;
        }
        // A span from 1.25 to 3.5 adds 0.75 to pixel 1, 1 to pixel 2 and 0.5 to pixel 3.
        acc[ia] += ia + 1 - xa;
        for (int k = ia + 1; k < ib; k++) acc[k] += 1;
        // A span that reaches the right edge has ib equal to w, where no pixel is left.
        if (ib < w) acc[ib] += xb - ib;
      }
    }
    for (int x = 0; x < w; x++)
      out.pixels[size_t(row) * w + x] = uint8_t(std::lround(std::clamp(acc[x] / sub, 0.0f, 1.0f) * 255));
  }
  return out;
}

namespace {

// The outline of a stroke as closed quads (one per segment), for the nonzero fill.
void stroke_outline(const Path::Contour& c, float half, std::vector<Path::Contour>& out) {
  std::vector<Point> line = c.points;
  if (c.closed && line.size() > 1) line.push_back(line.front());
  for (size_t i = 1; i < line.size(); i++) {
    Point a = line[i - 1], b = line[i];
    float len = std::hypot(b.x - a.x, b.y - a.y);
    // A segment without length has no direction to offset from.
    if (len <= 0) continue;
    float nx = -(b.y - a.y) / len * half, ny = (b.x - a.x) / len * half;
    // Overlap the next segment a little so joints leave no crack.
    float ex = (b.x - a.x) / len * half * 0.5f, ey = (b.y - a.y) / len * half * 0.5f;
    Point b2{b.x + (i + 1 < line.size() ? ex : 0), b.y + (i + 1 < line.size() ? ey : 0)};
    // The corners run round in the same sense whichever way the segment points, so overlapping
    // quads add to the winding count instead of cancelling.
    out.push_back({{{a.x + nx, a.y + ny}, {b2.x + nx, b2.y + ny}, {b2.x - nx, b2.y - ny}, {a.x - nx, a.y - ny}}, true});
  }
}

}  // namespace

// All shapes share one contour list and one fill. The axes scale separately, so a target of other
// proportions stretches the drawing.
Atlas::Raster rasterize_svg(const SvgDocument& doc, int w, int h) {
  float sx = w / doc.view_box.w, sy = h / doc.view_box.h;
  std::vector<Path::Contour> fills;
  for (const auto& shape : doc.shapes) {
    std::vector<Path::Contour> scaled;
    for (const auto& c : shape.path.contours()) {
      Path::Contour s{{}, c.closed};
      for (Point p : c.points) s.points.push_back({(p.x - doc.view_box.x) * sx, (p.y - doc.view_box.y) * sy});
      scaled.push_back(std::move(s));
    }
    if (shape.fill)
      for (const auto& c : scaled) fills.push_back(c);
    // Half the width times the mean scale: width 2 in a 12 unit box drawn at 48 pixels gives 2 *
    // (4 + 4) / 4 = 4 pixels on either side.
    if (shape.stroke_width > 0)
      for (const auto& c : scaled) stroke_outline(c, shape.stroke_width * (sx + sy) / 4, fills);
  }
  return rasterize_nonzero(fills, w, h);
}

void paint_svg(Scene& scene, Atlas& mono, uint64_t key, const SvgDocument& doc, const Rect& bounds, Color color) {
  float s = scene.scale();
  // At least one pixel each way, however small the bounds.
  int w = std::max(1, int(std::lround(bounds.w * s))), h = std::max(1, int(std::lround(bounds.h * s)));
  // The size belongs in the key because a mask made for one size does not fit another.
  auto tile = mono.get(atlas_key(key, uint64_t(w) << 32 | uint32_t(h)), [&] { return rasterize_svg(doc, w, h); });
  if (!tile) return;
  scene.add(MonoSprite{{std::round(bounds.x * s), std::round(bounds.y * s), float(w), float(h)}, color, *tile});
}

}  // namespace ui

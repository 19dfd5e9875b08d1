#include "desktop/ui/render/scene.hpp"

#include <algorithm>
#include <cmath>

namespace ui {

Rect Rect::intersect(const Rect& o) const {
  float x0 = std::max(x, o.x), y0 = std::max(y, o.y);
  float x1 = std::min(right(), o.right()), y1 = std::min(bottom(), o.bottom());
  return {x0, y0, std::max(0.0f, x1 - x0), std::max(0.0f, y1 - y0)};
}

namespace {

void put(float (&dst)[4], float a, float b, float c, float d) {
  dst[0] = a;
  dst[1] = b;
  dst[2] = c;
  dst[3] = d;
}
void put(float (&dst)[4], const Rect& r) { put(dst, r.x, r.y, r.w, r.h); }
void put(float (&dst)[4], const Color& c, float opacity) { put(dst, c.r, c.g, c.b, c.a * opacity); }

}  // namespace

void Scene::reset(float scale) {
  scale_ = scale;
  clips_.clear();
  opacity_.clear();
  instances_.clear();
  path_vertices_.clear();
  batches_.clear();
  changes_known_ = false;
  changed_.clear();
}

void Scene::push_clip(const Rect& r) {
  Rect d = device(r);
  clips_.push_back(clips_.empty() ? d : d.intersect(clips_.back()));
}

void Scene::pop_clip() {
  if (!clips_.empty()) clips_.pop_back();
}

void Scene::push_opacity(float o) { opacity_.push_back(opacity() * std::clamp(o, 0.0f, 1.0f)); }

void Scene::pop_opacity() {
  if (!opacity_.empty()) opacity_.pop_back();
}

Rect Scene::clip() const { return clips_.empty() ? Rect{-1e9f, -1e9f, 2e9f, 2e9f} : clips_.back(); }

Instance& Scene::next_instance(InstanceKind kind) {
  if (batches_.empty() || batches_.back().kind != Batch::instances)
    batches_.push_back({Batch::instances, uint32_t(instances_.size()), 0});
  batches_.back().count++;
  Instance& in = instances_.emplace_back();
  put(in.clip, clip());
  in.meta[0] = uint32_t(kind);
  return in;
}

void Scene::add(const Quad& q) {
  Instance& in = next_instance(InstanceKind::quad);
  float s = scale_;
  put(in.bounds, device(q.bounds));
  put(in.color, q.background, opacity());
  put(in.border_color, q.border_color, opacity());
  put(in.border, q.border.top * s, q.border.right * s, q.border.bottom * s, q.border.left * s);
  put(in.radii, q.radii.top_left * s, q.radii.top_right * s, q.radii.bottom_right * s, q.radii.bottom_left * s);
  in.meta[1] = q.border_style == BorderStyle::dashed ? 1u : 0u;
}

void Scene::set_color(size_t instance, Color c, float opacity) {
  if (instance < instances_.size()) put(instances_[instance].color, c, opacity);
}

void Scene::add(const Shadow& sh) {
  float s = scale_;
  Rect shape = device({sh.bounds.x + sh.offset.x - sh.spread, sh.bounds.y + sh.offset.y - sh.spread,
                       sh.bounds.w + 2 * sh.spread, sh.bounds.h + 2 * sh.spread});
  // The blur is a Gaussian of sigma blur/2; three sigmas hold all but 0.3 %.
  float sigma = sh.blur * s / 2;
  float margin = std::ceil(3 * sigma) + 1;
  Instance& in = next_instance(InstanceKind::shadow);
  put(in.bounds, shape.x - margin, shape.y - margin, shape.w + 2 * margin, shape.h + 2 * margin);
  put(in.uv, shape);
  put(in.color, sh.color, opacity());
  put(in.radii, sh.radii.top_left * s, sh.radii.top_right * s, sh.radii.bottom_right * s, sh.radii.bottom_left * s);
  in.extra[0] = sigma;
}

void Scene::add(const MonoSprite& sp) {
  Instance& in = next_instance(InstanceKind::mono);
  put(in.bounds, sp.device_bounds);
  put(in.color, sp.color, opacity());
  put(in.uv, sp.tile.x, sp.tile.y, sp.tile.w, sp.tile.h);
}

void Scene::add(const ColorSprite& sp) {
  Instance& in = next_instance(InstanceKind::color);
  put(in.bounds, sp.device_bounds);
  put(in.color, 1, 1, 1, sp.opacity * opacity());
  put(in.uv, sp.tile.x, sp.tile.y, sp.tile.w, sp.tile.h);
}

void Scene::add(const Decoration& d) {
  float s = scale_;
  float thickness = std::max(d.thickness * s, 1.0f);
  Instance& in = next_instance(InstanceKind::decoration);
  put(in.color, d.color, opacity());
  if (d.style == LineStyle::wavy) {
    float amp = std::max(thickness, 1.5f * s);
    float period = std::max(4 * amp, 6.0f * s);
    float h = 2 * amp + thickness + 2;
    put(in.bounds, d.origin.x * s, d.origin.y * s - h / 2, d.width * s, h);
    put(in.extra, thickness, amp, period, 0);
    in.meta[1] = 2u;
  } else {
    put(in.bounds, d.origin.x * s, d.origin.y * s - thickness / 2, d.width * s, thickness);
    put(in.extra, thickness, 0, 0, 0);
  }
}

void Scene::add_triangles(std::span<const Point> points, Color color, std::span<const float> coverage) {
  if (points.size() < 3) return;
  if (batches_.empty() || batches_.back().kind != Batch::paths)
    batches_.push_back({Batch::paths, uint32_t(path_vertices_.size()), 0});
  Rect c = clip();
  float a = color.a * opacity();
  size_t n = points.size() / 3 * 3;
  for (size_t i = 0; i < n; i++) {
    float cov = i < coverage.size() ? coverage[i] : 1.0f;
    float pa = a * cov;
    path_vertices_.push_back({points[i].x * scale_, points[i].y * scale_, color.r * pa, color.g * pa, color.b * pa, pa,
                              {c.x, c.y, c.w, c.h}});
  }
  batches_.back().count += uint32_t(n);
}

}  // namespace ui

#pragma once
// A Scene is one frame's drawing in paint order: what is added later is drawn
// over what came before. Clips and opacity apply to everything added while
// they are pushed. Coordinates are logical pixels; the scene scales them to
// device pixels with its scale factor.

#include <cstdint>
#include <span>
#include <vector>

#include "desktop/ui/platform/geometry.hpp"

namespace ui {

enum class BorderStyle { solid, dashed };

struct Quad {
  Rect bounds;
  Color background;
  Edges border;
  Color border_color;
  BorderStyle border_style = BorderStyle::solid;
  Corners radii;
};

struct Shadow {
  Rect bounds;  // the shape casting it, before offset and spread
  Corners radii;
  Color color;
  Point offset;
  float blur = 0;
  float spread = 0;
};

// A place in an atlas page, in texels.
struct AtlasTile {
  float x = 0, y = 0, w = 0, h = 0;
};

// A monochrome sprite (glyph, icon) tinted with a colour; bounds in device
// pixels so that rasterised sprites land on whole pixels.
struct MonoSprite {
  Rect device_bounds;
  Color color;
  AtlasTile tile;
};

struct ColorSprite {
  Rect device_bounds;
  AtlasTile tile;
  float opacity = 1;
};

enum class LineStyle { straight, wavy };

// An underline or strikethrough: origin is its left end on the line's centre.
struct Decoration {
  Point origin;
  float width = 0;
  float thickness = 1;
  Color color;
  LineStyle style = LineStyle::straight;
};

// A vertex of the path pipeline: device pixels, premultiplied colour.
struct PathVertex {
  float x, y;
  float r, g, b, a;
  float clip[4];
};

// What the GPU draws for one non-path primitive; the shaders read it as
// vertex attributes of one instance.
struct Instance {
  float bounds[4];
  float clip[4];
  float color[4];
  float border_color[4];
  float border[4];  // top, right, bottom, left
  float radii[4];   // top-left, top-right, bottom-right, bottom-left
  float uv[4];
  float extra[4];
  uint32_t meta[4];  // kind, flags
};

enum class InstanceKind : uint32_t { quad = 0, shadow = 1, mono = 2, color = 3, decoration = 4 };

// Consecutive primitives of one pipeline, drawn with one call.
struct Batch {
  enum Kind { instances, paths } kind;
  uint32_t first;
  uint32_t count;
};

class Scene {
 public:
  explicit Scene(float scale = 1.0f) : scale_(scale) {}

  float scale() const { return scale_; }
  void reset(float scale);
  Color clear_color = {0, 0, 0, 1};

  void push_clip(const Rect& r);
  void pop_clip();
  void push_opacity(float o);
  void pop_opacity();

  void add(const Quad& q);
  void add(const Shadow& s);
  void add(const MonoSprite& s);
  void add(const ColorSprite& s);
  void add(const Decoration& d);
  // Triangles (three points each) filled in one colour, as the tessellator
  // gives them; coverage (0 to 1 per point, optional) feathers edges.
  void add_triangles(std::span<const Point> points, Color color, std::span<const float> coverage = {});

  std::span<const Instance> instances() const { return instances_; }
  // The opacity what is added now is drawn with.
  float current_opacity() const { return opacity(); }
  // A primitive's colour set anew, as added under that opacity.
  void set_color(size_t instance, Color c, float opacity);
  // Whoever made this scene from the last one drawn may say what differs:
  // those instances alone, none when nothing does. The renderer then
  // damages their tiles without comparing the rest. Unknown until said;
  // reset forgets it.
  void know_changes() { changes_known_ = true; }
  void changed(size_t instance) { changed_.push_back(uint32_t(instance)); }
  bool changes_known() const { return changes_known_; }
  std::span<const uint32_t> changed_instances() const { return changed_; }
  std::span<const PathVertex> path_vertices() const { return path_vertices_; }
  std::span<const Batch> batches() const { return batches_; }
  size_t primitive_count() const { return instances_.size() + path_vertices_.size() / 3; }
  // What can be seen now, in device pixels (everything when nothing clips).
  Rect clip() const;

 private:
  Instance& next_instance(InstanceKind kind);
  Rect device(const Rect& r) const { return {r.x * scale_, r.y * scale_, r.w * scale_, r.h * scale_}; }
  float opacity() const { return opacity_.empty() ? 1.0f : opacity_.back(); }

  float scale_;
  std::vector<Rect> clips_;  // device pixels, each already cut by the one below
  std::vector<float> opacity_;
  std::vector<Instance> instances_;
  std::vector<PathVertex> path_vertices_;
  std::vector<Batch> batches_;
  bool changes_known_ = false;
  std::vector<uint32_t> changed_;
};

}  // namespace ui

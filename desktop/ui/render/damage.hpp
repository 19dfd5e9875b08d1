#pragma once
// What of a frame differs from the frame before it. The window is cut into
// square tiles; each tile keeps a hash of every primitive that may touch
// its pixels, in paint order. A tile whose hash changed is damaged, and
// only damaged tiles are drawn again onto the image that holds the last
// frame. A primitive touches at most its quad (the shaders never draw
// outside it) cut by its clip; both are widened by a pixel for rounding.

#include <cstdint>
#include <vector>

#include "desktop/ui/render/scene.hpp"

namespace ui {

struct PixelRect {
  int x = 0, y = 0, w = 0, h = 0;
  long long area() const { return static_cast<long long>(w) * h; }
};

// The primitives of a scene that may touch any of the rectangles (device
// pixels), in paint order and batched as there: all that a frame drawing
// only those rectangles needs, so a small damage costs the GPU (or the
// software rasteriser) its own primitives, not the window's.
struct DrawList {
  std::vector<Instance> instances;
  std::vector<PathVertex> vertices;
  std::vector<Batch> batches;
};
DrawList primitives_within(const Scene& scene, const std::vector<PixelRect>& rects);

class DamageTracker {
 public:
  static constexpr int tile = 32;
  // Past this share of the window, one full frame costs less than pieces.
  static constexpr double full_share = 0.5;
  static constexpr size_t max_rects = 16;

  struct Damage {
    bool full = true;
    std::vector<PixelRect> rects;  // when not full: what to draw again (empty: nothing changed)
    long long pixels() const;
  };

  // The damage of scene against the scene of the last call, on a target of
  // width × height device pixels. Anything but the primitives (the target's
  // size, the clear colour, the scale) changing makes it full.
  Damage update(const Scene& scene, int width, int height);
  // The same where the scene says what changed (Scene::changes_known):
  // only those primitives' tiles, the rest of the scene unread. Their
  // kept hashes no longer tell what the image holds, so the next compared
  // frame draws them again whatever it brings.
  Damage update_known(const Scene& scene, int width, int height);
  // The next frame is full: the kept image is gone or cannot be trusted
  // (a new target, an atlas whose texels moved).
  void invalidate() { valid_ = false; }

 private:
  std::vector<uint64_t> hashes(const Scene& scene) const;
  bool same_frame(const Scene& scene, int width, int height) const;
  // The damaged tiles as rectangles, or full past the share.
  Damage rects_of(const std::vector<char>& damaged, int width, int height) const;

  int width_ = 0, height_ = 0, cols_ = 0, rows_ = 0;
  float scale_ = 0;
  Color clear_{};
  bool valid_ = false;
  std::vector<uint64_t> tiles_;
  std::vector<char> stale_;  // drawn from a known change since their hash was kept
};

}  // namespace ui

#pragma once
// A texture atlas on the CPU side: sprites packed on shelves, keyed by a
// 64-bit key the caller derives (glyph, size, subpixel offset...). The
// renderer uploads what changed before each frame.
//
// Eviction: when a sprite does not fit, every sprite goes and the atlas marks
// itself overflowed, so the frame that was being built is built again from an
// empty atlas (holding only what that frame uses). A frame that alone needs
// more than the atlas holds draws what fits.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "desktop/ui/render/scene.hpp"

namespace ui {

class Atlas {
 public:
  enum class Format { alpha8, rgba8 };  // rgba8 is premultiplied
  Atlas(Format format, int size);

  Format format() const { return format_; }
  int size() const { return size_; }
  int bytes_per_pixel() const { return format_ == Format::alpha8 ? 1 : 4; }

  // Raster for a sprite: width, height and pixels (row after row).
  struct Raster {
    int w = 0, h = 0;
    std::vector<uint8_t> pixels;
  };
  // The tile for key, rasterising it with make on a miss; nothing when the
  // raster is empty or cannot fit.
  std::optional<AtlasTile> get(uint64_t key, const std::function<Raster()>& make);

  // Called by the renderer around each frame.
  void begin_frame();
  bool overflowed() const { return overflowed_; }
  void clear();

  // The rows touched since the last upload (y0 inclusive, y1 exclusive).
  struct Dirty {
    int y0 = 0, y1 = 0;
    bool empty() const { return y1 <= y0; }
  };
  Dirty take_dirty();
  std::span<const uint8_t> pixels() const { return {pixels_.get(), size_t(size_) * size_t(size_) * bytes_per_pixel()}; }

  uint64_t hits() const { return hits_; }
  uint64_t misses() const { return misses_; }
  size_t entries() const { return entries_.size(); }

 private:
  std::optional<AtlasTile> place(int w, int h);

  Format format_;
  int size_;
  // From calloc: the pages no sprite was written to are never touched,
  // here or by an upload, and a new atlas costs no pass over its size.
  std::unique_ptr<uint8_t[], void (*)(void*)> pixels_{nullptr, std::free};
  struct Entry {
    std::optional<AtlasTile> tile;
    uint64_t frame;
  };
  std::unordered_map<uint64_t, Entry> entries_;
  struct Shelf {
    int y, h, x;
  };
  std::vector<Shelf> shelves_;
  int next_y_ = 0;
  uint64_t frame_ = 0;
  bool overflowed_ = false;
  Dirty dirty_;
  uint64_t hits_ = 0, misses_ = 0;
};

// Mixes values into one atlas key.
inline uint64_t atlas_key(uint64_t a, uint64_t b) {
  uint64_t h = a * 0x9e3779b97f4a7c15ull ^ (b + 0x7f4a7c159e3779b9ull + (a << 6) + (a >> 2));
  return h ^ (h >> 31);
}

}  // namespace ui

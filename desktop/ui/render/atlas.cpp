/*
 * Packs small rasters into one square pixel buffer and remembers their tiles by key. get() returns
 * a known tile or makes the raster, finds room with place() and widens the range of dirty rows for
 * take_dirty() to hand out. Tiles are not removed singly: room comes back only through clear().
 */
#include "desktop/ui/render/atlas.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace ui {

namespace {
constexpr int padding = 1;  // keeps neighbours out of linear samples
}

Atlas::Atlas(Format format, int size) : format_(format), size_(size) {
  pixels_.reset(static_cast<uint8_t*>(std::calloc(size_t(size) * size_t(size) * size_t(bytes_per_pixel()), 1)));
  if (!pixels_) throw std::bad_alloc();
}

void Atlas::begin_frame() {
  frame_++;
  overflowed_ = false;
}

void Atlas::clear() {
  entries_.clear();
  shelves_.clear();
  // Below the last shelf nothing was ever written: those rows are zero
  // here and in the texture already.
  std::memset(pixels_.get(), 0, size_t(next_y_) * size_t(size_) * size_t(bytes_per_pixel()));
  // The zeroed rows must reach the texture too, and next_y_ bounds all that was written.
  dirty_ = {0, next_y_};
  next_y_ = 0;
}

Atlas::Dirty Atlas::take_dirty() {
  Dirty d = dirty_;
  dirty_ = {};
  return d;
}

std::optional<AtlasTile> Atlas::place(int w, int h) {
  int pw = w + padding, ph = h + padding;
  if (pw > size_ || ph > size_) return std::nullopt;
  for (Shelf& s : shelves_) {
    // A shelf may be taller than needed only up to a limit, to save space: for ph = 20, heights 20
    // to 32 are accepted.
    if (ph <= s.h && s.h <= ph + ph / 2 + 2 && s.x + pw <= size_) {
      AtlasTile t{float(s.x), float(s.y), float(w), float(h)};
      s.x += pw;
      return t;
    }
  }
  if (next_y_ + ph > size_) return std::nullopt;
  shelves_.push_back({next_y_, ph, pw});
  AtlasTile t{0, float(next_y_), float(w), float(h)};
  next_y_ += ph;
  return t;
}

std::optional<AtlasTile> Atlas::get(uint64_t key, const std::function<Raster()>& make) {
  if (auto it = entries_.find(key); it != entries_.end()) {
    hits_++;
    it->second.frame = frame_;
    return it->second.tile;
  }
  misses_++;
  Raster r = make();
  if (r.w <= 0 || r.h <= 0) {
    // An empty raster is remembered as well, so make() is not run for it again.
    entries_[key] = {std::nullopt, frame_};
    return std::nullopt;
  }
  auto tile = place(r.w, r.h);
  if (!tile) {
    // Full: if older sprites take the room, this frame is rebuilt from empty.
    bool older = std::any_of(entries_.begin(), entries_.end(), [&](auto& e) { return e.second.frame != frame_; });
    // If every entry is from this frame, starting from empty would not make room, so the flag
    // stays as it was.
    if (older) overflowed_ = true;
    return std::nullopt;
  }
  int bpp = bytes_per_pixel();
  for (int row = 0; row < r.h; row++)
    std::memcpy(&pixels_[(size_t(tile->y) + row) * size_ * bpp + size_t(tile->x) * bpp], &r.pixels[size_t(row) * r.w * bpp],
                size_t(r.w) * bpp);
  int y0 = int(tile->y), y1 = int(tile->y) + r.h;
  dirty_ = dirty_.empty() ? Dirty{y0, y1} : Dirty{std::min(dirty_.y0, y0), std::max(dirty_.y1, y1)};
  entries_[key] = {tile, frame_};
  return tile;
}

}  // namespace ui

/*
 * Works out which parts of a frame must be drawn again, and picks the primitives that drawing them
 * needs. update hashes each primitive into the tiles its reach covers and compares them with the
 * hashes kept from the last call, while update_known marks the tiles of the named instances and
 * notes them in stale_ for the next comparison. Both pass one flag per tile to rects_of, which
 * gives a few rectangles or a full frame. The tile grid, cols_ by rows_, is set in update alone,
 * so update_known goes there first whenever the target differs.
 */
#include "desktop/ui/render/damage.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace ui {

namespace {

// Word by word: primitives are whole 32-bit fields, and this runs over
// every primitive of every frame.
uint64_t hash_words(const void* p, size_t n, uint64_t h = 1469598103934665603ull) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i + 4 <= n; i += 4) {
    uint32_t w;
    std::memcpy(&w, b + i, 4);
    // A multiply carries changes upward only, so the shift folds the high half back down; without
    // it the top bits of a word would not reach the low bits of the hash.
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 32;
  }
  return h;
}

uint64_t mix(uint64_t tile, uint64_t prim) {
  // Order matters: the same primitives painted in another order may not
  // give the same pixels.
  return (tile ^ prim) * 0x9e3779b97f4a7c15ull + (tile >> 29);
}

// The pixels a primitive of that box may touch under its clip, widened by
// a pixel (a pixel is drawn when its centre is inside); none when empty.
struct Reach {
  float x0, y0, x1, y1;
  // The sides already include the extra pixel: a box of no width at x = 10 reaches from 9 to 11
  // and still counts, while one whose clipped sides cross by a pixel or more is dropped.
  bool empty() const { return !(x1 > x0 + 1 && y1 > y0 + 1); }
};
Reach reach(float x0, float y0, float x1, float y1, const float clip[4]) {
  return {std::max(x0, clip[0]) - 1, std::max(y0, clip[1]) - 1, std::min(x1, clip[0] + clip[2]) + 1,
          std::min(y1, clip[1] + clip[3]) + 1};
}

template <class Fn>
void each_primitive(const Scene& scene, Fn&& fn) {
  auto inst = scene.instances();
  auto verts = scene.path_vertices();
  for (const Batch& b : scene.batches()) {
    if (b.kind == Batch::instances) {
      for (uint32_t i = b.first; i < b.first + b.count && i < inst.size(); i++) {
        const Instance& n = inst[i];
        fn(b.kind, i, reach(n.bounds[0], n.bounds[1], n.bounds[0] + n.bounds[2], n.bounds[1] + n.bounds[3], n.clip));
      }
    } else {
      // Three vertices make a triangle; an incomplete one at the end of a batch is skipped, and
      // the first vertex's clip serves for all three.
      for (uint32_t i = b.first; i + 2 < b.first + b.count && i + 2 < verts.size(); i += 3) {
        const PathVertex* v = &verts[i];
        float x0 = std::min({v[0].x, v[1].x, v[2].x}), x1 = std::max({v[0].x, v[1].x, v[2].x});
        float y0 = std::min({v[0].y, v[1].y, v[2].y}), y1 = std::max({v[0].y, v[1].y, v[2].y});
        fn(b.kind, i, reach(x0, y0, x1, y1, v[0].clip));
      }
    }
  }
}

}  // namespace

DrawList primitives_within(const Scene& scene, const std::vector<PixelRect>& rects) {
  DrawList out;
  auto inst = scene.instances();
  auto verts = scene.path_vertices();
  each_primitive(scene, [&](Batch::Kind kind, uint32_t i, const Reach& r) {
    if (r.empty()) return;
    bool touches = std::any_of(rects.begin(), rects.end(), [&](const PixelRect& q) {
      return r.x0 <= float(q.x + q.w) && r.x1 >= float(q.x) && r.y0 <= float(q.y + q.h) && r.y1 >= float(q.y);
    });
    if (!touches) return;
    bool paths = kind == Batch::paths;
    uint32_t at = uint32_t(paths ? out.vertices.size() : out.instances.size());
    // Neighbouring batches of one kind run together, and first counts from the start of out's own
    // arrays: instances, instances, paths, instances become three batches.
    if (out.batches.empty() || out.batches.back().kind != kind) out.batches.push_back({kind, at, 0});
    if (paths) {
      out.vertices.insert(out.vertices.end(), verts.begin() + i, verts.begin() + i + 3);
      out.batches.back().count += 3;
    } else {
      out.instances.push_back(inst[i]);
      out.batches.back().count++;
    }
  });
  return out;
}

long long DamageTracker::Damage::pixels() const {
  long long n = 0;
  for (const PixelRect& r : rects) n += r.area();
  return n;
}

std::vector<uint64_t> DamageTracker::hashes(const Scene& scene) const {
  std::vector<uint64_t> out(size_t(cols_) * size_t(rows_), 0);
  auto inst = scene.instances();
  auto verts = scene.path_vertices();
  each_primitive(scene, [&](Batch::Kind kind, uint32_t i, const Reach& p) {
    if (p.empty()) return;
    uint64_t h = kind == Batch::instances ? hash_words(&inst[i], sizeof(Instance))
                                          : hash_words(&verts[i], sizeof(PathVertex) * 3, 7);
    // A quad at x = 100, 6 wide, reaches from 99 to 107 and so falls in column 3 alone. The clamps
    // cut a reach that hangs over the window; one wholly outside leaves a first index above its
    // last, and no tile is written.
    int c0 = std::max(0, int(std::floor(p.x0 / tile))), r0 = std::max(0, int(std::floor(p.y0 / tile)));
    int c1 = std::min(cols_ - 1, int(std::floor(p.x1 / tile))), r1 = std::min(rows_ - 1, int(std::floor(p.y1 / tile)));
    for (int r = r0; r <= r1; r++)
      for (int c = c0; c <= c1; c++) {
        uint64_t& t = out[size_t(r) * size_t(cols_) + size_t(c)];
        t = mix(t, h);
      }
  });
  return out;
}

bool DamageTracker::same_frame(const Scene& scene, int width, int height) const {
  return valid_ && width == width_ && height == height_ && scene.scale() == scale_ &&
         std::memcmp(&scene.clear_color, &clear_, sizeof clear_) == 0;
}

DamageTracker::Damage DamageTracker::update(const Scene& scene, int width, int height) {
  // Asked before the fields below are overwritten, since same_frame compares against them.
  const bool same = same_frame(scene, width, height);
  width_ = width;
  height_ = height;
  scale_ = scene.scale();
  clear_ = scene.clear_color;
  // Rounded up so a partial tile at the edge is tracked too: 400 pixels make 13 rows, the last one
  // half used.
  cols_ = (width + tile - 1) / tile;
  rows_ = (height + tile - 1) / tile;
  std::vector<uint64_t> now = hashes(scene);
  // From here tiles_ holds this frame's hashes and now the previous ones.
  std::swap(now, tiles_);
  // The flags are used up by this call: whether the frame comes out full or in pieces, the image
  // drawn from it matches the new hashes.
  std::vector<char> stale = std::exchange(stale_, {});
  valid_ = true;
  if (!same || now.size() != tiles_.size()) return {};
  std::vector<char> damaged(tiles_.size(), 0);
  for (size_t i = 0; i < tiles_.size(); i++) damaged[i] = tiles_[i] != now[i] || (i < stale.size() && stale[i]);
  return rects_of(damaged, width, height);
}

DamageTracker::Damage DamageTracker::update_known(const Scene& scene, int width, int height) {
  if (!same_frame(scene, width, height) || tiles_.size() != size_t(cols_) * size_t(rows_)) return update(scene, width, height);
  std::vector<char> damaged(tiles_.size(), 0);
  auto inst = scene.instances();
  for (uint32_t i : scene.changed_instances()) {
    if (i >= inst.size()) continue;
    const Instance& n = inst[i];
    Reach p = reach(n.bounds[0], n.bounds[1], n.bounds[0] + n.bounds[2], n.bounds[1] + n.bounds[3], n.clip);
    if (p.empty()) continue;
    int c0 = std::max(0, int(std::floor(p.x0 / tile))), r0 = std::max(0, int(std::floor(p.y0 / tile)));
    int c1 = std::min(cols_ - 1, int(std::floor(p.x1 / tile))), r1 = std::min(rows_ - 1, int(std::floor(p.y1 / tile)));
    for (int r = r0; r <= r1; r++)
      for (int c = c0; c <= c1; c++) damaged[size_t(r) * size_t(cols_) + size_t(c)] = 1;
  }
  Damage d = rects_of(damaged, width, height);
  if (d.full) {
    // Drawn whole: the kept hashes are the scene's again.
    tiles_ = hashes(scene);
    stale_.clear();
    return d;
  }
  // Flags add up over consecutive known frames, because tiles_ stays as it was; clearing them here
  // would let a colour that changes and then changes back match its old hash and go undrawn.
  stale_.resize(tiles_.size(), 0);
  for (size_t i = 0; i < damaged.size(); i++) stale_[i] |= damaged[i];
  return d;
}

DamageTracker::Damage DamageTracker::rects_of(const std::vector<char>& damaged_tiles, int width, int height) const {
  Damage d;
  // Runs of damaged tiles along each row, joined down the rows while they
  // span the same columns.
  size_t damaged = 0;
  std::vector<PixelRect> rects;
  std::vector<size_t> open;  // rects that ended on the row above
  auto hit = [&](int r, int c) { return damaged_tiles[size_t(r) * size_t(cols_) + size_t(c)] != 0; };
  for (int r = 0; r < rows_; r++) {
    std::vector<size_t> next;
    for (int c = 0; c < cols_;) {
      if (!hit(r, c)) {
        c++;
        continue;
      }
      int c0 = c;
      while (c < cols_ && hit(r, c)) c++;
      damaged += size_t(c - c0);
      PixelRect run{c0 * tile, r * tile, (c - c0) * tile, tile};
      // A run extends a rectangle only when its left edge and width both match: columns 2 to 4
      // over two rows give one box at x = 64, 96 wide and 64 high.
      auto above = std::find_if(open.begin(), open.end(), [&](size_t k) { return rects[k].x == run.x && rects[k].w == run.w; });
      if (above != open.end()) {
        rects[*above].h += tile;
        next.push_back(*above);
      } else {
        next.push_back(rects.size());
        rects.push_back(run);
      }
    }
    open = std::move(next);
  }
  // Returning d untouched means a full frame. On a 640 by 400 window of 260 tiles, that happens
  // from 131 damaged tiles up.
  if (double(damaged) > full_share * double(damaged_tiles.size())) return d;
  // Too many pieces: the two whose joint box adds the fewest pixels become
  // that box, until few enough are left; dots strewn over the window stay
  // small boxes instead of one that spans it.
  auto joint = [](const PixelRect& a, const PixelRect& b) {
    int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    int x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
    return PixelRect{x0, y0, x1 - x0, y1 - y0};
  };
  while (rects.size() > max_rects) {
    size_t bi = 0, bj = 1;
    long long best = -1;
    for (size_t i = 0; i < rects.size(); i++)
      for (size_t j = i + 1; j < rects.size(); j++) {
        long long added = joint(rects[i], rects[j]).area() - rects[i].area() - rects[j].area();
        if (best < 0 || added < best) best = added, bi = i, bj = j;
      }
    rects[bi] = joint(rects[bi], rects[bj]);
    rects.erase(rects.begin() + std::ptrdiff_t(bj));
  }
  long long covered = 0;
  for (const PixelRect& q : rects) covered += q.area();
  if (double(covered) > full_share * double(width) * height) return d;
  // Tiles in the last column or row may hang over the window: the row at y = 384 of a 400 high
  // target is cut from 32 to 16.
  for (PixelRect& q : rects) {
    q.w = std::min(q.w, width - q.x);
    q.h = std::min(q.h, height - q.y);
  }
  d.full = false;
  d.rects = std::move(rects);
  return d;
}

}  // namespace ui

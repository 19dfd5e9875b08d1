#include "desktop/ui/render/damage.hpp"

#include <gtest/gtest.h>

namespace ui {
namespace {

constexpr int W = 640, H = 400;

// A window-sized background, a few rows of text-like quads, and a dot at
// (100, 100) whose colour is the one thing that moves.
Scene window_scene(Color dot, Color far_quad = Color::hex(0x444444)) {
  Scene s;
  s.clear_color = Color::hex(0x101010);
  s.add(Quad{{0, 0, float(W), float(H)}, Color::hex(0x202020)});
  for (int r = 0; r < 10; r++) s.add(Quad{{20, 20 + 30.0f * float(r), 300, 12}, Color::hex(0x808080)});
  s.add(Quad{{100, 100, 6, 6}, dot});
  s.add(Quad{{500, 300, 40, 40}, far_quad});
  return s;
}
constexpr size_t kDot = 11, kFar = 12;

bool covers(const DamageTracker::Damage& d, int x, int y) {
  for (const PixelRect& r : d.rects)
    if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) return true;
  return false;
}

TEST(Damage, AKnownChangeDamagesItsTilesAloneAndTheNextComparedFrameDrawsThemAgain) {
  const Color a = Color::hex(0x33cc66), b{0.2f, 0.8f, 0.4f, 0.5f};
  DamageTracker t;
  ASSERT_TRUE(t.update(window_scene(a), W, H).full);
  ASSERT_TRUE(t.update(window_scene(a), W, H).rects.empty()) << "the same scene damages nothing";

  // The dot changes and says so; the far quad changes unsaid.
  Scene moved = window_scene(b, Color::hex(0xff0000));
  moved.know_changes();
  moved.changed(kDot);
  auto d = t.update_known(moved, W, H);
  ASSERT_FALSE(d.full);
  EXPECT_TRUE(covers(d, 102, 102));
  EXPECT_FALSE(covers(d, 520, 320)) << "what the scene did not name is not compared";
  EXPECT_LE(d.pixels(), 4 * DamageTracker::tile * DamageTracker::tile);

  // Nothing named: nothing drawn, the frame is still partial.
  Scene still = window_scene(b);
  still.know_changes();
  auto none = t.update_known(still, W, H);
  EXPECT_FALSE(none.full);
  EXPECT_TRUE(none.rects.empty());

  // Back to the colour the kept hashes hold: the image shows b there, so
  // the compared frame must draw the dot's tiles; the far quad's still hold
  // what their hash says.
  auto back = t.update(window_scene(a), W, H);
  ASSERT_FALSE(back.full);
  EXPECT_TRUE(covers(back, 102, 102)) << "a tile drawn from a known change is stale until drawn again";
  EXPECT_FALSE(covers(back, 520, 320));
  EXPECT_TRUE(t.update(window_scene(a), W, H).rects.empty()) << "drawn again, the tile is trusted";

  // Another size, or a tracker with nothing kept: whole, whatever is named.
  Scene other = window_scene(a);
  other.know_changes();
  EXPECT_TRUE(t.update_known(other, W + 32, H).full);
  DamageTracker fresh;
  EXPECT_TRUE(fresh.update_known(other, W, H).full);
}

TEST(Damage, ManyDotsStrewnOverTheWindowStaySmallPieces) {
  // Dots in rows and columns all over the window, none beside another:
  // more pieces than a frame takes, whose one joint box is the window.
  auto scene = [](float alpha) {
    Scene s;
    s.add(Quad{{0, 0, float(W), float(H)}, Color::hex(0x202020)});
    for (int i = 0; i < 6; i++)
      for (int j = 0; j < 5; j++)
        s.add(Quad{{20 + 96.0f * float(i), 20 + 80.0f * float(j), 6, 6}, Color{0.2f, 0.8f, 0.4f, alpha}});
    return s;
  };
  for (bool known : {false, true}) {
    SCOPED_TRACE(known ? "named" : "compared");
    DamageTracker t;
    t.update(scene(1), W, H);
    Scene next = scene(0.5f);
    if (known) {
      next.know_changes();
      for (size_t i = 1; i < next.instances().size(); i++) next.changed(i);
    }
    auto d = known ? t.update_known(next, W, H) : t.update(next, W, H);
    ASSERT_FALSE(d.full);
    EXPECT_LE(d.rects.size(), DamageTracker::max_rects);
    EXPECT_LT(d.pixels(), W * H / 3);
    for (const Instance& n : next.instances()) {
      if (n.bounds[2] > 100) continue;
      EXPECT_TRUE(covers(d, int(n.bounds[0]) + 3, int(n.bounds[1]) + 3)) << n.bounds[0] << "," << n.bounds[1];
    }
  }
}

}  // namespace
}  // namespace ui

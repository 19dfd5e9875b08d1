/*
 * Checks what a Scene records when primitives are added: their order, scale, clip, opacity and
 * shadow geometry. Each test fills a scene and reads back its instances, path vertices and
 * batches, so no GPU is needed.
 */
#include "desktop/ui/render/scene.hpp"

#include <gtest/gtest.h>

namespace ui {
namespace {

TEST(Scene, KeepsPaintOrderAcrossPipelinesAndScales) {
  Scene s(2.0f);
  s.add(Quad{{1, 2, 3, 4}, Color::hex(0xff0000)});
  s.add(Quad{{0, 0, 1, 1}, Color::hex(0x00ff00)});
  Point tri[3] = {{0, 0}, {1, 0}, {0, 1}};
  s.add_triangles(tri, Color::hex(0x0000ff));
  s.add(Quad{{0, 0, 1, 1}, Color::hex(0xffffff)});
  ASSERT_EQ(s.batches().size(), 3u);
  EXPECT_EQ(s.batches()[0].kind, Batch::instances);
  EXPECT_EQ(s.batches()[0].count, 2u);
  EXPECT_EQ(s.batches()[1].kind, Batch::paths);
  EXPECT_EQ(s.batches()[1].count, 3u);
  // Counted in instances alone: the two quads of the first batch come before it, the path's three
  // vertices do not.
  EXPECT_EQ(s.batches()[2].first, 2u);
  EXPECT_FLOAT_EQ(s.instances()[0].bounds[0], 2);
  EXPECT_FLOAT_EQ(s.instances()[0].bounds[3], 8);
  EXPECT_FLOAT_EQ(s.path_vertices()[1].x, 2);
}

TEST(Scene, ClipsNestAndOpacityMultiplies) {
  Scene s;
  s.push_clip({0, 0, 100, 100});
  s.push_clip({50, 50, 100, 100});
  s.push_opacity(0.5f);
  s.push_opacity(0.5f);
  // Both pushed opacities apply: 0.8 * 0.5 * 0.5 = 0.2.
  s.add(Quad{{0, 0, 10, 10}, Color::hex(0xffffff, 0.8f)});
  s.pop_opacity();
  s.pop_clip();
  // One clip and one opacity are left, so the outer 100 wide clip and 0.5 must be back.
  s.add(Quad{{0, 0, 10, 10}, Color::hex(0xffffff)});
  const Instance& a = s.instances()[0];
  EXPECT_FLOAT_EQ(a.clip[0], 50);
  EXPECT_FLOAT_EQ(a.clip[2], 50);  // cut by the outer clip
  EXPECT_FLOAT_EQ(a.color[3], 0.8f * 0.25f);
  const Instance& b = s.instances()[1];
  EXPECT_FLOAT_EQ(b.clip[2], 100);
  EXPECT_FLOAT_EQ(b.color[3], 0.5f);
}

TEST(Scene, ShadowCoversItsBlur) {
  Scene s;
  s.add(Shadow{{10, 10, 20, 20}, {}, Color::hex(0), {0, 4}, 12, 2});
  const Instance& in = s.instances()[0];
  EXPECT_FLOAT_EQ(in.uv[0], 8);   // shape: spread grows it
  EXPECT_FLOAT_EQ(in.uv[1], 12);  // and the offset moves it
  EXPECT_LE(in.bounds[0], 8 - 18);  // three sigmas of blur 12 around it
  // Sigma is half the blur.
  EXPECT_FLOAT_EQ(in.extra[0], 6);
}

}  // namespace
}  // namespace ui

#include "desktop/ui/render/renderer.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include <optional>

#include "desktop/ui/platform/xvfb_fixture.hpp"
#include "desktop/ui/platform/xvfb_window.hpp"
#include "desktop/ui/render/path.hpp"

namespace ui {
namespace {

void expect_pixel(const Image& img, int x, int y, uint32_t rgb, int tolerance = 3) {
  const uint8_t* p = img.at(x, y);
  int want[3] = {int(rgb >> 16 & 0xff), int(rgb >> 8 & 0xff), int(rgb & 0xff)};
  for (int c = 0; c < 3; c++)
    EXPECT_NEAR(p[c], want[c], tolerance) << "at " << x << "," << y << " channel " << c;
}

TEST(Renderer, DrawsQuadsSpritesAndPathsOffscreen) {
  auto r = Renderer::create({.width = 200, .height = 100});
  ASSERT_TRUE(r) << r.error().message();
  Renderer& gpu = **r;
  Scene scene;
  scene.clear_color = Color::hex(0x202020);
  auto st = gpu.draw(scene, [&](Scene& s) {
    s.add(Quad{{10, 10, 40, 40}, Color::hex(0xe03c31), {}, {}, BorderStyle::solid, Corners::all(10)});
    s.push_clip({60, 0, 20, 100});
    s.add(Quad{{55, 10, 40, 40}, Color::hex(0x2a6fdb)});
    s.pop_clip();
    s.push_opacity(0.5f);
    s.add(Quad{{100, 10, 20, 20}, Color::hex(0xffffff)});
    s.pop_opacity();
    auto tile = gpu.mono_atlas().get(1, [] { return Atlas::Raster{4, 4, std::vector<uint8_t>(16, 255)}; });
    ASSERT_TRUE(tile);
    s.add(MonoSprite{{130, 10, 4, 4}, Color::hex(0xffcc00), *tile});
    Path tri;
    tri.move_to({150, 10});
    tri.line_to({190, 10});
    tri.line_to({170, 50});
    tri.close();
    fill_path(s, tri, Color::hex(0x3cb371));
  });
  ASSERT_TRUE(st) << st.error().message();
  auto img = gpu.read_back();
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->w, 200);
  expect_pixel(*img, 30, 30, 0xe03c31);
  expect_pixel(*img, 11, 11, 0x202020);  // rounded corner
  expect_pixel(*img, 57, 30, 0x202020);  // clipped away
  expect_pixel(*img, 70, 30, 0x2a6fdb);
  expect_pixel(*img, 90, 30, 0x202020);
  expect_pixel(*img, 110, 20, 0x909090);  // half of white over #202020
  expect_pixel(*img, 131, 11, 0xffcc00);
  expect_pixel(*img, 170, 20, 0x3cb371);
  expect_pixel(*img, 152, 40, 0x202020);
  EXPECT_GT(gpu.mono_atlas().misses(), 0u);
}

// A first quad over the whole frame is a window's background: drawn, or
// laid as the frame's clear, it gives the same pixels, and one that leaves
// a pixel uncovered, lets the clear through or rounds its corners is drawn.
TEST(Renderer, ABackgroundOverTheWholeFrameDrawsAsItself) {
  auto r = Renderer::create({.width = 100, .height = 50});
  ASSERT_TRUE(r) << r.error().message();
  Renderer& gpu = **r;
  struct Case {
    const char* what;
    Quad background;
    std::vector<std::pair<int, int>> at;
    uint32_t want;
  };
  const Color bg = Color::hex(0x1e1e1e);
  std::vector<Case> cases = {
      {"the whole frame", Quad{{0, 0, 100, 50}, bg}, {{0, 0}, {99, 49}, {20, 25}}, 0x1e1e1e},
      {"past the frame's edges", Quad{{-5, -5, 120, 70}, bg}, {{0, 0}, {99, 49}}, 0x1e1e1e},
      {"one column short: the clear shows there", Quad{{1, 0, 99, 50}, bg}, {{0, 0}, {0, 49}}, 0x802010},
      {"half transparent: over the clear", Quad{{0, 0, 100, 50}, Color::hex(0xffffff, 0.5f)}, {{20, 25}},
       0xbf9088},
      {"rounded: the clear in its corners", Quad{{0, 0, 100, 50}, bg, {}, {}, BorderStyle::solid, Corners::all(10)},
       {{0, 0}, {99, 49}}, 0x802010},
      {"bordered: its border", Quad{{0, 0, 100, 50}, bg, Edges::all(3), Color::hex(0x00ff00)}, {{1, 25}, {98, 25}},
       0x00ff00},
  };
  for (const Case& c : cases) {
    Scene scene;
    scene.clear_color = Color::hex(0x802010);
    auto st = gpu.draw(scene, [&](Scene& s) {
      s.add(c.background);
      s.add(Quad{{40, 20, 20, 10}, Color::hex(0x2a6fdb)});
    });
    ASSERT_TRUE(st) << c.what << ": " << st.error().message();
    auto img = gpu.read_back();
    ASSERT_TRUE(img) << img.error().message();
    for (auto [x, y] : c.at) {
      SCOPED_TRACE(c.what);
      expect_pixel(*img, x, y, c.want, 1);
    }
    SCOPED_TRACE(c.what);
    expect_pixel(*img, 45, 22, 0x2a6fdb, 0);
  }
}

// What a later opaque quad (its border opaque too) paints over whole is
// left out of the frame; everything of which a pixel can still show is
// drawn: a cover's edge it only partly covers, a translucent, rounded or
// translucently bordered cover, a clipped one, and what comes after the
// cover.
TEST(Renderer, OnlyWhatALaterOpaqueQuadPaintsOverWholeIsLeftOut) {
  auto r = Renderer::create({.width = 480, .height = 100});
  ASSERT_TRUE(r) << r.error().message();
  Renderer& gpu = **r;
  Scene scene;
  scene.clear_color = Color::hex(0x000000);
  const Color red = Color::hex(0xff0000), blue = Color::hex(0x0000ff), green = Color::hex(0x00ff00);
  ASSERT_TRUE(gpu.draw(scene, [&](Scene& s) {
    auto under = [&](float x) { s.add(Quad{{x + 5, 10, 70, 70}, red}); };
    under(0);  // the same rectangle covered by a bordered quad, then a quad over the cover
    s.add(Quad{{5, 10, 70, 70}, blue, Edges::all(2), green});
    s.add(Quad{{30, 30, 10, 10}, green});
    under(80);  // covered but for a column the cover's edge covers in part
    s.add(Quad{{84.5f, 9.5f, 70.2f, 71}, blue});
    under(160);  // a translucent cover
    s.push_opacity(0.5f);
    s.add(Quad{{165, 10, 70, 70}, blue});
    s.pop_opacity();
    under(240);  // a rounded cover
    s.add(Quad{{245, 10, 70, 70}, blue, {}, {}, BorderStyle::solid, Corners::all(20)});
    under(400);  // a cover with a translucent border
    s.add(Quad{{405, 10, 70, 70}, blue, Edges::all(4), Color{0, 1, 0, 0.5f}});
    under(320);  // a cover clipped to its left half
    s.push_clip({320, 0, 40, 100});
    s.add(Quad{{325, 10, 70, 70}, blue});
    s.pop_clip();
  }));
  auto img = gpu.read_back();
  ASSERT_TRUE(img) << img.error().message();
  struct Case {
    const char* what;
    int x, y;
    uint32_t rgb;
  } cases[] = {
      {"covered", 20, 20, 0x0000ff},
      {"under the cover's border", 6, 40, 0x00ff00},
      {"under a translucent border", 406, 40, 0x808000},
      {"after the cover", 35, 35, 0x00ff00},
      {"under the cover's edge", 154, 40, 0x4d00b3},
      {"inside that cover", 120, 40, 0x0000ff},
      {"under a translucent cover", 200, 40, 0x800080},
      {"under a rounded cover's corner", 246, 11, 0xff0000},
      {"inside the rounded cover", 280, 40, 0x0000ff},
      {"beside a clipped cover", 375, 40, 0xff0000},
      {"inside the clipped cover", 340, 40, 0x0000ff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_pixel(*img, c.x, c.y, c.rgb, 3);
  }
}

// A screen of text cells as the terminal draws it: a background, a row of
// glyph sprites over cell backgrounds, a cursor, a rounded button with a
// shadow and a path, so that a change touches tiles of every kind.
void terminal_like(Scene& s, Renderer& gpu, int changed_cell, int cursor_col, bool hover) {
  s.add(Quad{{0, 0, 320, 200}, Color::hex(0x10243a)});
  auto glyph = [&](uint64_t key) {
    return gpu.mono_atlas().get(key, [key] {
      Atlas::Raster r{7, 13, std::vector<uint8_t>(7 * 13)};
      for (size_t i = 0; i < r.pixels.size(); i++) r.pixels[i] = uint8_t((i * (key + 3) * 37) & 0xff);
      return r;
    });
  };
  for (int row = 0; row < 8; row++)
    for (int col = 0; col < 36; col++) {
      Rect cell{4 + col * 8.5f, 6 + row * 19.25f, 8.5f, 19.25f};
      if ((row + col) % 7 == 0) s.add(Quad{cell, Color::hex(0x2a6fdb)});
      uint64_t key = uint64_t(row * 36 + col == changed_cell ? 999 : (row * 5 + col) % 11);
      if (auto t = glyph(key)) s.add(MonoSprite{{cell.x + 0.5f, cell.y + 3, 7, 13}, Color::hex(0xe8e8e8), *t});
    }
  s.add(Quad{{4 + cursor_col * 8.5f, 6 + 19.25f * 3, 8.5f, 19.25f}, Color::hex(0x30c030)});
  s.add(Shadow{{250, 160, 50, 24}, Corners::all(6), Color::hex(0x000000), {0, 2}, 6, 0});
  s.add(Quad{{250, 160, 50, 24}, Color::hex(hover ? 0x606060 : 0x404040), Edges::all(1), Color::hex(0xa0a0a0),
             BorderStyle::solid, Corners::all(6)});
  Path tri;
  tri.move_to({262, 166});
  tri.line_to({288, 166});
  tri.line_to({275, 179});
  tri.close();
  fill_path(s, tri, Color::hex(0x3cb371));
}

TEST(Renderer, ARedrawOfTheDamageAloneGivesTheSamePixelsAsAWholeFrame) {
  struct Step {
    const char* what;
    int cell, cursor;
    bool hover;
    bool partial;  // drawn as pieces, not whole
  };
  // From the first frame (cell -1, cursor at 3, no hover), each step in turn.
  const Step steps[] = {
      {"nothing changed", -1, 3, false, true},
      {"one echoed character and the cursor moved on", 3 * 36 + 3, 4, false, true},
      {"the cursor blinks off (moved out of sight)", 3 * 36 + 3, 200, false, true},
      {"a hovered button", 3 * 36 + 3, 200, true, true},
      {"a character on a tile corner", 2 * 36 + 30, 200, true, true},
  };
  auto a = Renderer::create({.width = 320, .height = 200});
  ASSERT_TRUE(a) << a.error().message();
  Renderer& kept = **a;
  Scene scene;
  scene.clear_color = Color::hex(0x000000);
  ASSERT_TRUE(kept.draw(scene, [&](Scene& s) { terminal_like(s, kept, -1, 3, false); }));
  EXPECT_TRUE(kept.last_frame().full);
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    ASSERT_TRUE(kept.draw(scene, [&](Scene& s) { terminal_like(s, kept, st.cell, st.cursor, st.hover); }));
    auto stats = kept.last_frame();
    EXPECT_EQ(!stats.full, st.partial);
    EXPECT_LT(stats.pixels, 320 * 200 / 4);
    auto got = kept.read_back();
    ASSERT_TRUE(got) << got.error().message();

    auto b = Renderer::create({.width = 320, .height = 200});
    ASSERT_TRUE(b) << b.error().message();
    Scene whole_scene;
    whole_scene.clear_color = scene.clear_color;
    ASSERT_TRUE((*b)->draw(whole_scene, [&](Scene& s) { terminal_like(s, **b, st.cell, st.cursor, st.hover); }));
    EXPECT_TRUE((*b)->last_frame().full);
    EXPECT_EQ((*b)->last_frame().primitives, whole_scene.primitive_count());
    // The pieces draw only what lies on them: a cell's tiles hold a few
    // dozen of the screen's hundreds.
    if (st.partial) {
      EXPECT_LT(stats.primitives * 4, whole_scene.primitive_count());
    }
    auto want = (*b)->read_back();
    ASSERT_TRUE(want) << want.error().message();
    ASSERT_EQ(got->rgba.size(), want->rgba.size());
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < got->rgba.size(); i++)
      if (got->rgba[i] != want->rgba[i] && differ++ == 0) first = i / 4;
    EXPECT_EQ(differ, 0u) << "first stale pixel at " << first % 320 << "," << first / 320;
  }
  // A change over most of the window is one whole frame, and so is the
  // frame after redraw_all.
  ASSERT_TRUE(kept.draw(scene, [&](Scene& s) {
    s.add(Quad{{0, 0, 320, 200}, Color::hex(0x333333)});
  }));
  EXPECT_TRUE(kept.last_frame().full);
  kept.redraw_all();
  ASSERT_TRUE(kept.draw(scene, [&](Scene& s) { s.add(Quad{{0, 0, 320, 200}, Color::hex(0x333333)}); }));
  EXPECT_TRUE(kept.last_frame().full);
}

// The same under a real X server: the partial frame lands in the window
// as the whole one does, whether the software device puts its damage into
// the window itself or presents through the swapchain, and whether the
// renderer was made for the window or taken from an early start.
TEST(Renderer, ARedrawOfTheDamageAloneShowsInTheWindowAsAWholeFrame) {
  for (bool early : {false, true})
  for (bool swapchain : {false, true}) {
  SCOPED_TRACE(swapchain ? "through the swapchain" : "put into the window");
  SCOPED_TRACE(early ? "made early" : "made for the window");
  std::optional<EarlyRenderer> started;
  if (early) started.emplace();
  testing::XvfbWindow on;
  ASSERT_EQ(on.open(320, 200), "");
  auto& surface = on.surface;
  auto& platform = on.platform;
  auto r = Renderer::create({.width = 320, .height = 200, .surface = surface, .swapchain_always = swapchain});
  ASSERT_TRUE(r) << r.error().message();
  Renderer& gpu = **r;
  auto shot = [&] {
    // The server shows a presented frame a little later: read until two
    // reads agree.
    std::string last;
    for (int i = 0; i < 40; i++) {
      auto x = kelm::run({.argv = {"xwd", "-silent", "-id", std::to_string(surface->xcb_window)},
                          .env = {{"DISPLAY", on.xvfb->display()}},
                          .timeout = std::chrono::seconds(30)});
      if (x && x->ok() && x->out == last) break;
      if (x && x->ok()) last = x->out;
      platform->dispatch();
      usleep(50000);
    }
    return testing::Xwd::parse(last);
  };
  Scene scene;
  scene.clear_color = Color::hex(0x000000);
  ASSERT_TRUE(gpu.draw(scene, [&](Scene& s) { terminal_like(s, gpu, -1, 3, false); }));
  ASSERT_TRUE(shot());
  ASSERT_TRUE(gpu.draw(scene, [&](Scene& s) { terminal_like(s, gpu, 3 * 36 + 3, 4, true); }));
  EXPECT_FALSE(gpu.last_frame().full);
  auto partial = shot();
  gpu.redraw_all();
  ASSERT_TRUE(gpu.draw(scene, [&](Scene& s) { terminal_like(s, gpu, 3 * 36 + 3, 4, true); }));
  EXPECT_TRUE(gpu.last_frame().full);
  auto whole = shot();
  ASSERT_TRUE(partial && whole);
  ASSERT_EQ(partial->width(), 320u);
  size_t differ = 0;
  for (int y = 0; y < 200; y++)
    for (int x = 0; x < 320; x++)
      if (partial->at(x, y) != whole->at(x, y) && differ++ == 0) ADD_FAILURE() << "first stale pixel at " << x << "," << y;
  EXPECT_EQ(differ, 0u);
  // The cursor and the echoed character are there at all.
  EXPECT_EQ((whole->at(4 + 4 * 8.5 + 4, 6 + 19.25 * 3 + 9)), (std::array<int, 3>{0x30, 0xc0, 0x30}));
  // Its channels in their places: the background is not grey.
  const std::array<int, 3> bg = whole->at(300, 190), want{0x10, 0x24, 0x3a};
  for (int c = 0; c < 3; c++) EXPECT_NEAR(bg[size_t(c)], want[size_t(c)], 2) << "channel " << c;
  }
}

// The pixel at x, y of the window as the server holds it, asked on the
// connection the renderer puts through, so after what it put.
uint32_t window_pixel(const NativeSurface& surface, int x, int y) {
  auto* c = static_cast<xcb_connection_t*>(surface.xcb_connection);
  xcb_get_image_reply_t* img = xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, surface.xcb_window, int16_t(x), int16_t(y), 1, 1, ~0u), nullptr);
  uint32_t rgb = 0xdeadbeef;
  if (img && xcb_get_image_data_length(img) >= 4) {
    const uint8_t* p = xcb_get_image_data(img);
    rgb = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  }
  std::free(img);
  return rgb;
}

// The segments this process has mapped to share its frames with a server.
int shared_segments() {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) n += line.find("/memfd:frames") != std::string::npos;
  return n;
}

// What starts Xvfb in an IPC namespace of its own, where segments of
// another program's, all zeros, hold the numbers the next segments made
// here are likely to get; empty when no namespace can be made.
std::vector<std::string> under_foreign_segments() {
  auto probe = kelm::run({.argv = {"unshare", "-r", "-i", "true"}, .timeout = std::chrono::seconds(30)});
  if (!probe || !probe->ok()) return {};
  const int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  if (id < 0) return {};
  shmctl(id, IPC_RMID, nullptr);
  const char* foreign =
      "p=$1; shift; for i in 1 2 3 4 5 6 7 8; do"
      " echo $((p + i)) >/proc/sys/kernel/shm_next_id 2>/dev/null; ipcmk -M 8388608 >/dev/null; done; exec \"$@\"";
  return {"unshare", "-r", "-i", "sh", "-c", foreign, "sh", std::to_string(id)};
}

// The software device puts its frames through a segment it shares with the
// server where the server offers one, and over the connection where it does
// not; the window shows the same either way: a whole frame, a partial one
// on it, and one after a resize that needs a bigger segment. A server whose
// segment numbers are not ours (another machine, another IPC namespace)
// still shows our frames and never another program's memory, no pixel of
// which the frames have. The segment goes with the renderer.
TEST(Renderer, PutsItsFramesThroughSharedMemoryOrOverTheConnection) {
  struct Case {
    const char* name;
    bool offered;
    bool foreign;
  };
  std::string skipped;
  for (const Case& c : {Case{"shared memory offered", true, false}, Case{"no MIT-SHM", false, false},
                        Case{"segment numbers of the server's own", true, true}}) {
    SCOPED_TRACE(c.name);
    const bool offered = c.offered;
    std::vector<std::string> under;
    if (c.foreign && (under = under_foreign_segments()).empty()) {
      skipped = "no IPC namespace could be made here (unshare -r -i refused): the foreign server's case did not run";
      continue;
    }
    testing::XvfbWindow on;
    ASSERT_EQ(on.open(400, 300, "640x480x24",
                      offered ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "MIT-SHM"}, under),
              "");
    const NativeSurface& surface = *on.surface;
    const int before = shared_segments();
    {
      ::testing::internal::CaptureStderr();
      auto r = Renderer::create({.width = 320, .height = 200, .surface = surface});
      ASSERT_TRUE(r) << r.error().message();
      Renderer& gpu = **r;
      ASSERT_TRUE(gpu.software());
      Scene scene;
      scene.clear_color = Color::hex(0x000000);
      auto frame = [&](int w, int h, std::vector<Quad> quads) {
        return gpu.draw(scene, [&](Scene& s) {
          s.add(Quad{{0, 0, float(w), float(h)}, Color::hex(0x102030)});
          for (const Quad& q : quads) s.add(q);
        });
      };
      const Quad red{{10, 10, 40, 40}, Color::hex(0xe03c31)}, green{{100, 100, 20, 20}, Color::hex(0x3cb371)},
          blue{{350, 250, 30, 30}, Color::hex(0x2a6fdb)};
      ASSERT_TRUE(frame(320, 200, {red}));
      EXPECT_EQ(window_pixel(surface, 20, 20), 0xe03c31u);
      EXPECT_EQ(window_pixel(surface, 300, 150), 0x102030u);
      // Pieces far apart: rectangles one after the other in the segment.
      Quad moved = red;
      moved.bounds.x = 200;
      ASSERT_TRUE(frame(320, 200, {moved, green}));
      EXPECT_FALSE(gpu.last_frame().full);
      EXPECT_EQ(window_pixel(surface, 105, 105), 0x3cb371u);
      EXPECT_EQ(window_pixel(surface, 210, 20), 0xe03c31u);
      EXPECT_EQ(window_pixel(surface, 20, 20), 0x102030u);
      EXPECT_EQ(shared_segments() - before, offered ? 1 : 0);
      gpu.resize(400, 300);
      ASSERT_TRUE(frame(400, 300, {moved, green, blue}));
      EXPECT_EQ(window_pixel(surface, 360, 260), 0x2a6fdbu);
      EXPECT_EQ(window_pixel(surface, 210, 20), 0xe03c31u);
      EXPECT_EQ(window_pixel(surface, 105, 105), 0x3cb371u);
      EXPECT_EQ(window_pixel(surface, 390, 10), 0x102030u);
      EXPECT_EQ(shared_segments() - before, offered ? 1 : 0);
      std::string said = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(said.find("shares no memory") != std::string::npos, !offered) << said;
    }
    EXPECT_EQ(shared_segments(), before);
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(Renderer, DrawsPngImagesAsColourSprites) {
  // A 2 × 2 image: opaque red, half-transparent white, clear, opaque blue.
  Image src{2, 2, {255, 0, 0, 255, 255, 255, 255, 128, 0, 0, 0, 0, 0, 0, 255, 255}};
  std::string path = ::testing::TempDir() + "/sprite-" + std::to_string(getpid()) + ".png";
  ASSERT_TRUE(write_png(path, src));
  auto png = read_png(path);
  std::remove(path.c_str());
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_EQ(png->rgba, src.rgba);
  EXPECT_FALSE(decode_png(std::span<const uint8_t>(src.rgba.data(), 8)));

  auto r = Renderer::create({.width = 40, .height = 20});
  ASSERT_TRUE(r) << r.error().message();
  Scene scene;
  scene.clear_color = Color::hex(0x000000);
  ASSERT_TRUE((*r)->draw(scene, [&](Scene& s) {
    paint_image(s, (*r)->color_atlas(), 7, *png, {0, 0, 20, 20});  // scaled up tenfold
    paint_image(s, (*r)->color_atlas(), 7, *png, {20, 0, 20, 20}, 0.5f);
  }));
  auto img = (*r)->read_back();
  ASSERT_TRUE(img);
  expect_pixel(*img, 5, 5, 0xff0000);
  expect_pixel(*img, 15, 5, 0x808080);  // white at alpha 128 over black
  expect_pixel(*img, 5, 15, 0x000000);
  expect_pixel(*img, 15, 15, 0x0000ff);
  expect_pixel(*img, 25, 5, 0x800000);  // red at half opacity
  EXPECT_EQ((*r)->color_atlas().misses(), 1u);  // one upload for both
}

TEST(Renderer, ScalesLogicalPixelsToDevicePixels) {
  auto r = Renderer::create({.width = 100, .height = 100});
  ASSERT_TRUE(r) << r.error().message();
  Scene scene(2.0f);
  scene.clear_color = Color::hex(0x000000);
  ASSERT_TRUE((*r)->draw(scene, [](Scene& s) {
    s.add(Quad{{10, 10, 20, 20}, Color::hex(0xffffff), Edges::all(2), Color::hex(0xff0000)});
  }));
  auto img = (*r)->read_back();
  ASSERT_TRUE(img);
  expect_pixel(*img, 19, 19, 0x000000);
  expect_pixel(*img, 21, 21, 0xff0000);  // a 2 px border is 4 device pixels
  expect_pixel(*img, 23, 30, 0xff0000);
  expect_pixel(*img, 25, 30, 0xffffff);
  expect_pixel(*img, 59, 59, 0xff0000);
  expect_pixel(*img, 61, 61, 0x000000);
}

TEST(Renderer, AtlasOverflowRebuildsTheFrameFromEmpty) {
  auto r = Renderer::create({.width = 64, .height = 64, .mono_atlas_size = 64});
  ASSERT_TRUE(r) << r.error().message();
  Renderer& gpu = **r;
  Scene scene;
  auto sprite = [&](Scene& s, uint64_t key) {
    auto tile = gpu.mono_atlas().get(key, [] { return Atlas::Raster{30, 30, std::vector<uint8_t>(900, 255)}; });
    if (tile) s.add(MonoSprite{{0, 0, 30, 30}, Color::hex(0xffffff), *tile});
    return tile.has_value();
  };
  // Four 30 × 30 sprites fill a 64 × 64 atlas; the fifth, in a later frame,
  // evicts the older ones and the frame is built again.
  ASSERT_TRUE(gpu.draw(scene, [&](Scene& s) {
    for (uint64_t k = 1; k <= 4; k++) EXPECT_TRUE(sprite(s, k));
  }));
  int builds = 0;
  bool last = false;
  ASSERT_TRUE(gpu.draw(scene, [&](Scene& s) {
    builds++;
    last = sprite(s, 5);
  }));
  EXPECT_EQ(builds, 2);
  EXPECT_TRUE(last);
  EXPECT_EQ(gpu.mono_atlas().entries(), 1u);
}

// A cleared atlas zeroes the rows its sprites were on and names them for
// the upload: rows below the last shelf were never written, on either side.
TEST(Atlas, ClearingZeroesAndUploadsTheRowsItsSpritesHeld) {
  Atlas atlas(Atlas::Format::rgba8, 64);
  auto solid = [](int w, int h) {
    return [w, h] { return Atlas::Raster{w, h, std::vector<uint8_t>(size_t(w * h * 4), 0xff)}; };
  };
  ASSERT_TRUE(atlas.get(1, solid(10, 12)));  // a shelf of 13 rows, padding included
  ASSERT_TRUE(atlas.get(2, solid(10, 20)));  // too tall for it: a second, of 21
  EXPECT_EQ(atlas.take_dirty().y1, 13 + 20);
  atlas.clear();
  Atlas::Dirty d = atlas.take_dirty();
  EXPECT_EQ(d.y0, 0);
  EXPECT_EQ(d.y1, 13 + 21);
  EXPECT_TRUE(std::all_of(atlas.pixels().begin(), atlas.pixels().end(), [](uint8_t p) { return p == 0; }));
  atlas.clear();
  EXPECT_TRUE(atlas.take_dirty().empty());
}

}  // namespace
}  // namespace ui

#include "desktop/ui/platform/headless.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ui {
namespace {

struct Recorder : WindowHandler {
  int frames = 0;
  std::vector<std::string> keys;
  std::vector<Size> sizes;
  int closes = 0;
  void on_frame() override { frames++; }
  void on_key(const KeyEvent& e) override { keys.push_back(e.key + "/" + e.text); }
  void on_resize(Size s, float) override { sizes.push_back(s); }
  void on_close_requested() override { closes++; }
};

TEST(Headless, FramesOnlyWhenAskedAndInputInOrder) {
  HeadlessPlatform p;
  Recorder r;
  auto w = p.open_window({"t", "io.varlith.test", {0, 0, 100, 50}, {640, 400}}, r);
  ASSERT_TRUE(w);
  EXPECT_FLOAT_EQ((*w)->bounds().w, 640);  // raised to the minimum size
  p.dispatch();
  EXPECT_EQ(r.frames, 1);  // a new window draws once
  p.dispatch();
  EXPECT_EQ(r.frames, 1);  // and then only when asked
  (*w)->request_frame();
  (*w)->request_frame();
  p.dispatch();
  EXPECT_EQ(r.frames, 2);
  p.send_key(0, {true, false, "a", 'A', mod_shift, "A"});
  p.send_key(0, {true, false, "enter", 0, 0, ""});
  p.resize(0, {300, 900});
  p.request_close(0);
  p.dispatch();
  EXPECT_EQ(r.keys, (std::vector<std::string>{"a/A", "enter/"}));
  ASSERT_EQ(r.sizes.size(), 1u);
  EXPECT_FLOAT_EQ(r.sizes[0].w, 640);
  EXPECT_FLOAT_EQ(r.sizes[0].h, 900);
  EXPECT_EQ(r.frames, 3);  // a resize draws again
  EXPECT_EQ(r.closes, 1);
  w->reset();
  p.send_key(0, {});
  p.dispatch();  // input for a closed window goes nowhere
  EXPECT_EQ(r.keys.size(), 2u);
}

TEST(Headless, WakeEndsTheLoopFromAnotherThread) {
  HeadlessPlatform p;
  std::atomic<bool> stop = false;
  std::thread t([&] {
    stop = true;
    p.wake();
  });
  p.run([&] { return !stop.load(); });
  t.join();
  EXPECT_TRUE(stop);
}

TEST(Platform, ModifierNames) {
  EXPECT_EQ(modifier_names(mod_shift | mod_super), (std::vector<std::string>{"shift", "super"}));
  EXPECT_TRUE(modifier_names(0).empty());
  EXPECT_EQ(modifier_names(mod_control | mod_alt), (std::vector<std::string>{"control", "alt"}));
}

TEST(Platform, X11FailsCleanlyWithoutAServer) {
  auto p = Platform::x11(":987654");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "cannot connect to the X server :987654");
}

}  // namespace
}  // namespace ui

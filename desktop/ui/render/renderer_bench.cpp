// Frames of the software device put into a 1280 x 800 window on an Xvfb
// of the bench's own, through memory shared with the server (shm/1) and
// over the connection (shm/0, the server started without MIT-SHM): a whole
// frame, and a small one of a line's worth of damage.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "desktop/ui/platform/xvfb_window.hpp"
#include "desktop/ui/render/renderer.hpp"

namespace {

using namespace ui;

struct PutWindow {
  testing::XvfbWindow on;
  std::unique_ptr<Renderer> renderer;
  std::string failed;

  explicit PutWindow(bool shm) {
    failed = on.open(1280, 800, "1920x1080x24",
                     shm ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "MIT-SHM"});
    if (!failed.empty()) return;
    auto r = Renderer::create({.width = 1280, .height = 800, .surface = on.surface});
    if (!r) {
      failed = r.error().message();
      return;
    }
    renderer = std::move(*r);
    if (!renderer->software()) failed = "not a software device";
  }
  // What the server was sent is in the window.
  void sync() {
    auto* c = static_cast<xcb_connection_t*>(on.surface->xcb_connection);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
};

void scene_of(Scene& s, int line) {
  s.add(Quad{{0, 0, 1280, 800}, Color::hex(0x1e1e1e)});
  s.add(Quad{{0, 0, 300, 800}, Color::hex(0x252526)});
  s.add(Quad{{320, float(20 + 20 * (line % 30)), 600, 18}, Color::hex(0x2a6fdb)});
}

void BM_WholeFramePutIntoWindow(benchmark::State& state) {
  PutWindow w(state.range(0) != 0);
  if (!w.failed.empty()) return state.SkipWithError(w.failed.c_str());
  Scene scene;
  int n = 0;
  for (auto _ : state) {
    w.renderer->redraw_all();
    if (!w.renderer->draw(scene, [&](Scene& s) { scene_of(s, n++); })) return state.SkipWithError("draw failed");
  }
  w.sync();
}
BENCHMARK(BM_WholeFramePutIntoWindow)->ArgName("shm")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LineFramePutIntoWindow(benchmark::State& state) {
  PutWindow w(state.range(0) != 0);
  if (!w.failed.empty()) return state.SkipWithError(w.failed.c_str());
  Scene scene;
  int n = 0;
  if (!w.renderer->draw(scene, [&](Scene& s) { scene_of(s, n); })) return state.SkipWithError("draw failed");
  for (auto _ : state) {
    if (!w.renderer->draw(scene, [&](Scene& s) { scene_of(s, ++n); })) return state.SkipWithError("draw failed");
  }
  w.sync();
}
BENCHMARK(BM_LineFramePutIntoWindow)->ArgName("shm")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

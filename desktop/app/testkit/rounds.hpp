#pragma once
// For benchmarks: each round timed on its own, so that the slow rounds a
// mean hides are reported too, as p50 and p99 beside a 16.7 ms frame; a
// window's frames split into their build and layout and their paint, so a
// slow frame says where its time goes; and one program's rounds set beside
// another's as a ratio.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <functional>
#include <vector>

#include "desktop/ui/core/window.hpp"

namespace desk_bench {

inline constexpr double kFrameMs = 16.7;

// A kelm home of the benchmark's own under /tmp, named by `stem`, in
// VARLITH_HOME from here on, so that nothing reads or writes the user's.
// It is removed at exit, after the benchmark's own statics (the shares
// and agents it started, made later) have been stopped.
inline std::string private_home(const std::string& stem) {
  std::string t = "/tmp/" + stem + "-XXXXXX";
  if (!::mkdtemp(t.data())) return {};
  struct Homes {
    std::vector<std::string> made;
    ~Homes() {
      std::error_code ec;
      for (const std::string& h : made) std::filesystem::remove_all(h, ec);
    }
  };
  static Homes homes;
  homes.made.push_back(t);
  ::setenv("VARLITH_HOME", t.c_str(), 1);
  return t;
}

struct Rounds {
  std::vector<double> ms;

  template <class F>
  void time(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  double at(double q) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, std::size_t(double(ms.size()) * q))];
  }
  double p50() { return at(0.5); }
  double p99() { return at(0.99); }
  // p50_ms and p99_ms (prefixed by `name` when given); with `frame`, frame_ms too.
  void report(benchmark::State& state, bool frame = true, const std::string& name = "") {
    std::string pre = name.empty() ? "" : name + "_";
    state.counters[pre + "p50_ms"] = p50();
    state.counters[pre + "p99_ms"] = p99();
    if (frame) state.counters["frame_ms"] = kFrameMs;
  }
};

// The window drawn once a round, `before` run ahead of each frame untimed
// and `first` timed as the frame's first part: p50_ms and p99_ms of the
// frame, build_ms and paint_ms the p50 of its two parts (first_ms of
// `first`), and nodes the elements the last frame laid out.
inline void time_frames(benchmark::State& state, ui::AppWindow& w, const std::function<void()>& before = {},
                        const std::function<void()>& first = {}) {
  ui::Atlas mono(ui::Atlas::Format::alpha8, 1024), color(ui::Atlas::Format::rgba8, 1024);
  Rounds frames, firsts, build, paint;
  // One scene for every round, reset before each, as the window keeps its
  // own: a new one a round would time the allocator, not the paint.
  ui::Scene scene;
  // The atlases are new: a frame drawn untimed fills them with the page's
  // glyphs, as the frames before it fill a window's, so the first round
  // does not time the rasterizer.
  w.build_and_layout();
  w.paint(scene, mono, color);
  for (auto _ : state) {
    if (before) before();
    auto t0 = std::chrono::steady_clock::now();
    if (first) firsts.time(first);
    build.time([&] { w.build_and_layout(); });
    paint.time([&] {
      scene.reset(scene.scale());
      w.paint(scene, mono, color);
      benchmark::DoNotOptimize(scene);
    });
    frames.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  frames.report(state);
  state.counters["build_ms"] = build.p50();
  state.counters["paint_ms"] = paint.p50();
  if (first) state.counters["first_ms"] = firsts.p50();
  state.counters["nodes"] = double(w.nodes().size());
}

// Ours beside a peer's, both timed in the same rounds: each one's p50 and
// p99, and ratio = our p50 / the peer's p50.
inline void report_beside(benchmark::State& state, Rounds& ours, Rounds& peer, const std::string& peer_name) {
  ours.report(state, false);
  peer.report(state, false, peer_name);
  double p = peer.p50();
  state.counters["ratio"] = p > 0 ? ours.p50() / p : 0;
}

}  // namespace desk_bench

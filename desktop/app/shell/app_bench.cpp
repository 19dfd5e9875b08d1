// The shell's hot paths: the palette with its caches warm and cold, the
// first parse of the command icon table (our reader beside nlohmann/json),
// and a keystroke matched against the 90 bindings; and the program itself
// under Xvfb with lavapipe, from exec to its first frame beside ui-demo's,
// with its resident memory then, each beside vkcube's start on the same
// Xvfb and driver.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/app/shell/assets.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/start.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/core/files.hpp"
#include "desktop/ui/platform/headless.hpp"
#include "desktop/ui/platform/xvfb_fixture.hpp"
#include "kelm/base/subprocess.hpp"

namespace {

using namespace varlith;

struct Shell {
  ui::HeadlessPlatform platform;
  ui::App app{platform};
  Shell() {
    app.set_global(varlith::core::state::default_settings());
    apply_settings(app);
  }
};

void BM_PaletteCached(benchmark::State& state) {
  Shell s;
  for (auto _ : state) benchmark::DoNotOptimize(palette(s.app));
}
BENCHMARK(BM_PaletteCached);

void BM_PaletteCold(benchmark::State& state) {
  Shell s;
  ThemeColors a = theme_colors(s.app), b = a;
  b.sidebar.l += 0.001f;
  b.hover.l += 0.001f;
  std::array<std::optional<Rgb3>, 6> roles;
  bool flip = false;
  // Two themes in turn: every cache misses on every call.
  for (auto _ : state) {
    benchmark::DoNotOptimize(palette_from(flip ? a : b, "varlith", roles));
    flip = !flip;
  }
}
BENCHMARK(BM_PaletteCold);

std::string icon_text() { return varlith::core::read_file(CMDICON_PATHS).value_or("{}"); }

void BM_IconTableOurReader(benchmark::State& state) {
  std::string text = icon_text();
  for (auto _ : state) benchmark::DoNotOptimize(parse_icon_map(text));
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_IconTableOurReader);

void BM_IconTableNlohmann(benchmark::State& state) {
  std::string text = icon_text();
  for (auto _ : state) {
    IconMap m;
    auto j = nlohmann::json::parse(text);
    for (auto& [k, v] : j.items()) m.emplace(k, v.get<std::string>());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_IconTableNlohmann);

void BM_KeystrokeThrough90Bindings(benchmark::State& state) {
  Shell s;
  start_app(s.app);
  std::vector<std::vector<std::string>> stacks = {{"Workspace"}, {"Workspace", "Terminal"}};
  auto stroke = *ui::Keystroke::parse("ctrl-c");  // taken by no binding: every one is tried
  for (auto _ : state) benchmark::DoNotOptimize(s.app.keymap().match(stroke, stacks));
}
BENCHMARK(BM_KeystrokeThrough90Bindings);

// One pixel of the screen, as 0xrrggbb.
uint32_t pixel(xcb_connection_t* c, xcb_window_t root, int x, int y) {
  auto* r = xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, int16_t(x), int16_t(y), 1, 1, ~0u),
                                nullptr);
  if (!r) return 0;
  const uint8_t* d = xcb_get_image_data(r);
  uint32_t v = xcb_get_image_data_length(r) >= 3 ? uint32_t(d[2]) << 16 | uint32_t(d[1]) << 8 | d[0] : 0;
  std::free(r);
  return v;
}

// The resident set of a process, in bytes.
long resident_bytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) * 1024;
  return 0;
}

// What a start is timed to: a program, and the pixel at (x, y) taking the
// colour of its first frame (a window maps black before).
struct Started {
  std::vector<std::string> argv;
  int x, y;
  uint32_t want;
};

// The peer a start is held beside: the smallest program that opens a
// window on the same Xvfb with the same Vulkan driver and clears it, so the
// row's ratio is what our start adds to what any Vulkan window costs here.
// It is given our window's size, so that both put as many pixels; its window
// maps at 100,100, and its lower right corner is its clear colour, #333333.
const Started kVkcube{{"vkcube", "--width", "1280", "--height", "800"}, 1370, 890, 0x333333};

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && ::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return false;
}

double p_of(std::vector<double> ms, int percent) {
  std::sort(ms.begin(), ms.end());
  return ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * size_t(percent) / 100)];
}

// Starts the program on its own Xvfb, times exec to its first frame's pixel
// and reads its resident memory there; with vkcube installed, the peer is
// started on the same Xvfb after each round of ours, as `vkcube_p50_ms`.
void first_frame(benchmark::State& state, Started ours) {
  ui::testing::Xvfb xvfb{"1920x1080x24"};
  std::string home_text = (std::filesystem::temp_directory_path() / "desk-app-bench-XXXXXX").string();
  if (!::mkdtemp(home_text.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  struct Home {
    std::string path;
    ~Home() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } home{home_text};
  xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
  if (xvfb.display().empty() || xcb_connection_has_error(c)) {
    state.SkipWithError("Xvfb did not start");
    xcb_disconnect(c);
    return;
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const char* icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Milliseconds from exec to the first frame, or none with the reason why
  // it did not come.
  auto run = [&](const Started& what, double* rss, std::string& why) -> std::optional<double> {
    auto t0 = std::chrono::steady_clock::now();
    auto p = kelm::start({.argv = what.argv,
                          .env = {{"DISPLAY", xvfb.display()}, {"VARLITH_HOME", home.path}, {"HOME", home.path},
                                  {"VK_ICD_FILENAMES", icd}, {"VK_DRIVER_FILES", icd}, {"WAYLAND_DISPLAY", std::nullopt}},
                          .death_signal = SIGKILL,
                          .output_fd = null_fd});
    if (!p) {
      why = what.argv[0] + " did not start";
      return std::nullopt;
    }
    // A program that ended draws nothing more: looked at without reaping
    // it, so that its wait below still finds it.
    auto ended = [pid = p->pid()] {
      siginfo_t si{};
      return ::waitid(P_PID, id_t(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
    };
    bool seen = false;
    auto deadline = t0 + std::chrono::seconds(60);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      seen = pixel(c, root, what.x, what.y) == what.want;
      if (!seen && ended()) break;
      // Looked at without a pause, the pixel would take a core from what
      // is timed (and the server's with it) on the two the table runs on.
      if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    auto t1 = std::chrono::steady_clock::now();
    if (rss) *rss = double(resident_bytes(p->pid()));
    p->kill(SIGKILL);
    p->wait();
    if (!seen) {
      why = what.argv[0] + (t1 < deadline ? ": ended before its first frame" : ": no first frame within 60 s");
      return std::nullopt;
    }
    // The window is gone before the next start looks at the pixel.
    while (pixel(c, root, what.x, what.y) == what.want && std::chrono::steady_clock::now() < t1 + std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
  };
  bool peer = on_path(kVkcube.argv[0]);
  if (!peer) state.SetLabel("no peer: vkcube (Debian's vulkan-tools) is not installed");
  std::vector<double> times, peer_times;
  double rss = 0;
  for (auto _ : state) {
    std::string why;
    auto ms = run(ours, &rss, why);
    if (!ms) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime(*ms / 1000);
    times.push_back(*ms);
    if (!peer) continue;
    // A peer that fails leaves our own figures standing, without it.
    state.PauseTiming();
    auto peer_ms = run(kVkcube, nullptr, why);
    state.ResumeTiming();
    if (peer_ms) {
      peer_times.push_back(*peer_ms);
    } else {
      state.SetLabel("no peer: " + why);
      peer_times.clear();
      peer = false;
    }
  }
  if (!times.empty()) {
    state.counters["p50_ms"] = p_of(times, 50);
    state.counters["p99_ms"] = p_of(times, 99);
  }
  if (!peer_times.empty()) {
    state.counters["vkcube_p50_ms"] = p_of(peer_times, 50);
    state.counters["vkcube_p99_ms"] = p_of(peer_times, 99);
  }
  state.counters["rss_MiB"] = rss / (1 << 20);
  ::close(null_fd);
  xcb_disconnect(c);
}

// The first window is 1280 x 800 at 320,140; right of the 440-pixel sidebar
// it is the background, #1e1e1e.
void BM_ExecToFirstFrameVarlith(benchmark::State& state) { first_frame(state, {{VARLITH_TERMINAL}, 1500, 800, 0x1e1e1e}); }
BENCHMARK(BM_ExecToFirstFrameVarlith)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// ui-demo's window sits at 0,0; its lower right corner is the clear colour.
void BM_ExecToFirstFrameUiDemo(benchmark::State& state) {
  first_frame(state, {{UI_DEMO, "--scene", "basics", "--size", "1280x800", "--window"}, 1270, 790, 0x202020});
}
BENCHMARK(BM_ExecToFirstFrameUiDemo)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

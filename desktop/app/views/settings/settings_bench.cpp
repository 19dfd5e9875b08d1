// The settings page's costs: a 256 KB .itermcolors imported, a headless
// frame of the page at 900 px with and without a query, the font family
// list, one pulsing dot painted, saving the settings file, and a keep-awake
// tick against a real agent when KELM_AGENT_JSON names one.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "desktop/app/shell/awake.hpp"
#include "desktop/app/shell/motion.hpp"
#include "desktop/app/views/settings/settings_view.hpp"
#include "desktop/app/views/settings/theme_import.hpp"
#include "desktop/app/shell/projects.hpp"
#include "desktop/app/shell/start.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/core/agent.hpp"
#include "desktop/core/files.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith;
namespace st = varlith::core::state;

// Builds a preset with sixteen grey Ansi colours, a background of 0 and a foreground of 1, then
// pads it to size.
std::string big_preset() {
  std::string body = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n";
  auto colour = [](double v) {
    return fmt::format("<dict><key>Red Component</key><real>{}</real><key>Green Component</key><real>{}</real>"
                       "<key>Blue Component</key><real>{}</real><key>Color Space</key><string>P3</string></dict>\n",
                       v, v, v);
  };
  // Each channel is n/16, so Ansi 0 is 0, Ansi 8 is 0.5 and Ansi 15 is 0.9375.
  for (int n = 0; n < 16; n++) body += fmt::format("<key>Ansi {} Color</key>", n) + colour(n / 16.0);
  body += "<key>Background Color</key>" + colour(0) + "<key>Foreground Color</key>" + colour(1);
  // The rest of the 256 KB in entries an import passes over.
  for (int i = 0; body.size() < 262000; i++) body += fmt::format("<key>Other {}</key>", i) + colour(0.5);
  return body + "</dict>\n</plist>\n";
}

void BM_ImportBigPreset(benchmark::State& state) {
  // Built outside the loop, so only the import is timed.
  std::string preset = big_preset();
  for (auto _ : state) benchmark::DoNotOptimize(import_theme(preset, "Big.itermcolors"));
  // Total bytes over all passes, from which the library works out the throughput.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(preset.size()));
}
BENCHMARK(BM_ImportBigPreset)->Unit(benchmark::kMillisecond);

// The settings page in a test window. The render lambda holds this, so a Page must not be moved or
// copied while its window is in use.
struct Page {
  ui::test::TestApp t;
  ui::AppWindow* w = nullptr;
  std::optional<ui::Entity<SettingsView>> view;
  Page() {
    start_app(t.app);
    apply_settings(t.app);
    w = &t.open([this](ui::AppWindow& win) {
      // Made in the first frame and then reused, so later frames do not pay for building the view.
      if (!view) view = new_settings_view(win, win.app());
      return render_settings_view(*view, win);
    }, {900, 700});
    // Gets the first frame done before any timing begins.
    t.run_until_idle();
  }
};

void BM_SettingsFrame(benchmark::State& state) {
  Page p;
  // Argument 1 types a query into the search field before the loop; argument 0 leaves the page
  // unfiltered.
  if (state.range(0)) {
    p.t.click("search", p.w);
    p.t.type("blink", p.w);
  }
  for (auto _ : state) {
    // Asks for a new frame in each pass, which run_until_idle then carries out.
    p.w->refresh();
    p.t.run_until_idle();
  }
}
BENCHMARK(BM_SettingsFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FontFamilyList(benchmark::State& state) {
  ui::HeadlessPlatform platform;
  ui::App app(platform);
  size_t n = 0;
  for (auto _ : state) n = font_family_list(app).size();
  // The number of families depends on the machine, so it is reported next to the time to make
  // results comparable.
  state.counters["families"] = double(n);
}
BENCHMARK(BM_FontFamilyList)->Unit(benchmark::kMillisecond);

void BM_PulseDot(benchmark::State& state) {
  ui::HeadlessPlatform platform;
  ui::App app(platform);
  // Default settings keep the result independent of the user's settings file.
  app.set_global(st::default_settings());
  apply_settings(app);
  ::setenv("VARLITH_REDUCE_MOTION", "0", 1);
  // Looked up once, after apply_settings, so the palette is not part of the timing.
  Hsla c = palette(app).accent;
  for (auto _ : state) benchmark::DoNotOptimize(pulse_dot(ui::div(), c, true, app));
  ::unsetenv("VARLITH_REDUCE_MOTION");
}
BENCHMARK(BM_PulseDot);

void BM_SaveSettings(benchmark::State& state) {
  // The process id in the name keeps runs at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("settings-bench-{}", ::getpid());
  st::Settings s = st::default_settings();
  // Every pass saves to one path, so passes after the first meet the file already there.
  for (auto _ : state) st::save_settings_to(dir / "settings.json", s);
  std::error_code ec;
  // The error code form does not throw, so a failed cleanup does not end the run.
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_SaveSettings)->Unit(benchmark::kMicrosecond);

// Against the agent of the agent.json that KELM_AGENT_JSON names.
void BM_KeepAwakeTick(benchmark::State& state) {
  const char* file = std::getenv("KELM_AGENT_JSON");
  auto text = file ? varlith::core::read_file(file) : std::nullopt;
  auto rec = text ? varlith::core::parse_agent_record(*text) : std::nullopt;
  // An unset variable, an unreadable file and text that is no agent record all end here, and the
  // benchmark is skipped with a message.
  if (!rec) {
    state.SkipWithError("KELM_AGENT_JSON names no agent.json");
    return;
  }
  ui::HeadlessPlatform platform;
  ui::Executor exec(&platform);
  ui::App app(platform);
  app.set_global(UiPoster{exec.poster()});
  app.set_global(st::default_settings());
  // One hold serves all passes, so later ticks start from the state the earlier ones left.
  auto hold = std::make_shared<AwakeHold>();
  auto target = varlith::core::loopback_target(*rec);
  for (auto _ : state) {
    bool done = false;
    keep_awake_tick(hold, false, target, app, [&] { done = true; });
    // Waits for the tick's callback, so each pass times the whole exchange and not just its start.
    exec.run([&] { return !done; });
  }
}
BENCHMARK(BM_KeepAwakeTick)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

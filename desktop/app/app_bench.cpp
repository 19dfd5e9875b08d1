// The shell's hot paths: the palette with its caches warm and cold, the
// first parse of the command icon table (our reader beside nlohmann/json),
// and a keystroke matched against the 90 bindings.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "desktop/app/assets.hpp"
#include "desktop/app/palette.hpp"
#include "desktop/app/start.hpp"
#include "desktop/app/themes.hpp"
#include "desktop/core/files.hpp"
#include "desktop/ui/platform/headless.hpp"

namespace {

using namespace varlith;

struct Shell {
  ui::HeadlessPlatform platform;
  ui::App app{platform};
  Shell() {
    app.set_global(kelm_core::state::default_settings());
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

std::string icon_text() { return kelm_core::read_file(CMDICON_PATHS).value_or("{}"); }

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

}  // namespace

BENCHMARK_MAIN();

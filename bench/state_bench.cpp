// The desktop's saved state: load and save of a 64 KB settings.json (16
// themes, 200 other keys), and parse and write of 30 terminal tabs with
// 8-leaf splits, each beside nlohmann ordered_json parse plus dump(2) of the
// same text. Counters: heap allocations per iteration.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "bench/alloc_count.hpp"
#include "desktop/core/state/settings.hpp"
#include "desktop/core/state/tabs.hpp"

namespace {

using namespace varlith::core;
using namespace varlith::core::state;
namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

// Built as ordered_json, which keeps keys in the order they were added, and returned as the
// two-space dump, the layout BM_NlohmannSettingsParseDump writes back.
std::string settings_text() {
  ordered j = ordered::object();
  j["fontFamily"] = "JetBrains Mono";
  j["fontSize"] = 14;
  j["themes"] = ordered::array();
  for (int t = 0; t < 16; ++t) {
    ordered th = ordered::object();
    th["id"] = "custom-theme-" + std::to_string(t);
    th["name"] = "Theme " + std::to_string(t);
    th["appearance"] = "dark";
    for (int k = 0; k < 16; ++k) th["Ansi " + std::to_string(k) + " Color"] = "#1a2b3c";
    for (auto key : {"Background Color", "Foreground Color", "Cursor Color", "Selection Color"}) th[key] = "#445566";
    for (auto key : theme_ui_color_keys) th[std::string(key)] = "#778899";
    j["themes"].push_back(th);
  }
  // Each inner pair starts with a string, so nlohmann reads the braces as an object with the keys
  // local and m1, not as an array of arrays.
  j["machineColors"] = {{"local", 1}, {"m1", 2}};
  // The padding is measured on the dumped text itself, so the result has at least 65,536 bytes and
  // passes that by less than one entry. Each step dumps the whole document again, which costs
  // setup time only: the benchmarks build their text before the timed loop.
  for (int k = 0; j.dump(2).size() < 64 * 1024; ++k) {
    ordered v = ordered::object();
    v["enabled"] = k % 2 == 0;
    // Eighths are exact in binary, so the numbers stay short in the text: k = 3 gives 0.375.
    v["ratio"] = k * 0.125;
    v["names"] = {"alpha", "beta", "gamma"};
    j["extra.key." + std::to_string(k)] = v;
  }
  return j.dump(2);
}

// The tabs are built as SavedTabs and turned into text by saved_tabs_file_text, so the parse
// benchmarks read what the program's own writer makes.
std::string tabs_text() {
  SavedTabs s;
  for (int t = 0; t < 30; ++t) {
    // Odd leaves are local and even ones remote; only leaf 0 sets the last field. Leaf 5 of tab 2
    // is local and named session-2-5.
    auto leaf = [&](int k) {
      return SavedNode{SavedLeaf{k % 2 ? SavedTarget(LocalTarget{}) : SavedTarget(RemoteTarget{"m1", "Build box"}),
                                 "session-" + std::to_string(t) + "-" + std::to_string(k), k == 0}};
    };
    // A row of two columns of two rows of two leaves: 8 leaves.
    std::vector<SavedNode> cols;
    for (int c = 0; c < 2; ++c) {
      std::vector<SavedNode> rows;
      // The column and row number the leaves 0 to 7 without a gap: c = 1, r = 0 gives leaves 4 and
      // 5.
      for (int r = 0; r < 2; ++r)
        rows.push_back(SavedNode{SavedSplit{true, {0.5f, 0.5f}, {leaf(c * 4 + r * 2), leaf(c * 4 + r * 2 + 1)}}});
      cols.push_back(SavedNode{SavedSplit{false, {0.25f, 0.75f}, std::move(rows)}});
    }
    s.tabs.push_back(saved_tab(tab::Term{SavedNode{SavedSplit{true, {0.4f, 0.6f}, std::move(cols)}}}));
  }
  s.active = 3;
  return *saved_tabs_file_text(s);
}

// Reports the growth of the counter since the snapshot, divided by the iterations: 5,000
// allocations over 100 iterations show as 50. The snapshot has to be taken after the setup, or the
// setup's allocations are counted too.
void allocs(benchmark::State& st, std::uint64_t before) {
  st.counters["allocs"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
}

// A temporary folder that lives as long as the object. The destructor deletes the folder with its
// contents, so pass a Dir by reference: a copy would delete it when the copy goes out of scope.
struct Dir {
  fs::path path;
  Dir() {
    // mkdtemp writes the final name over the X's, so the template must be a writable array and not
    // a string literal.
    char t[] = "/tmp/state-bench-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~Dir() { fs::remove_all(path); }
};

void BM_SettingsLoad(benchmark::State& st) {
  Dir d;
  std::string text = settings_text();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the first load.
  std::ofstream(d.path / "settings.json") << text;
  st.SetLabel(std::to_string(text.size()) + " bytes");
  auto before = g_allocs.load();
  for (auto _ : st) benchmark::DoNotOptimize(load_settings_from(d.path / "settings.json"));
  allocs(st, before);
}
BENCHMARK(BM_SettingsLoad)->Unit(benchmark::kMicrosecond);

// Goes through the real loader, so the write and save benchmarks start from settings as a load
// leaves them. The caller owns the folder and must keep it alive while the file is needed.
Settings loaded_settings(const Dir& d) {
  std::ofstream(d.path / "settings.json") << settings_text();
  return load_settings_from(d.path / "settings.json");
}

void BM_SettingsFileText(benchmark::State& st) {
  Dir d;
  Settings s = loaded_settings(d);
  auto before = g_allocs.load();
  for (auto _ : st) benchmark::DoNotOptimize(settings_file_text(s));
  allocs(st, before);
}
BENCHMARK(BM_SettingsFileText)->Unit(benchmark::kMicrosecond);

// The whole save: text, owner-only temporary, fsync of file and folder,
// rename.
void BM_SettingsSave(benchmark::State& st) {
  Dir d;
  Settings s = loaded_settings(d);
  auto before = g_allocs.load();
  // Every iteration saves to the same path, so the folder does not fill up with settings files.
  for (auto _ : st) save_settings_to(d.path / "settings.json", s);
  allocs(st, before);
}
// The count is fixed at 50, so the library does not repeat the disk writes until its usual minimum
// time is reached.
BENCHMARK(BM_SettingsSave)->Unit(benchmark::kMicrosecond)->Iterations(50);

// Parse and dump are timed together and the text is already in memory, so no file access is in
// this figure.
void BM_NlohmannSettingsParseDump(benchmark::State& st) {
  std::string text = settings_text();
  auto before = g_allocs.load();
  for (auto _ : st) benchmark::DoNotOptimize(ordered::parse(text).dump(2));
  allocs(st, before);
}
BENCHMARK(BM_NlohmannSettingsParseDump)->Unit(benchmark::kMicrosecond);

void BM_TabsParse(benchmark::State& st) {
  std::string text = tabs_text();
  st.SetLabel(std::to_string(text.size()) + " bytes");
  auto before = g_allocs.load();
  for (auto _ : st) benchmark::DoNotOptimize(parse_saved_tabs(text));
  allocs(st, before);
}
BENCHMARK(BM_TabsParse)->Unit(benchmark::kMicrosecond);

void BM_TabsWrite(benchmark::State& st) {
  SavedTabs s = *parse_saved_tabs(tabs_text());
  auto before = g_allocs.load();
  // The writer's own result is dropped here; what is kept from the optimiser is the text that
  // pretty returns.
  for (auto _ : st) benchmark::DoNotOptimize(pretty([&](JsonWriter& w) { (void)saved_tabs_to_json(w, s); }));
  allocs(st, before);
}
BENCHMARK(BM_TabsWrite)->Unit(benchmark::kMicrosecond);

// What the save makes: every tab read back alone, then the whole file.
void BM_TabsFileTextChecked(benchmark::State& st) {
  // The same parsed tabs as in BM_TabsWrite, so the two figures can be set side by side.
  SavedTabs s = *parse_saved_tabs(tabs_text());
  auto before = g_allocs.load();
  for (auto _ : st) benchmark::DoNotOptimize(saved_tabs_file_text(s));
  allocs(st, before);
}
BENCHMARK(BM_TabsFileTextChecked)->Unit(benchmark::kMicrosecond);

void BM_NlohmannTabsParseDump(benchmark::State& st) {
  std::string text = tabs_text();
  auto before = g_allocs.load();
  for (auto _ : st) benchmark::DoNotOptimize(ordered::parse(text).dump(2));
  allocs(st, before);
}
BENCHMARK(BM_NlohmannTabsParseDump)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// What a machine's agent answer costs the window: taking an unchanged and a
// changed 200-row answer, publishing the labels of 500 panes, the raised
// colours beside the palette they come from, and decoding a 1 MB documents
// index beside a generic JSON parse of the same bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/testkit/feeds.hpp"
#include "desktop/app/workspace/workspace.hpp"
#include "desktop/core/records/docs.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith;
using namespace varlith::workspace;
namespace kc = varlith::core;

const ui::test::PrivateHome private_home{"agent-rows-bench-home"};

std::vector<kc::agents::AgentPane> rows_of(int n, const std::string& state) {
  std::vector<kc::agents::AgentPane> out;
  for (int i = 0; i < n; i++) {
    kc::agents::AgentPane a;
    a.id = "%" + std::to_string(i);
    a.session = "s" + std::to_string(i / 20);
    a.window = i % 20;
    a.agent = i % 3 ? "claude" : "codex";
    a.title = "working on part " + std::to_string(i);
    a.state = state;
    if (i % 10) {
      a.orch = kc::agents::PaneOrch{};
      a.orch->role = "worker";
      a.orch->parent = "%" + std::to_string(i - i % 10);
    }
    out.push_back(std::move(a));
  }
  return out;
}

struct Window {
  ui::test::TestApp t;
  std::optional<WorkspaceEntity> e;
  Window() {
    Workspace ws;
    ws.model = model::make_model(t.app);
    ws.machine.local_agent = LocalReady{};
    std::get<LocalReady>(ws.machine.local_agent).version.slug = "here";
    e = t.app.create<Workspace>(std::move(ws));
  }
  template <class F>
  void with(F&& f) {
    e->update(t.app, [&](Workspace& ws, Cx& cx) { f(ws, cx); });
  }
};

void BM_ApplyUnchanged200Rows(benchmark::State& state) {
  Window w;
  auto rows = rows_of(200, "idle");
  w.with([&](Workspace& ws, Cx& cx) { apply_agent_rows(ws, LocalTarget{}, rows, cx); });
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = rows;
    state.ResumeTiming();
    w.with([&](Workspace& ws, Cx& cx) { benchmark::DoNotOptimize(apply_agent_rows(ws, LocalTarget{}, std::move(copy), cx)); });
  }
}
BENCHMARK(BM_ApplyUnchanged200Rows);

void BM_ApplyChanged200Rows(benchmark::State& state) {
  Window w;
  const std::vector<kc::agents::AgentPane> sets[2] = {rows_of(200, "idle"), rows_of(200, "working")};
  int k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = sets[k ^= 1];
    state.ResumeTiming();
    w.with([&](Workspace& ws, Cx& cx) { benchmark::DoNotOptimize(apply_agent_rows(ws, LocalTarget{}, std::move(copy), cx)); });
  }
}
BENCHMARK(BM_ApplyChanged200Rows);

void BM_PublishLabelsOf500Panes(benchmark::State& state) {
  Window w;
  w.with([&](Workspace& ws, Cx& cx) { apply_agent_rows(ws, LocalTarget{}, rows_of(500, "idle"), cx); });
  for (auto _ : state)
    w.with([&](Workspace& ws, Cx& cx) {
      varlith::workspace::internal::with_refresh(ws, cx, [](auto& h) { refresh::publish_agent_labels(h); });
    });
}
BENCHMARK(BM_PublishLabelsOf500Panes);

void BM_ReadableColor(benchmark::State& state) {
  ui::test::TestApp t;
  apply_settings(t.app);
  Palette p = palette(t.app);
  for (auto _ : state) benchmark::DoNotOptimize(readable_color(p));
}
BENCHMARK(BM_ReadableColor);

void BM_PaletteBuild(benchmark::State& state) {
  ui::test::TestApp t;
  apply_settings(t.app);
  for (auto _ : state) benchmark::DoNotOptimize(palette(t.app));
}
BENCHMARK(BM_PaletteBuild);

// About 1 MB: 200 sessions of 100 windows, each with its folder.
const std::string& index_text() {
  static const std::string text = [] {
    nlohmann::json dirs = nlohmann::json::object();
    for (int s = 0; s < 200; s++) {
      nlohmann::json windows = nlohmann::json::object();
      for (int w = 0; w < 100; w++)
        windows["window-" + std::to_string(w)] = "sessions/session-" + std::to_string(s) + "/w" + std::to_string(w);
      dirs["session-" + std::to_string(s)] = std::move(windows);
    }
    return nlohmann::json{{"layout", 2}, {"dirs", dirs}}.dump();
  }();
  return text;
}

void BM_DecodeIndex1MB(benchmark::State& state) {
  const std::string& text = index_text();
  for (auto _ : state) benchmark::DoNotOptimize(kc::json::parse<kc::docs::VaultIndexFile>(text));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_DecodeIndex1MB);

void BM_GenericParseIndex1MB(benchmark::State& state) {
  const std::string& text = index_text();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_GenericParseIndex1MB);

}  // namespace

BENCHMARK_MAIN();

// One kelm ui frame at 200 by 50 over a busy snapshot: 50 sessions, 200
// panes and a 1,000-row view; time per frame and bytes written per frame.

#include <benchmark/benchmark.h>

#include <memory>

#include "bench/tui_sessions.hpp"
#include "kelm/tui/app.hpp"
#include "kelm/tui/draw.hpp"

namespace {

using namespace kelm::tui;

// Measures what one full redraw of the terminal UI costs in time and in output bytes. BM_Frame
// fills an App by hand with a screen size, the snapshot from busy() and a ThousandRows page, then
// calls render() repeatedly on that state, so the setup stays out of the timing. ThousandRows
// takes its names from the snapshot's sessions in turn, so app.snap must be set and hold at least
// one session before rows() runs.
class ThousandRows : public View {
 public:
  std::vector<std::string> header() const override { return {"SESSION", "WINDOW", "PANE", "AGENT", "STATE", "AGE"}; }
  std::vector<Hint> hints() const override { return {{"enter", "attach"}, {"x", "kill"}}; }
  bool key(App&, const std::string&, const Row*) const override { return false; }
  std::vector<Row> rows(App& app) const override {
    std::vector<Row> out;
    out.reserve(1000);
    for (int i = 0; i < 1000; ++i) {
      const auto& s = app.snap->sessions[std::size_t(i) % app.snap->sessions.size()];
      out.push_back(makeRow("r" + std::to_string(i),
                            {s.Name, "window " + std::to_string(i % 4), "%" + std::to_string(i), "claude",
                             i % 3 ? "working" : "waiting", std::to_string(i % 60) + "s"},
                            fg(stateColor(i % 3 ? "working" : "waiting"))));
    }
    return out;
  }
  std::string scope() const override { return "all"; }
  std::string title() const override { return "Rows"; }
};

// Window and pane ids run on across sessions as i * 4 + w, which keeps them unique: window 3 of
// session 49 gets @199 and %199.
std::shared_ptr<Snap> busy() {
  auto s = std::make_shared<Snap>();
  s->version = {"build-host", "tmux", "pc1", "1.2.3", "Debian GNU/Linux 12 (bookworm)"};
  for (int i = 0; i < 50; ++i) {
    std::string name = "session-" + std::to_string(i);
    s->sessions.push_back(busy_session(name));
    for (int w = 0; w < 4; ++w) {
      s->windows[name].push_back({w, "@" + std::to_string(i * 4 + w), "win", w == 0, 1, "claude", ""});
      s->panes[name].push_back(
          {w, "@" + std::to_string(i * 4 + w), "win", 0, "%" + std::to_string(i * 4 + w), true, "claude"});
    }
  }
  UsageAgent a;
  a.agent = "claude";
  a.windows = {{"five_hour", "session", "", 300, 42, 0}, {"seven_day", "weekly", "", 10080, 77, 0}};
  s->usage.agents.push_back(a);
  for (int i = 0; i < 120; ++i) s->metrics.samples.push_back({i, double(i % 100), 1.5, 1 << 30, 0, 1 << 28, 12, 3});
  s->metrics.memTotal = int64_t(16) << 30;
  return s;
}

void BM_Frame(benchmark::State& state) {
  App app(1, "token", "work", "/bin/false");
  app.w = 200;
  app.h = 50;
  app.snap = busy();
  app.switchTo(std::make_shared<ThousandRows>());
  // Row 500 of 1,000 lies far beyond the 50 screen lines; it is set after switchTo so that it goes
  // to the page then on top.
  app.topPage().cursor = 500;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto lines = render(app);
    std::size_t n = 3;                              // the cursor-home sequence
    // Sizes are bytes, not columns, so a line of 250 bytes adds 256 whatever its width on screen.
    for (const auto& l : lines) n += l.size() + 6;  // reset and line end
    bytes = n;
    benchmark::DoNotOptimize(lines);
  }
  state.counters["bytes_per_frame"] = double(bytes);
}
BENCHMARK(BM_Frame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

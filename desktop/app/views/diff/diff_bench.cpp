// The worker diff view's costs: a headless frame (build, layout and paint)
// of a 2 MiB diff and of a 20 MiB one, p50 and p99 beside a 16.7 ms frame;
// and, against a real
// share with a worker whose worktree kelm-orch made and whose commit holds
// a 2 MiB change, "Refresh" to the frame that draws its answer, beside git
// writing the same diff into /dev/null and curl fetching the same
// /api/orch/diff into /dev/null.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/app/shell/start.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/testkit/home.hpp"
#include "desktop/app/testkit/rounds.hpp"
#include "desktop/app/testkit/share.hpp"
#include "desktop/app/views/diff/diff_view.hpp"
#include "desktop/kit/input.hpp"
#include "desktop/ui/test/testkit.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/testkit/orch_git.hpp"

namespace {

using namespace varlith;
namespace kc = varlith::core;
using namespace std::chrono_literals;
namespace testgit = kelm::orch::testgit;

const std::string private_home = desk_bench::private_home("diff-bench-home");

constexpr std::size_t kDiffBytes = 2 << 20;
constexpr const char* kRun = "r-0123abcd";

// About `bytes` of a unified diff over files of 400 changed lines each.
std::string big_diff(std::size_t bytes) {
  std::string out;
  for (int file = 0; out.size() < bytes; file++) {
    out += fmt::format("diff --git a/src/part{0}.cpp b/src/part{0}.cpp\n--- a/src/part{0}.cpp\n+++ b/src/part{0}.cpp\n"
                       "@@ -1,200 +1,400 @@\n",
                       file);
    for (int i = 0; i < 400 && out.size() < bytes; i++)
      out += i % 2 ? fmt::format("+  total += weigh(items[{}], options.scale);\n", i)
                   : fmt::format("-  total += items[{}];\n", i);
  }
  return out;
}

void BM_DiffViewFrame(benchmark::State& state) {
  ui::test::TestApp t;
  start_app(t.app);
  apply_settings(t.app);
  kit::init(t.app);
  diff::DiffView v;
  v.pane = "%2";
  v.reads_started = 1;
  v.field = diff::new_diff_ask_input(t.app);
  auto view = t.app.create<diff::DiffView>(std::move(v));
  view.update(t.app, [&](diff::DiffView& self, diff::Cx& cx) {
    diff::ReadAnswer a;
    a.changes.name = "w1";
    a.changes.branch = "kelm/w1";
    a.changes.base = "0123456789abcdef";
    a.changes.status = "clean";
    a.changes.diff = big_diff(std::size_t(state.range(0)) << 20);
    diff::apply_read(self, "%2", 1, kc::Result<diff::ReadAnswer>(std::move(a)), cx);
  });
  ui::AppWindow& w = t.open([&](ui::AppWindow& win) { return diff::render_diff_view(view, win); }, {1280, 800});
  t.run_until_idle();
  if (!w.find("diff-lines")) {
    state.SkipWithError("the diff is not drawn");
    return;
  }
  desk_bench::time_frames(state, w);
}
BENCHMARK(BM_DiffViewFrame)->ArgName("mib")->Arg(2)->Arg(20)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// A real share with one worker of run kRun in session bars: its pane, its
// worktree, a commit there of a 2 MiB change, and the run saved.
struct WorkerShare {
  desk_test::Share share;
  kc::ApiTarget target;
  std::string pane, path, base, token;
  bool ready = false;

  WorkerShare() {
    share.start("bars");
    std::string repo = testgit::repoWithCommit(share.dir.string());
    auto made = share.tmux_cmd({"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "=bars:", "sleep", "3600"});
    pane = made.out.substr(0, made.out.find('\n'));
    auto r = share.run({KELM_ORCH, "worktree", repo, kRun, "w1"});
    auto tree = nlohmann::json::parse(r.out, nullptr, false);
    if (!r.ok() || !tree.is_object()) return;
    path = tree.value("path", "");
    base = tree.value("base", "");
    std::string text;
    for (int i = 0; text.size() < kDiffBytes; i++) text += fmt::format("  total += weigh(items[{}], options.scale);\n", i);
    testgit::write(path + "/big.cpp", text);
    testgit::git(path, {"add", "-A"});
    testgit::git(path, {"commit", "-q", "-m", "a big change"});
    desk_test::ScopedEnv home("VARLITH_HOME", share.home.string());
    kelm::orch::Run run;
    run.id = kRun;
    run.coordinator = "%0";
    run.session = "bars";
    run.created = kelm::orch::Now();
    kelm::orch::Worker w;
    w.id = pane;
    w.name = "w1";
    w.agent = "claude";
    w.started = run.created;
    w.worktree = tree;
    run.MutableWorkers().push_back(std::move(w));
    if (!run.Save()) return;
    auto t = kc::run_blocking(kc::connect_target(kc::local_connector(), false));
    if (!t || !*t) return;
    target = **t;
    token = std::get<kc::TokenAuth>(target.auth).token;
    ready = true;
  }
  ~WorkerShare() { share.stop(); }
};

void BM_RefreshToFrameBesideGitAndCurl(benchmark::State& state) {
  static WorkerShare worker;
  if (!worker.ready) {
    state.SkipWithError("the worker could not be made");
    return;
  }
  ui::test::TestApp t;
  start_app(t.app);
  apply_settings(t.app);
  kit::init(t.app);
  kc::Connector connector =
      kc::make_connector([target = worker.target](bool) -> kc::Task<kc::Result<kc::ApiTarget>> { co_return target; });
  // Nothing is merged here, so no question is ever put.
  auto view = diff::new_diff_view("box", connector, worker.pane, t.app, t.exec, diff::AskMerge{});
  ui::AppWindow& w = t.open([&](ui::AppWindow& win) { return diff::render_diff_view(view, win); }, {1280, 800});
  // The answer of the read in flight, applied; false after 60 s.
  auto landed = [&](std::uint64_t after) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (t.exec.run_until_idle() == 0) std::this_thread::sleep_for(100us);
      if (view.read(t.app).read_applied > after) return true;
    }
    return false;
  };
  if (!landed(0) || !view.read(t.app).changes || view.read(t.app).changes->diff.size() < kDiffBytes) {
    state.SkipWithError("the worker's diff did not arrive");
    return;
  }
  ui::Atlas mono(ui::Atlas::Format::alpha8, 1024), color(ui::Atlas::Format::rgba8, 1024);
  const kc::Url& at = worker.target.base;
  const std::string url = fmt::format("{}://{}/api/orch/diff?pane=%25{}", at.scheme, at.authority(), worker.pane.substr(1));
  desk_bench::Rounds ours, git, curl;
  for (auto _ : state) {
    ours.time([&] {
      std::uint64_t before = view.read(t.app).read_applied;
      view.update(t.app, [](diff::DiffView& v, diff::Cx& cx) { diff::refresh_diff(v, cx); });
      if (!landed(before)) state.SkipWithError("a refresh did not land");
      w.build_and_layout();
      ui::Scene scene;
      w.paint(scene, mono, color);
      benchmark::DoNotOptimize(scene);
    });
    git.time([&] {
      auto r = kelm::run({.argv = {"git", "-C", worker.path, "diff", "--output=/dev/null", worker.base}, .timeout = 60000ms});
      if (!r || !r->ok()) state.SkipWithError("git diff failed");
    });
    curl.time([&] {
      auto r = kelm::run({.argv = {"curl", "-s", "-f", "-o", "/dev/null", "-H", "x-varlith-token: " + worker.token, url},
                          .timeout = 60000ms});
      if (!r || !r->ok()) state.SkipWithError("curl failed");
    });
  }
  ours.report(state, false);
  git.report(state, false, "git");
  curl.report(state, false, "curl");
}
BENCHMARK(BM_RefreshToFrameBesideGitAndCurl)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();

/*
 * Creates the metrics view entity and runs the coroutine that feeds it. Each reading round takes
 * the connector from the view, awaits a job that reads and builds the answer, then applies the
 * outcome and notifies. The entity has to exist before the loop is spawned, because the loop
 * starts from its weak handle.
 */
#include "desktop/app/views/metrics/metrics_view.hpp"

#include "desktop/app/workspace/api/job_await.hpp"
#include "desktop/core/metrics_jobs.hpp"

namespace varlith::metrics {

namespace {

using namespace std::chrono_literals;
using Cx = ui::Context<MetricsView>;
constexpr auto kPollEvery = 5s;

// A read with its lines read where the answer is made, on the job's
// strand: at many samples that pass is most of a read's cost, and the
// window's thread then only applies the answer.
core::Task<core::Result<MetricsAnswer>> read_answer_job(core::Connector c) {
  auto read = co_await core::read_metrics_job(std::move(c));
  if (!read) co_return core::fail(std::move(read.error()));
  co_return MetricsAnswer(std::move(*read));
}

ui::Task metrics_poll_loop(ui::Executor& exec, ui::App& app, ui::WeakEntity<MetricsView> weak, ui::AppWindow* window) {
  bool first = true;
  for (;;) {
    // After the first round, an inactive window skips the read and only checks that the view still
    // exists.
    if (first || workspace::api::window_is_active(app, window)) {
      first = false;
      std::optional<core::Connector> connector;
      // Copied out so that nothing refers into the view across the await, during which it may go.
      if (!weak.update(app, [&](MetricsView& v, Cx&) { connector = v.connector; })) co_return;
      auto result = co_await workspace::api::await_job(exec, read_answer_job(*connector));
      bool applied = weak.update(app, [&](MetricsView& v, Cx& cx) {
        // No result from the job becomes a failed answer, so both outcomes take one path.
        apply_metrics_answer(v, result ? std::move(*result) : core::fail(stopped_error()));
        cx.notify();
      });
      if (!applied) co_return;
    } else if (!weak.upgrade()) {
      co_return;
    }
    // Sleeping starts after the read, so reads never overlap: a 2 s read puts starts about 7 s
    // apart.
    co_await exec.sleep(kPollEvery);
  }
}

}  // namespace

MetricsViewEntity new_metrics_view(std::string machine_label, core::Connector connector, ui::App& app,
                                   ui::Executor& exec, ui::AppWindow* window) {
  MetricsView v;
  v.machine_label = std::move(machine_label);
  v.connector = std::move(connector);
  v.focus_handle = app.focus_handle();
  auto e = app.create<MetricsView>(std::move(v));
  e.update(app, [&](MetricsView& self, Cx& cx) {
    self.poll_task = exec.spawn(metrics_poll_loop(exec, app, cx.weak_entity(), window));
  });
  return e;
}

void emit_review_ghost_shells(ui::WeakEntity<MetricsView> view, ui::App& app) {
  view.update(app, [](MetricsView&, Cx& cx) { cx.emit(ReviewGhostShells{}); });
}

}  // namespace varlith::metrics

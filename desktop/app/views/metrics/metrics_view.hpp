#pragma once
// One machine-metrics tab: what it last read (MetricsState), the machine's
// connector its reads go through, and the loop that reads while its window
// is the active one. The loop and each read's result reach the view only
// through its weak handle, so a closed tab drops them.

#include <memory>

#include "desktop/app/views/metrics/metrics_state.hpp"
#include "desktop/core/connector.hpp"
#include "desktop/ui/core/app.hpp"
#include "desktop/ui/exec/executor.hpp"

namespace varlith::metrics {

// Asks the owner to open the machine's ghost shells tab.
struct ReviewGhostShells {};

struct ChartsMemo;

struct MetricsView : MetricsState {
  core::Connector connector;
  ui::Task poll_task;
  ui::FocusHandle focus_handle;
  // The charts' width as last laid out, for the time axis under them.
  std::shared_ptr<float> chart_width = std::make_shared<float>(0);
  // The charts of the answer last drawn, kept while it stays.
  std::shared_ptr<std::shared_ptr<ChartsMemo>> charts = std::make_shared<std::shared_ptr<ChartsMemo>>();
};
using MetricsViewEntity = ui::Entity<MetricsView>;

// The first read runs as soon as the UI loop polls the new task; later ones
// every 5 s after the one before was applied, only while `window` is the
// active window (never without one).
MetricsViewEntity new_metrics_view(std::string machine_label, core::Connector connector, ui::App& app,
                                   ui::Executor& exec, ui::AppWindow* window);

// The click of "review-ghosts"; nothing when the view went.
void emit_review_ghost_shells(ui::WeakEntity<MetricsView> view, ui::App& app);

ui::Element render_metrics_view(const MetricsViewEntity& view, ui::AppWindow& window);

}  // namespace varlith::metrics

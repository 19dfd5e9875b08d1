#pragma once
// The metrics view as the workspace's item of kind "metrics": one view per
// machine's tab, its review of ghost shells opening that machine's
// "ghosts" tab.

#include "desktop/ui/core/app.hpp"

namespace varlith::metrics {

// Registers the kind "metrics".
void register_metrics_item(ui::App& app);

}  // namespace varlith::metrics

#pragma once
// The continuations that keep this machine's usage and memory in the
// model, which the status bar's pieces draw from.

#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

// The usage read's answer; `guard_target` when the local agent runs the
// usage guard. The guard rows reach the usage guard state only with a
// target and someone signed in.
void apply_usage(Workspace& ws, varlith::core::Result<varlith::core::usage::Usage> usage,
                 std::optional<varlith::core::ApiTarget> guard_target, Cx& cx);
void apply_memory(Workspace& ws, varlith::core::Result<varlith::core::metrics::Metrics> metrics, Cx& cx);

}  // namespace varlith::workspace

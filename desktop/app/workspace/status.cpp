/*
 * Takes the answers of the usage and memory reads into the workspace's status model, reporting a
 * change only when the new value differs from the kept one. A failed read gives an empty value, so
 * the old figures go.
 */
#include "desktop/app/workspace/status.hpp"

#include "desktop/app/online/online.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

void apply_usage(Workspace& ws, kc::Result<kc::usage::Usage> usage, std::optional<kc::ApiTarget> guard_target, Cx& cx) {
  std::optional<kc::usage::Usage> next;
  if (usage) next = std::move(*usage);
  std::optional<kc::usage::Guard> guard;
  // Copied before next is moved into the model. The target is stored even when the rows are held
  // back.
  if (next && next->guard && guard_target && ws.account.signed_in_as) guard = *next->guard;
  store_local_guard(cx.app(), std::move(guard), std::move(guard_target));
  write_model(cx.app(), ws.model.status, [&](model::LocalStatus& s) {
    if (s.usage == next) return false;
    s.usage = std::move(next);
    return true;
  });
}

void apply_memory(Workspace& ws, kc::Result<kc::metrics::Metrics> metrics, Cx& cx) {
  std::optional<model::MemoryStatus> next;
  // Samples with nothing to show count like a failed read.
  if (metrics)
    if (auto s = model::memory_status_from_samples(*metrics); model::shows_memory(s)) next = std::move(s);
  write_model(cx.app(), ws.model.status, [&](model::LocalStatus& s) {
    if (s.memory_status == next) return false;
    s.memory_status = std::move(next);
    return true;
  });
}

}  // namespace varlith::workspace

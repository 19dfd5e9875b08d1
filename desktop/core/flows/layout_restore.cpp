#include "desktop/core/flows/layout_restore.hpp"

namespace varlith::core::flows {

Task<Result<LayoutRestore>> restore_layout_flow(state::SavedTarget machine, Connector connector) {
  auto target = co_await connect_target(connector, false);
  if (!target) co_return fail(target.error());
  auto sessions = co_await get_sessions(*target);
  if (!sessions) co_return fail(sessions.error());
  LayoutRestore out{std::move(machine), collect_session_names(std::move(*sessions)), std::nullopt};
  // Without a version or a readable restore answer the machine simply has
  // nothing waiting; its sessions still count.
  auto version = co_await get_version(*target);
  if (!version) co_return out;
  auto pending = co_await ask_pending_restore(*target, std::move(*version), std::chrono::milliseconds(0));
  if (!pending || !pending->pending) co_return out;
  for (const auto& name : pending->pending->sessions) out.sessions.insert(name);
  out.pending = std::move(pending->pending);
  co_return out;
}

}  // namespace varlith::core::flows

#include "desktop/core/agent.hpp"

#include "desktop/core/api.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/home.hpp"

namespace varlith::core {

std::optional<AgentRecord> parse_agent_record(std::string_view text) {
  auto r = json::parse<AgentRecord>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<AgentRecord> load_agent_record() {
  auto text = read_file(varlith_home() / "agent.json");
  if (!text) return std::nullopt;
  return parse_agent_record(*text);
}

Task<std::optional<ProbeAnswer>> probe_local_agent() {
  auto rec = load_agent_record();
  if (!rec) co_return std::nullopt;
  // The exchange's own deadline bounds it, so nothing is left to cancel.
  auto v = co_await get_version(loopback_target(*rec), std::chrono::seconds(3));
  if (!v) co_return std::nullopt;
  co_return ProbeAnswer{std::move(*rec), std::move(*v)};
}

}  // namespace varlith::core

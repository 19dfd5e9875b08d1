#pragma once
// This machine's agent: its record in agent.json and the 3 s probe.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "desktop/core/json/record.hpp"
#include "desktop/core/net.hpp"
#include "desktop/core/records/version.hpp"

namespace varlith::core {

struct AgentRecord {
  std::int64_t pid = 0;
  std::uint16_t port = 0;
  std::string token, url, link, session, version, runtime;
};

std::optional<AgentRecord> parse_agent_record(std::string_view text);
std::optional<AgentRecord> load_agent_record();

using ProbeAnswer = std::pair<AgentRecord, version::Version>;
Task<std::optional<ProbeAnswer>> probe_local_agent();

}  // namespace varlith::core

namespace varlith::core::json {
template <>
struct Decl<AgentRecord> {
  using A = AgentRecord;
  static constexpr std::string_view name = "AgentRecord";
  static constexpr auto fields =
      std::tuple{field("pid", &A::pid),         field("port", &A::port, required), field("token", &A::token, required),
                 field("url", &A::url),         field("link", &A::link),           field("session", &A::session),
                 field("version", &A::version), field("runtime", &A::runtime)};
};
}  // namespace varlith::core::json

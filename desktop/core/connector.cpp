#include "desktop/core/connector.hpp"

#include "desktop/core/agent.hpp"

namespace varlith::core {

namespace {
Task<Result<ApiTarget>> local_target(bool) {
  // A record that is there again after kelm restarted carries its new port
  // and token, so nothing is kept between calls.
  auto rec = load_agent_record();
  if (!rec) co_return fail("kelm is not running on this machine");
  co_return loopback_target(*rec);
}
}  // namespace

Connector local_connector() { return make_connector(local_target); }

Task<Result<ApiTarget>> connect_target(const Connector& c, bool fresh) { return (*c)(fresh); }

}  // namespace varlith::core

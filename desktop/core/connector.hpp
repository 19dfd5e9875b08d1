#pragma once
// A machine's connector: one shared callable per machine that gives the
// ApiTarget of its agent, asked afresh when `fresh` is set. This machine's
// reads agent.json at every call.

#include <functional>
#include <memory>

#include "desktop/core/api.hpp"
#include "desktop/core/error.hpp"
#include "desktop/core/net.hpp"

namespace varlith::core {

using ConnectorFn = std::function<Task<Result<ApiTarget>>(bool fresh)>;
using Connector = std::shared_ptr<const ConnectorFn>;

inline Connector make_connector(ConnectorFn f) { return std::make_shared<const ConnectorFn>(std::move(f)); }

// The loopback target of agent.json, read at each call; "kelm is not
// running on this machine" without a record.
Connector local_connector();

Task<Result<ApiTarget>> connect_target(const Connector& c, bool fresh);

}  // namespace varlith::core

#pragma once
// The usage service as the background agent builds it: the report for the
// kelm home, crossings told to the account's devices, the poller while
// telemetry is on, and the heartbeat's usage list.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "kelm/base/files.hpp"
#include "kelm/usage/service.hpp"
#include "kelm/watch/sender.hpp"

namespace kelm::agent {

// The heartbeat is made before the services: it asks the usage service
// through this, empty until the service is built.
class UsageCell {
 public:
  void set(std::shared_ptr<usage::Service> s);
  std::optional<Json> forHeartbeat();

 private:
  std::mutex mu_;
  std::shared_ptr<usage::Service> service_;
};

// What a crossing tells the devices.
watch::UsageHighInfo usageHigh(const usage::Crossing& c);

// Builds the service, starts its alert loop and, unless telemetry is off, the
// poller. senderOn tells whether the sender sends now.
std::shared_ptr<usage::Service> wireUsage(const std::shared_ptr<watch::Sender>& sender,
                                          std::function<bool()> senderOn, bool noTelemetry, UsageCell& cell);

}  // namespace kelm::agent

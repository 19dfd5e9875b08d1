#pragma once
// Reaching a machine of the account: this machine through agent.json, any
// other by opening it on the control plane with the account's token and
// keeping the login cookie its agent sets, per window.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/api.hpp"
#include "desktop/core/connector.hpp"
#include "desktop/core/error.hpp"
#include "desktop/core/net.hpp"
#include "desktop/core/state/tabs.hpp"

namespace varlith::core {

using state::SavedTarget;

enum class TargetErrorKind { SignedOut, Offline, Silent, Other };
struct TargetError {
  TargetErrorKind kind = TargetErrorKind::Other;
  std::string other;  // the text of Other
  std::string text() const;
  Error error() const { return Error{text(), {}, {}}; }
};

// One window's targets of other machines by slug; entries are only added or
// replaced while the window lives, and emptied when the account signs out.
class RemoteTargetCache {
 public:
  std::optional<ApiTarget> find(std::string_view slug) const;
  void store(const std::string& slug, ApiTarget t);
  void clear();

 private:
  mutable std::mutex m_;
  std::map<std::string, ApiTarget, std::less<>> targets_;
};
// A cache that sign-out reaches too.
std::shared_ptr<RemoteTargetCache> new_remote_target_cache();
// Empties every cache this process made (sign-out: the cookies were the
// account's).
void clear_all_remote_target_caches();

// The future behind a connector call; it holds its own copies, so it may
// outlive the view that asked.
Task<Result<ApiTarget>> connect_target(std::shared_ptr<RemoteTargetCache> cache, SavedTarget target, bool fresh);
Connector target_connector(std::shared_ptr<RemoteTargetCache> cache, SavedTarget target);

// The first name=value pair of the set-cookie values, attributes dropped.
std::optional<std::string> find_cookie_pair(const std::vector<std::string>& set_cookie_values);
// Whether the control plane answers at all (any status), within 6 s.
Task<bool> control_plane_reachable();
// The configured control plane's host name, empty when none.
std::string control_plane_host();

// What the machine's answer to its open address may weigh.
inline constexpr std::uint64_t kOpenAnswerLimit = 64 * 1024;

}  // namespace varlith::core

#pragma once
// The machine side of a window: this machine's agent as the window found it,
// the window's client name, how it reaches the other machines it opened and
// what it learnt of this machine's tmux. The window owns one; its jobs are
// started from it.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/core/agent.hpp"
#include "desktop/core/api.hpp"
#include "desktop/core/connector.hpp"
#include "desktop/core/online/control.hpp"
#include "desktop/core/records/version.hpp"
#include "desktop/core/state/tabs.hpp"
#include "desktop/ui/exec/executor.hpp"

namespace varlith::machine {

namespace st = varlith::core::state;
using st::SavedTarget;
using st::LocalTarget;
using st::RemoteTarget;

// The log target of what a window's jobs report.
inline constexpr std::string_view kTarget = "varlith_terminal::workspace";

bool is_local(const SavedTarget& m);

struct LocalReady {
  varlith::core::AgentRecord record;
  varlith::core::version::Version version;
};
// Waiting for this machine's agent (its progress lines replace the text),
// or failed: stopped, unreachable or refused, when "Start kelm" shows.
struct LocalMessage {
  std::string text;
  bool failed = false;
};
using LocalAgentStatus = std::variant<LocalReady, LocalMessage>;

// A pane's neighbour, or the way a pane grows.
enum class Direction { left, right, up, down };

// The local tmux locale check: started once by the first view of this
// machine that connects; retried while no client is attached yet. The mark
// says this machine's kelm gives the app no UTF-8.
struct LocaleCheck {
  bool done = false, no_utf8 = false;
  std::uint32_t retries = 0;
  ui::Timer timer;
};

struct MachineSide {
  LocalAgentStatus local_agent = LocalMessage{"looking for kelm…"};
  // The session this machine's share was on when this window last reached
  // it: a share the window starts again comes back on it.
  std::string last_share_session;
  std::string client_id;
  // The other machines opened by this window, lent to its connectors: how to
  // reach each, read by the jobs on their threads, never by a view.
  std::shared_ptr<varlith::core::RemoteTargetCache> remote_targets = varlith::core::new_remote_target_cache();
  LocaleCheck locale;
  // The failure of the check of the kelm program inside the app.
  std::optional<std::string> kelm_signature_note;

  // This machine's agent once it answered.
  const LocalReady* ready() const { return std::get_if<LocalReady>(&local_agent); }
  // The machine's connector: this machine's agent.json, or the opened remote
  // machine from the cache.
  varlith::core::Connector connector_for(const SavedTarget& machine) const;
  std::optional<varlith::core::ApiTarget> local_target() const;
};

// The client name a new view of (machine, session) gets among the taken ones.
std::string next_client_name(std::string_view client_id, const std::set<std::string>& taken);
// "desk", then "desk2", "desk3"… : the first not among the taken names.
std::string next_desk_name(const std::vector<std::string>& taken);

}  // namespace varlith::machine

#pragma once
// Making sure this machine's agent runs: probe it, wait while another kelm
// is starting, else find kelm and run its start command, then probe again.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "desktop/core/agent.hpp"
#include "desktop/core/error.hpp"
#include "desktop/core/net.hpp"

namespace varlith::core {

// The sending end of the progress lines; an empty function sends nothing.
using ProgressSender = std::function<void(std::string)>;

// A kelm it starts shares `session` when one is given (the session the
// user's last share or window named), else the tmux session the user was
// on last.
Task<Result<ProbeAnswer>> start_local_agent(ProgressSender progress, std::optional<std::string> session = std::nullopt);
std::optional<std::chrono::system_clock::duration> starting_marker_age();
// No note off macOS, without running anything.
Task<std::optional<std::string>> codesign_verify();
std::optional<std::string> find_env_assignment(std::string_view text, std::string_view name);

// The tmux format the user's session is picked from, one line per session.
inline constexpr std::string_view kUserSessionFormat =
    "#{session_last_attached}|#{session_activity}|#{session_group}|#{session_name}";
// Of tmux's sessions listed in that format, the one the user was on last:
// attached most recently (last active among those never attached); a
// grouped view (one of kelm's, or the user's own) stands for its group's
// session. Names kelm does not take as a session are passed over.
std::optional<std::string> pick_user_session(std::string_view listed);

}  // namespace varlith::core

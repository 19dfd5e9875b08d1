#pragma once
// kelm's own tmux on the agent's socket: the runner and the typed commands
// the desktop needs beyond the agent's API.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/agent.hpp"
#include "desktop/core/error.hpp"
#include "desktop/core/net.hpp"

namespace varlith::core {

struct LocalTmux {
  std::string tmux, socket;
};

struct TmuxWindowState {
  std::string id, layout;
  std::uint16_t width = 0, height = 0;
  std::uint32_t panes = 0;
  bool zoomed = false;
  std::uint16_t client_width = 0, client_height = 0;
};

std::optional<std::filesystem::path> runtime_tmux_path(std::string_view runtime_id);
std::optional<LocalTmux> local_tmux(const AgentRecord& rec, std::string_view socket);

// stdout on exit 0; else the trimmed stderr; "deadline has elapsed" after 5 s
// (the tmux process is then killed and reaped). The arguments tmux expands
// as formats are made literal first, as kelm makes its own.
Task<Result<std::string>> run_tmux(LocalTmux t, std::vector<std::string> args);
Task<Result<TmuxWindowState>> tmux_window_state(LocalTmux t, std::string target);
Task<Result<void>> tmux_select_pane(LocalTmux t, std::string pane);
Task<Result<void>> tmux_set_option(LocalTmux t, std::string target, std::string option, std::optional<std::string> value);

// The pure halves of tmux_window_state, over tmux's output.
Result<TmuxWindowState> parse_window_line(std::string_view out);
void parse_client_line(std::string_view out, TmuxWindowState& s);
std::vector<std::string> set_option_args(const std::string& target, const std::string& option,
                                         const std::optional<std::string>& value);

}  // namespace varlith::core

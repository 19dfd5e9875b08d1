#pragma once
// Closing what programs may still run in, what needs no window: the
// sentences a close question says of what would stop, and which tmux
// window ids are read as such. The workspace's close flows ask with them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/error.hpp"
#include "desktop/core/records/mux.hpp"

namespace varlith::closing {

// Every running item of the preview, windows and entries in order: the
// command, with " (state)" when it has one; never the agent or pane id.
std::string running_list(const core::mux::ClosePreview& p);
// The running items of exactly that pane, over all windows, in order.
std::vector<std::string> programs_in_pane(const core::mux::ClosePreview& p, std::string_view pane);
// "Still running: {}." or "Its panes close with it.".
std::string close_window_detail(const core::Result<core::mux::ClosePreview>& p);
// The end-session question's detail, with the note in front when given.
std::string end_session_detail(const core::Result<core::mux::ClosePreview>& p,
                               const std::optional<std::string>& note);
// A tmux window id, "@" and digits.
bool is_window_id(std::string_view s);

}  // namespace varlith::closing

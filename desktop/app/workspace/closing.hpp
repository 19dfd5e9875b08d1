#pragma once
// Closing what programs may still run in: a pane (through the agent of its
// machine, or this machine's tmux), a window and a whole session. Each close
// asks its machine what would stop, asks the user when something would, and
// then acts on what it asked about, never on whatever has the focus when the
// answer comes. One question per target: a second close of a pane, window or
// session while its question is under way is dropped.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/features/closing/closing.hpp"
#include "desktop/app/workspace/frame.hpp"

namespace varlith::workspace {

// ---- The texts

// What the questions say (desktop/app/features/closing).
using closing::close_window_detail;
using closing::end_session_detail;
using closing::is_window_id;
using closing::programs_in_pane;
using closing::running_list;

// ---- The confirmations: `go` runs only on the first button; `done` runs
// however the question ended (to let the target be asked about again).

using CloseStep = std::function<void(Workspace&, Cx&)>;
void ask_close_pane(Workspace& ws, const std::string& detail, CloseStep go, CloseStep done, Cx& cx);
void ask_close_view_pane(Workspace& ws, const std::string& detail, CloseStep go, CloseStep done, Cx& cx);
void ask_close_shell(Workspace& ws, const std::vector<std::string>& names, CloseStep go, Cx& cx);
void ask_close_window(Workspace& ws, const std::string& name, const std::string& detail, CloseStep go, CloseStep done,
                      Cx& cx);
void ask_end_session(Workspace& ws, const std::string& name, const std::string& detail, CloseStep go, CloseStep done,
                     Cx& cx);

// ---- The flows

// The view a pane close was asked for.
struct PaneTarget {
  SavedTarget machine;
  std::string session, client;
};

// workspace::ClosePane on a tmux view: its machine closes the active pane
// of this very view ("close-pane").
void close_pane_flow(Workspace& ws, Cx& cx);
void send_close_pane(Workspace& ws, const PaneTarget& target, Cx& cx);
// A terminal view's close of one pane: this machine's tmux kills it; a pane
// of another machine is not closed from here.
void close_view_pane_flow(Workspace& ws, std::string pane, Cx& cx);
void kill_view_pane(Workspace& ws, const std::string& pane, Cx& cx);
// The terminal view's pane close event: the view focused, then the flow.
void on_view_pane_close(Workspace& ws, std::uint32_t view, std::string pane, Cx& cx);

// The close button of a window tab (the pane header's close_window_tab).
void on_window_tab_close(Workspace& ws, std::uint32_t view, std::string window_id, std::string name, Cx& cx);
void close_window_flow(Workspace& ws, const SavedTarget& machine, const std::string& session,
                       const std::string& window_id, const std::string& name, Cx& cx);
void send_close_window(Workspace& ws, const SavedTarget& machine, const std::string& session,
                       const std::string& window_id, Cx& cx);

// Ending a session: its preview, then always the question; `note` says
// where the session's run went, in front of the detail.
void preview_close(Workspace& ws, const SavedTarget& machine, const std::string& session,
                   std::optional<std::string> note, Cx& cx);
void send_end_session(Workspace& ws, const SavedTarget& machine, const std::string& session, Cx& cx);

}  // namespace varlith::workspace

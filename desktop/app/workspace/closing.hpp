#pragma once
// The window as the host of its closes (the flow is
// desktop/app/features/closing): which view, pane, window or session a
// control closes, the previews read and the closes sent through the
// machine's agent or this machine's tmux.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/features/closing/closing.hpp"
#include "desktop/app/features/closing/closing_flow.hpp"
#include "desktop/app/workspace/flow_host.hpp"
#include "desktop/app/workspace/frame.hpp"

namespace varlith::workspace {

// The window's part of the closes' host.
class ClosingPart final : public closing::ClosingHost {
 public:
  explicit ClosingPart(WindowHost& w) : ws_(w.ws), cx_(w.cx) {}
  closing::ClosingFlow& flow() override;
  core::Task<core::Result<core::mux::ClosePreview>> preview(const SavedTarget& machine, const std::string& session,
                                                           std::optional<std::string> window) override;
  void send_close_pane(const closing::PaneTarget& target) override;
  void kill_view_pane(const std::string& pane) override;
  void send_close_window(const SavedTarget& machine, const std::string& session,
                         const std::string& window_id) override;
  void send_end_session(const SavedTarget& machine, const std::string& session) override;

 private:
  Workspace& ws_;
  Cx& cx_;
};

// "Close this shell?" while programs run in it: `go` runs on Close.
using CloseStep = std::function<void(Workspace&, Cx&)>;
void ask_close_shell(Workspace& ws, const std::vector<std::string>& names, CloseStep go, Cx& cx);

// ---- What a control closes

// workspace::ClosePane on a tmux view: its machine closes the active pane
// of this very view ("close-pane").
void close_pane_flow(Workspace& ws, Cx& cx);
// A terminal view's close of one pane: this machine's tmux kills it; a pane
// of another machine is not closed from here.
void close_view_pane_flow(Workspace& ws, std::string pane, Cx& cx);
// The terminal view's pane close event: the view focused, then the flow.
void on_view_pane_close(Workspace& ws, std::uint32_t view, std::string pane, Cx& cx);

// The close button of a window tab (the pane header's close_window_tab).
void on_window_tab_close(Workspace& ws, std::uint32_t view, std::string window_id, std::string name, Cx& cx);
void close_window_flow(Workspace& ws, const SavedTarget& machine, const std::string& session,
                       const std::string& window_id, const std::string& name, Cx& cx);

// Ending a session: its preview, then always the question; `note` says
// where the session's run went, in front of the detail.
void preview_close(Workspace& ws, const SavedTarget& machine, const std::string& session,
                   std::optional<std::string> note, Cx& cx);

}  // namespace varlith::workspace

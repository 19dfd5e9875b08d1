#pragma once
// The window as the host of its machines' re-reads (they are
// desktop/app/features/refresh): the machine state over its model, what its
// tabs show, and what its views make of this machine's sessions.

#include "desktop/app/features/refresh/refresh_flow.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

class WindowHost;

// The window's part of the re-reads' host.
class RefreshPart final : public refresh::RefreshHost {
 public:
  explicit RefreshPart(WindowHost& w);
  MachineState state() override;
  const MachineSide& side() const override;
  AgentTree agent_tree() const override;
  std::optional<SavedTarget> focused_machine() const override;
  std::vector<SavedTarget> graph_tab_machines() const override;
  std::vector<SavedTarget> remote_machines_shown() const override;
  std::set<std::string> sessions_shown(const SavedTarget& machine) const override;
  bool reopen_sessions(const std::vector<core::mux::SessionInfo>& sessions) override;
  bool reread_sign_in() override;
  bool signed_in() const override;
  void control_plane_answered(bool up) override;
  void machines_read() override;
  void fetch_account_picture() override;
  bool replace_sidebar_notice(std::optional<std::string> text) override;
  bool extra_window() const override;

 private:
  Workspace& ws_;
  Cx& cx_;
};

}  // namespace varlith::workspace

#pragma once
// The window as the host of its project files (the flow is
// desktop/app/features/project): its questions, file choosers, sessions and
// the close flow it hands a session to.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app/features/project/project.hpp"
#include "desktop/app/features/project/project_flow.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith::workspace {

class Workspace;
using Cx = ui::Context<Workspace>;

namespace ps = model::project_state;

class WindowHost;

// The window's part of the project flow's host.
class ProjectPart final : public projects::ProjectHost {
 public:
  explicit ProjectPart(WindowHost& w);
  projects::ProjectFlow& flow() override;
  void focus_active_tab() override;
  std::optional<std::pair<core::state::SavedTarget, std::string>> focused_session() override;
  std::optional<std::int64_t> focused_window_index() override;
  void focus_local_session(const std::string& session) override;
  void refresh_local_machine() override;
  void preview_close(const core::state::SavedTarget& machine, const std::string& session,
                     std::optional<std::string> note) override;
  bool pick_save_path(const ui::SaveOptions& o, Picked then) override;
  bool pick_paths(const ui::PickOptions& o, Picked then) override;

 private:
  std::function<void(ui::PickResult)> answer_later(Picked then);

  Workspace& ws_;
  Cx& cx_;
};

}  // namespace varlith::workspace

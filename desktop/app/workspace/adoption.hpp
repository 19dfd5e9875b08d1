#pragma once
// The window as the host of adopting and releasing workers (they are
// desktop/app/features/adoption): the note under the agent tree is the
// dock's, and the window's calls of the same steps.

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/app/features/adoption/adoption_flow.hpp"
#include "desktop/app/model/dragged_rows.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

class WindowHost;

// The window's part of the adoptions' host.
class AdoptionPart final : public adoptions::AdoptionHost {
 public:
  explicit AdoptionPart(WindowHost& w);
  AgentTree agent_tree() const override;
  const MachineSide& side() const override;
  void note(std::string text, bool ok) override;
  void refresh_agents(const SavedTarget& machine) override;
  void refresh_local_machine() override;

 private:
  Workspace& ws_;
  Cx& cx_;
};

void on_row_dropped(Workspace& ws, const SavedTarget& machine, const std::string& session, std::int64_t index,
                    const DraggedAgentRow& dragged, std::optional<std::string> pane, Cx& cx);

using adoptions::AdoptAsked;
void apply_adopt_answer(Workspace& ws, const AdoptAsked& asked, const varlith::core::Result<varlith::core::orch::Adopted>& r,
                        Cx& cx);

}  // namespace varlith::workspace

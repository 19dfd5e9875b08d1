#pragma once
// The window as the host of its restore prompt (the flow is
// desktop/app/features/restore): the steps run inside the workspace's
// update and the start goes on through it.

#include "desktop/app/features/restore/restore.hpp"
#include "desktop/app/features/restore/restore_flow.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith::workspace {

class Workspace;
using Cx = ui::Context<Workspace>;

using restores::card_of;
using restores::kNewerSnapshotNotice;
using restores::LocalPrompt;
using restores::RemotePrompt;
using restores::restore_asked;
using restores::restore_card_target;
using restores::RestorePrompt;
namespace prompt_status = model::prompt_status;

using restores::restore_check_job;

class WindowHost;

// The window's part of the restore flow's host.
class RestorePart final : public restores::RestoreHost {
 public:
  explicit RestorePart(WindowHost& w) : w_(w) {}
  restores::RestoreFlow& flow() override;
  void set_local_message(std::string text, bool failed) override;
  void finish_startup(core::AgentRecord record, core::version::Version version,
                      std::optional<std::string> session) override;

 private:
  WindowHost& w_;
};

}  // namespace varlith::workspace

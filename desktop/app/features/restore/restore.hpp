#pragma once
// The restore prompt, what needs no window: the requests to a machine's
// kelm (is a snapshot waiting; restore it or start fresh; a new default
// session), and the names as the log quotes them. The workspace's restore flow runs them.

#include <optional>
#include <string>
#include <vector>

#include "desktop/core/api.hpp"
#include "desktop/core/records/version.hpp"
#include "desktop/core/restore.hpp"
#include "desktop/core/task.hpp"

namespace varlith::restores {

varlith::core::Task<varlith::core::Result<std::optional<varlith::core::PendingInfo>>> restore_check_job(
    varlith::core::ApiTarget t, varlith::core::version::Version v);
varlith::core::Task<varlith::core::Result<varlith::core::RestoreOutcome>> restore_job(
    varlith::core::Task<varlith::core::Result<varlith::core::ApiTarget>> target, std::string id);
varlith::core::Task<varlith::core::Result<varlith::core::RestoreOutcome>> decline_job(
    varlith::core::Task<varlith::core::Result<varlith::core::ApiTarget>> target, std::string id);
varlith::core::Task<varlith::core::Result<void>> fresh_session_job(varlith::core::ApiTarget t, std::string session);

// ["main", "work"]: the names as the log quotes them.
std::string quoted_list(const std::vector<std::string>& names);

}  // namespace varlith::restores

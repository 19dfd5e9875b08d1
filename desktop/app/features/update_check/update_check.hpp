#pragma once
// The desktop's own update check, what needs no window: the channel's
// newest version and the server's nudge read from the download server, the
// automatic check's pace, and the desktop's changelog feed. The workspace's
// steps fold the answer into the window's update chip.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/core/error.hpp"
#include "desktop/core/records/feeds.hpp"
#include "desktop/core/task.hpp"

namespace varlith::app_update {

// The channel's newest version (checked to read as one) and the server's
// nudge (empty when none could be read).
struct UpdateCheckResult {
  varlith::core::Result<std::string> version;
  varlith::core::feeds::Nudge nudge;
};
varlith::core::Task<UpdateCheckResult> update_check_job(bool rc);
// The automatic loop's wait after a check, by the failures before it.
std::chrono::seconds update_check_wait(std::uint32_t failures);
// The desktop's changelog feed, with release candidates when `rc`.
varlith::core::Task<varlith::core::Result<std::vector<varlith::core::feeds::Release>>> changelog_task(bool rc);

}  // namespace varlith::app_update

#pragma once
// The desktop's own update check, what needs no window: the channel's
// newest version and the server's nudge read from the download server, the
// automatic check's pace, and the desktop's changelog feed. The workspace's
// steps fold the answer into the window's update chip.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/core/error.hpp"
#include "desktop/core/records/feeds.hpp"
#include "desktop/core/task.hpp"

namespace varlith::app_update {

// What the desktop tells the what's-new check it is.
inline constexpr std::string_view kRunningVersion = "0.2.0";

// The window's update chip: none, a newer release (required when the
// server says so), the update under way, or a check's answer.
struct Available {
  std::string version;
};
struct Required {
  std::string version, reason;
};
struct Updating {
  std::string phase;
};
struct UpToDate {};
// Asked with no download server named: nothing to check against.
struct NotConfigured {};
struct Failed {
  std::string error;
};
using AppUpdate = std::variant<std::monostate, Available, Required, Updating, UpToDate, NotConfigured, Failed>;
// What the chip says of its state, the tone it is drawn in and its tooltip
// (empty: none).
struct ChipText {
  enum class Tone : std::uint8_t { muted, accent, error };
  std::string text, tip;
  Tone tone = Tone::muted;
};
ChipText chip_text(const AppUpdate& u);

// Whether the running version is newer than the one last seen; none when
// either does not read as a release version.
std::optional<bool> version_is_newer(std::string_view running, std::string_view seen);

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

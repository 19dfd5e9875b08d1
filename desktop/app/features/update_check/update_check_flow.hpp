#pragma once
// The desktop's own update check as a window runs it: one check at a time,
// its answer folded into the window's update chip and the features the
// server switches off, and the count of failed checks the automatic loop
// waits longer after; and the update the chip installs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/features/update_check/update_check.hpp"
#include "desktop/app/workspace/api/flow_host.hpp"
#include "desktop/app/workspace/api/flow_step.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith::app_update {

class UpdateCheck;

// What the check alone asks of the window it runs in (the rest is the
// window's shared host); every call is made inside the window's update.
class UpdateCheckHost {
 public:
  virtual ~UpdateCheckHost() = default;
  virtual UpdateCheck& flow() = 0;
  // A window opened beside the first never checks on its own.
  virtual bool extra_window() const = 0;
  // The window's update chip.
  virtual AppUpdate& chip() = 0;
  // The window's placement and tabs saved, before another version of the
  // desktop starts in its place.
  virtual void save_window() = 0;
  // Whether the desktop ran on this machine before this start.
  virtual bool used_before() const = 0;
  // A What's new tab in front, of the feed's releases after `last_seen`
  // (empty: the first start).
  virtual void show_whats_new(std::vector<core::feeds::Release> feed, const std::string& last_seen) = 0;
};
using Host = workspace::api::FeatureHost<UpdateCheckHost>;

// The automatic checks: 30 s after start, then an hour apart, longer after
// failed checks; only while the person wants them.
ui::Task auto_checks(ui::Executor& exec, workspace::api::InWindow<UpdateCheckHost> in_window);
// The What's new check, 2 s after start.
ui::Task whats_new_at_start(ui::Executor& exec, workspace::api::InWindow<UpdateCheckHost> in_window);

class UpdateCheck {
 public:
  // Starts a check, or joins the one under way (a manual ask makes its
  // answer a manual one).
  void start(Host& h, bool manual);
  void apply(Host& h, UpdateCheckResult r, bool manual);
  // A click on the update chip: a check's answer is put away, a newer
  // release is installed and started in this one's place.
  void chip_clicked(Host& h);
  void install(Host& h, std::string version);
  // The install's answer: the new version started and the app quits, or
  // the chip says why not.
  void installed(Host& h, const std::string& version, core::Result<std::filesystem::path> r);

  // At start, once this version is newer than the one last seen: the What's
  // new tab of what came since, and this version seen from now on. The
  // first start ever only records the running version.
  void check_whats_new(Host& h);
  void open_whats_new(Host& h, std::vector<core::feeds::Release> feed, const std::string& last_seen,
                      const std::string& running);
  // Consecutive failed checks, and the check under way: whether anyone who
  // asked was the user.
  std::uint32_t failures() const { return failures_; }
  std::optional<bool> under_way() const { return manual_; }

 private:
  std::uint32_t failures_ = 0;
  std::optional<bool> manual_;
};

}  // namespace varlith::app_update

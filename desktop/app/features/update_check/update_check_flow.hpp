#pragma once
// The desktop's own update check as a window runs it: one check at a time,
// its answer folded into the window's update chip and the features the
// server switches off, and the count of failed checks the automatic loop
// waits longer after.

#include <cstdint>
#include <optional>

#include "desktop/app/features/update_check/update_check.hpp"
#include "desktop/app/workspace/api/flow_step.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith::app_update {

class UpdateCheck;

// What the check asks of the window it runs in; every call is made inside
// the window's update.
class UpdateCheckHost {
 public:
  using Step = workspace::api::FlowStep<UpdateCheckHost>;
  virtual ~UpdateCheckHost() = default;
  virtual UpdateCheck& flow() = 0;
  virtual ui::App& app() = 0;
  // A window opened beside the first never checks on its own.
  virtual bool extra_window() const = 0;
  // The window's update chip.
  virtual AppUpdate& chip() = 0;
  virtual void notify() = 0;
  // The job runs off the UI thread; its step runs in a later update of the
  // window, `dropped` in its place when the job ended without a value.
  virtual void run(core::Task<Step> job, Step dropped) = 0;
};

class UpdateCheck {
 public:
  // Starts a check, or joins the one under way (a manual ask makes its
  // answer a manual one).
  void start(UpdateCheckHost& h, bool manual);
  void apply(UpdateCheckHost& h, UpdateCheckResult r, bool manual);
  // Consecutive failed checks, and the check under way: whether anyone who
  // asked was the user.
  std::uint32_t failures() const { return failures_; }
  std::optional<bool> under_way() const { return manual_; }

 private:
  std::uint32_t failures_ = 0;
  std::optional<bool> manual_;
};

}  // namespace varlith::app_update

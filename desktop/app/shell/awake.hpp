#pragma once
// Keeping the machine awake while a coding agent on it works: a blocking
// systemd inhibitor lock held by one `systemd-inhibit` process per main
// window, and the decision every window's loop takes every 15 s.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/api.hpp"
#include "desktop/core/error.hpp"
#include "desktop/core/records/agents.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith {

inline constexpr std::string_view kAwakeTarget = "varlith_terminal::awake";

// The inhibitor of one window: the process while it runs, and the state
// last asked for. Dropping the hold releases the lock.
class AwakeHold {
 public:
  AwakeHold() = default;
  AwakeHold(const AwakeHold&) = delete;
  AwakeHold& operator=(const AwakeHold&) = delete;
  ~AwakeHold();
  bool wanted() const { return wanted_; }
  // The inhibitor's process id while one runs.
  std::optional<int> pid() const;

 private:
  friend void keep_awake(AwakeHold& hold, bool wanted);
  bool wanted_ = false;
  int pid_ = -1, pidfd_ = -1;
};

// The only way the hold changes: the same state does nothing; off kills and
// reaps the inhibitor; on starts one (a failed start is logged and not
// tried again until the state goes off and on).
void keep_awake(AwakeHold& hold, bool wanted);

// The decision for one window: nothing for an extra window; off without a
// ready local agent, with keepAwake off or the feature turned off; else a
// background agents query whose answer keep_awake_answer takes on the UI
// thread (then `answered` runs, when given). The hold is kept only weakly.
void keep_awake_tick(const std::shared_ptr<AwakeHold>& hold, bool extra_window,
                     const std::optional<varlith::core::ApiTarget>& local, ui::App& app,
                     std::function<void()> answered = {});
// On while any local pane is "working" (and keepAwake still on).
void keep_awake_answer(AwakeHold& hold, const varlith::core::Result<varlith::core::agents::Agents>& answer, ui::App& app);

}  // namespace varlith

#pragma once
// The online state the UI thread owns: the account's terminal settings kept
// in step with the control plane (Sync), kelm's orchestration skills
// (Skills), and the result of the usage guard switch (LocalGuard). Each
// runs at most one request of its kind as a background job and applies the
// answer only while it still belongs to the current state.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "desktop/core/api.hpp"
#include "desktop/core/online/account.hpp"
#include "desktop/core/online/skills.hpp"
#include "desktop/core/records/metrics.hpp"
#include "desktop/ui/core/app.hpp"
#include "desktop/ui/exec/executor.hpp"

namespace varlith {

inline constexpr std::string_view kAccountSyncTarget = "varlith_terminal::account_sync";
inline constexpr std::string_view kSkillsTarget = "varlith_terminal::skills";
inline constexpr std::string_view kUsageTarget = "varlith_terminal::usage";

// The UI loop's executor, for timers, its clock and posting job results
// back; without it no online request starts.
struct UiExecutor {
  ui::Executor* exec = nullptr;
};

struct Sync {
  std::optional<std::string> subject;
  std::optional<varlith::core::TerminalSyncSettings> synced;
  std::optional<ui::TimePoint> last_exchange;
  std::uint64_t generation = 0;
  bool in_flight = false;
  bool pending = false;
  ui::Timer push_timer;  // the 800 ms pause after the last change
};

// Sets Sync to its initial value and follows every change of the settings.
void init_account_sync(ui::App& app);
// init_account_sync, then a forced pull.
void install_account_sync(ui::App& app);
void start_account_sync(ui::App& app, bool force);
void note_settings_change(ui::App& app);
void push_account_settings(ui::App& app);
void apply_account_settings(ui::App& app, const std::string& subject,
                            varlith::core::Result<varlith::core::AccountSettings> result);
void apply_account_sync_result(ui::App& app, const std::string& subject,
                               varlith::core::Result<varlith::core::AccountSettings> result,
                               const varlith::core::TerminalSyncSettings& sent, std::uint64_t generation);

struct SkillsOutcome {
  std::string message;
  bool succeeded = false;
};
struct Skills {
  std::optional<varlith::core::SkillsProgram> program;
  std::optional<SkillsOutcome> outcome;
  std::optional<ui::TimePoint> last_check;
  std::optional<varlith::core::PluginCheck> status;
  bool checking = false;
  bool from_card = false;
  std::optional<varlith::core::SkillsAction> action;
};

void refresh_skills_status(ui::App& app, bool force);
void run_skills_action(ui::App& app, varlith::core::SkillsAction action, bool from_card);
void dismiss_skills(ui::App& app);
// None: the job ended without handing back a result.
void apply_skills_status_result(ui::App& app, std::optional<varlith::core::SkillsStatusResult> result);
void apply_skills_change_result(ui::App& app, std::optional<varlith::core::SkillsChangeResult> result);

struct LocalGuard {
  std::optional<varlith::core::ApiTarget> target;
  std::optional<varlith::core::usage::Guard> report;
  std::optional<std::string> message;
  bool busy = false;
};
// The guard answer, the job's error text, or none when the job vanished.
using GuardOutcome = std::optional<std::variant<varlith::core::usage::Guard, std::string>>;
void apply_usage_guard_result(ui::App& app, GuardOutcome result, bool asked_on);
// The switch: asks this machine's agent to turn the guard on or off; nothing
// without a target, and a change while one is in flight is dropped.
void set_usage_guard(ui::App& app, bool on);
// The refresh's guard state and the local agent's target; a guard equal to
// the stored one asks for no redraw.
void store_local_guard(ui::App& app, std::optional<varlith::core::usage::Guard> guard,
                       std::optional<varlith::core::ApiTarget> target);

// Online jobs started and not yet applied (for test programs that wait).
int online_jobs_running();

}  // namespace varlith

#pragma once
// The worker diff view: one worker's worktree against where it started, the
// other members of its fan, asking a reader agent about the changes and
// merging the branch into the coordinator's checkout. Every read, ask and
// merge is a job on the background runtime whose answer comes back through
// the view's weak handle; reads carry their pane and a sequence number and
// asks their generation, so an answer meant for another member or an older
// question never lands on the one shown.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/kit/keyed_rows.hpp"
#include "desktop/app/views/diff/texts.hpp"
#include "desktop/core/connector.hpp"
#include "desktop/core/records/orch.hpp"
#include "desktop/kit/text_input.hpp"
#include "desktop/ui/core/app.hpp"
#include "desktop/ui/exec/executor.hpp"

namespace varlith::diff {

// Asks the host to show the reader's window and pane.
struct OpenReaderWindow {
  std::string session, pane;
  std::int64_t window = 0;
};

enum class NoticeKind { success, failure };
struct Notice {
  NoticeKind kind;
  std::string text;
};

// Puts the merge's question (its message and detail; buttons "Merge" and
// "Cancel") to the person; the chosen button's index, 0 for "Merge".
using AskMerge = std::function<ui::Receiver<int>(std::string message, std::string detail)>;

// The view's rows as the last frame laid them out, and the diff they were
// made of with its lines.
struct DiffRows {
  KeyedRows list{18};
  std::optional<std::string> shown;
  std::vector<std::string_view> lines;
  bool keyed = false, truncated = false;
  // The read whose diff `shown` was held against: a frame between reads
  // (a hover, the field's cursor) compares no megabytes.
  std::uint64_t checked = 0;
};

inline constexpr int kAskPolls = 140;
inline constexpr std::int64_t kAskPollMs = 700;

struct DiffView {
  std::string machine_name;
  core::Connector connector;
  std::string pane;
  std::optional<core::orch::WorkerChanges> changes;
  std::optional<std::string> load_error;
  bool worktrees = false;
  std::string reader_pane, agent_kind;
  std::optional<Notice> notice;
  AskState ask;
  bool merging = false;
  ui::Entity<kit::TextInput> field;
  ui::FocusHandle focus;
  std::vector<ui::Subscription> subscriptions;

  // Reads started and the newest applied: an answer older than what is
  // shown, or for a member no longer shown, is dropped. `changes` is set
  // only where an answer is applied, so its diff is new only with a new
  // read_applied.
  std::uint64_t reads_started = 0, read_applied = 0;
  // Bumped by every ask and by choosing another member.
  std::uint64_t ask_generation = 0;
  ui::Executor* exec = nullptr;
  std::vector<ui::Task> tasks;
  AskMerge ask_merge;
  std::shared_ptr<DiffRows> rows = std::make_shared<DiffRows>();
};
using Cx = ui::Context<DiffView>;
using DiffViewEntity = ui::Entity<DiffView>;

ui::Entity<kit::TextInput> new_diff_ask_input(ui::App& app);
// Starts the first read. `ask_merge` puts the merge's question to the person.
DiffViewEntity new_diff_view(std::string machine_name, core::Connector connector, std::string pane, ui::App& app,
                             ui::Executor& exec, AskMerge ask_merge);

void refresh_diff(DiffView& v, Cx& cx);
void select_member(DiffView& v, const std::string& pane, Cx& cx);
std::string changes_tab_label(const DiffView& v);

void ask_from_field(DiffView& v, Cx& cx);
bool ask_worker(DiffView& v, std::string question, bool to_reader, Cx& cx);
void merge_worker(DiffView& v, Cx& cx);

// The answers, applied on the UI thread (none: the job ended without one).
struct ReadAnswer {
  core::orch::WorkerChanges changes;
  bool worktrees = false;
  std::optional<core::orch::Tree> tree;
};
void apply_read(DiffView& v, const std::string& pane, std::uint64_t seq,
                std::optional<core::Result<ReadAnswer>> answer, Cx& cx);
void apply_ask(DiffView& v, std::uint64_t generation, bool to_reader,
               std::optional<core::Result<core::orch::Asked>> answer, Cx& cx);

// `worker_state`: the worker's state in the agents' list ("waiting" while
// a prompt is open), none while the list does not name it.
ui::Element render_diff_view(const DiffViewEntity& v, ui::AppWindow& window,
                             const std::optional<std::string>& worker_state = std::nullopt);

}  // namespace varlith::diff

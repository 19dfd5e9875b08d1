#pragma once
// The worker diff view's texts: what it shows of an agent's answers, made
// safe to shape, and the sentences of its reads, asks and merges. Pure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/app/shell/agent_text.hpp"
#include "desktop/core/error.hpp"
#include "desktop/core/json/value.hpp"
#include "desktop/core/records/orch.hpp"

namespace varlith::diff {

using varlith::shown_text;
using varlith::split_lines;

// Most diff lines drawn per frame.
inline constexpr std::size_t kDiffLines = 20000;

// A question as typed or pasted: controls dropped, tab too.
std::string clean_question(std::string_view s);

enum class DiffLine { header, hunk, added, removed, context };
DiffLine diff_line_kind(std::string_view line);

// The ask state of the view.
namespace ask {
struct Idle {};
struct Starting {};
struct Typing {
  bool to_reader = false;
  core::orch::Asked asked;
};
struct Done {
  bool to_reader = false;
  core::orch::Asked asked;
};
struct Failed {
  std::string text;
};
}  // namespace ask
using AskState = std::variant<ask::Idle, ask::Starting, ask::Typing, ask::Done, ask::Failed>;
bool asking(const AskState& s);

// The status line under the ask box; none when idle.
std::optional<std::string> ask_status_line(const AskState& s);
// The hint under the ask field, by the reader pane and the worker's agent.
std::string ask_hint(std::string_view reader_pane, std::string_view agent_kind);

inline constexpr std::string_view kNoWorktree =
    "This worker has no worktree of its own, or its machine's kelm is older than 0.3.83.";
// The load error of a failed read.
std::string read_error_text(const core::Error& e);
// The failed ask state of a failed ask request.
std::string ask_error_text(const core::Error& e);

// The first tree with the changes' id; with no id, one for the pane too.
std::optional<core::orch::Tree> merge_tree_changes(const std::vector<core::orch::Tree>& trees,
                                                   const core::orch::WorkerChanges& changes, std::string_view pane);

// The other fan members holding work not committed, by name (else id).
std::vector<std::string> dirty_others(const core::orch::WorkerChanges& changes, std::string_view pane);
struct Question {
  std::string message, detail;
};
// "{names} {has|have} work not committed." and what merging does to them.
Question dirty_question(const std::vector<std::string>& names);

// The success notice of a merge answer; `in_fan` when the worker was one
// of a fan. Worktrees kelm kept for their work are said so.
std::string merged_notice(const core::json::Value& answer, bool in_fan);

}  // namespace varlith::diff

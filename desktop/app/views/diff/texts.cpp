/*
 * Turns agents' records, merge answers and errors into the sentences and line kinds the diff view
 * draws. Each function works from its arguments alone and keeps no state. For asks, ask_hint
 * speaks before the click and ask_status_line after it, by the AskState the view holds. For
 * merges, dirty_others finds the members whose work is at stake, dirty_question words the warning,
 * and merged_notice reads the answer. Names and errors from a machine pass through shown_text
 * before they enter a sentence.
 */
#include "desktop/app/views/diff/texts.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace varlith::diff {

std::string clean_question(std::string_view s) { return without_controls(s); }

DiffLine diff_line_kind(std::string_view l) {
  // The file headers are tested first, since "+++" and "---" would otherwise be taken for an added
  // and a removed line.
  if (l.starts_with("diff --git") || l.starts_with("index ") || l.starts_with("+++") || l.starts_with("---"))
    return DiffLine::header;
  if (l.starts_with("@@")) return DiffLine::hunk;
  if (l.starts_with("+")) return DiffLine::added;
  if (l.starts_with("-")) return DiffLine::removed;
  return DiffLine::context;
}

// Both steps count as running: the request is out, or it was answered and the question is still
// being typed.
bool asking(const AskState& s) {
  return std::holds_alternative<ask::Starting>(s) || std::holds_alternative<ask::Typing>(s);
}

namespace {
std::string agent_or_any(const std::string& agent) { return agent.empty() ? "an agent" : shown_text(agent); }
std::string window_text(const core::orch::Asked& a) {
  return fmt::format("{} › window {}", shown_text(a.session), a.window);
}
}  // namespace

std::optional<std::string> ask_status_line(const AskState& s) {
  if (std::holds_alternative<ask::Starting>(s)) return "Asking…";
  if (auto* t = std::get_if<ask::Typing>(&s)) {
    if (t->asked.reused) return "Typing it into the window already reading this worktree…";
    return fmt::format("Opening {} in a window of its own, then typing the question…", agent_or_any(t->asked.agent));
  }
  if (auto* d = std::get_if<ask::Done>(&s)) {
    const auto& a = d->asked;
    // Going to the reader without a question has sentences of its own. If the answer did not reuse
    // a window, the reader known before was gone and a new one was opened.
    if (d->to_reader && a.reused) return fmt::format("This is the window reading this worktree: {}.", window_text(a));
    if (d->to_reader) return fmt::format("Its reader had closed, so a new one was opened: {}.", window_text(a));
    if (a.reused)
      return fmt::format("Typed into the window already reading this worktree: {}. No new window was opened.",
                         window_text(a));
    return fmt::format("Asked {} in a new window, {}. The worker was not interrupted.", agent_or_any(a.agent),
                       window_text(a));
  }
  if (auto* f = std::get_if<ask::Failed>(&s)) return f->text;
  // Only Idle is left here, and it has no line.
  return std::nullopt;
}

std::string ask_hint(std::string_view reader_pane, std::string_view agent_kind) {
  // A known reader decides the hint alone; the agent's kind matters only when a new window would
  // open.
  if (!reader_pane.empty())
    return fmt::format("An agent is already reading this worktree ({}). A question goes into that window; no new one opens.",
                       shown_text(reader_pane));
  std::string what;
  // An empty kind gets the same words as "claude". For a kind not named here, the hint warns that
  // the agent can change files.
  if (agent_kind.empty() || agent_kind == "claude") what = "Claude Code, in plan mode: it reads and does not write";
  else if (agent_kind == "codex") what = "Codex, in a read-only sandbox";
  else
    what = fmt::format("{}, run as it is: kelm knows no read-only mode for it, so it can change the worktree",
                       shown_text(agent_kind));
  return fmt::format("Opens {}. It runs in a window of its own in this worktree, and nothing is typed into the worker.",
                     what);
}

std::string read_error_text(const core::Error& e) {
  // For a read, status 404 is explained as a missing worktree or an older kelm; other errors show
  // their whole chain.
  if (e.status == 404) return std::string(kNoWorktree);
  return "Could not read its changes: " + shown_text(e.chain());
}

std::string ask_error_text(const core::Error& e) {
  // The same status means something else here: that kelm has no ask request yet.
  if (e.status == 404) return "This kelm does not ask yet: kelm upgrade on that machine.";
  return shown_text(e.chain());
}

std::optional<core::orch::Tree> merge_tree_changes(const std::vector<core::orch::Tree>& trees,
                                                   const core::orch::WorkerChanges& changes, std::string_view pane) {
  // The pane is compared only when the changes carry no tree id. With an id that matches no tree
  // the result is empty, even if a tree has the same pane.
  for (auto& t : trees)
    if (t.id == changes.tree || (changes.tree.empty() && t.pane == pane)) return t;
  return std::nullopt;
}

std::vector<std::string> dirty_others(const core::orch::WorkerChanges& changes, std::string_view pane) {
  std::vector<std::string> out;
  // Leaves out the worker being merged, whether it is known by the pane shown or by the id in the
  // changes, since its own work is committed and not left behind.
  for (auto& m : changes.members)
    if (m.dirty && m.id != pane && m.id != changes.id) out.push_back(shown_text(m.name.empty() ? m.id : m.name));
  return out;
}

namespace {
// Needs at least one name, because the last one is read without a check.
std::string joined_names(const std::vector<std::string>& names) {
  if (names.size() == 1) return names[0];
  std::string out;
  // For a, b and c the loop gives "a, b" and the return adds " and c". Two names get no comma.
  for (std::size_t i = 0; i + 1 < names.size(); i++) out += (i ? ", " : "") + names[i];
  return out + " and " + names.back();
}
}  // namespace

Question dirty_question(const std::vector<std::string>& names) {
  bool one = names.size() == 1;
  return {fmt::format("{} {} work not committed.", joined_names(names), one ? "has" : "have"),
          fmt::format("Merging closes {}; kelm keeps the worktree{}.", one ? "it" : "them", one ? "" : "s")};
}

namespace {
// Accepts a whole number in either integer form of the JSON value. A missing, negative, fractional
// or non-number value gives none.
std::optional<std::uint64_t> whole_number(const core::json::Value* v) {
  if (!v) return std::nullopt;
  if (auto* u = std::get_if<std::uint64_t>(&v->v)) return *u;
  if (auto* i = std::get_if<std::int64_t>(&v->v); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}
}  // namespace

// Each lookup allows for a missing parent, so an answer without the expected fields still gives a
// sentence: "Merged into the checkout (0 commits)."
std::string merged_notice(const core::json::Value& answer, bool in_fan) {
  const core::json::Value* result = answer.find("result");
  const core::json::Value* merge = result ? result->find("merge") : nullptr;
  const core::json::Value* into = merge ? merge->find("into") : nullptr;
  std::uint64_t commits = whole_number(merge ? merge->find("commits") : nullptr).value_or(0);
  std::string out = fmt::format("Merged into {} ({} commit{}).",
                                into && into->string() ? shown_text(*into->string()) : std::string("the checkout"),
                                commits, commits == 1 ? "" : "s");
  const core::json::Value* closed = result ? result->find("closed") : nullptr;
  // The second sentence is only for a fan in which others were closed.
  if (!in_fan || !closed || !closed->array() || closed->array()->empty()) return out;
  std::size_t n = closed->array()->size();
  const core::json::Value* removed = result->find("removed");
  // A missing "removed" list counts as none removed, so all the closed ones are then reported as
  // kept.
  std::size_t gone = removed && removed->array() ? removed->array()->size() : 0;
  // kelm removes only clean worktrees; the others stay with their work.
  if (gone >= n) return out + fmt::format(" The other {} closed and their worktrees removed.", n);
  // Cannot wrap below zero, since gone is less than n here. With 3 closed and 1 removed, 2 are
  // kept: "The other 3 closed; 2 worktrees holding work not committed were kept."
  std::size_t kept = n - gone;
  return out + fmt::format(" The other {} closed; {} worktree{} holding work not committed {} kept.", n, kept,
                           kept == 1 ? "" : "s", kept == 1 ? "was" : "were");
}

}  // namespace varlith::diff

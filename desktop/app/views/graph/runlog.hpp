#pragma once
// An orchestration run's events as a history list shows them: who handed
// what to whom, when, why a worker's turn ended, what a row can open, and
// which notice takes the list's place. Pure functions of their inputs.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/app/shell/runlog_label.hpp"
#include "desktop/core/orch_history.hpp"

namespace varlith::runlog {

using core::OrchEvent;
using Names = std::map<std::string, std::string>;

// Local "%H:%M:%S" on the same local day as now, else "%m-%d %H:%M"; empty
// when either instant has no local time.
std::string format_event_time(std::int64_t at_ms, std::int64_t now_ms);
// Empty for 0 or less or no local time; "%H:%M" on the same local day,
// else "%b %-d %H:%M" with English month names.
std::string format_reset_time(std::int64_t at_ms, std::int64_t now_ms);

std::string display_name_or(const std::string& key, const Names& names);
// One side of a handoff: "{shown} · {machine}" when a machine is known
// (from a "machine/pane" reference or given), else the shown text.
std::string party_label(const std::string& pane, const std::string& name, const std::optional<std::string>& machine,
                        const Names& pane_names, const Names& machine_names);
// "{sender} → {recipient}", or the sender alone.
std::string handoff_label(const OrchEvent& e, const Names& pane_names, const Names& machine_names);
std::string event_detail(const OrchEvent& e, std::int64_t now_ms);
// "told" for a delivered line, "{kind} ✗" for a failed event, else the kind.
std::string event_kind_label(const OrchEvent& e);

struct FileTarget {
  std::string path;
  bool operator==(const FileTarget&) const = default;
};
struct SentTarget {
  std::string run, sent;
  bool operator==(const SentTarget&) const = default;
};
using Target = std::variant<FileTarget, SentTarget>;
namespace link {
struct Nothing {
  bool operator==(const Nothing&) const = default;
};
struct TypedLine {
  bool operator==(const TypedLine&) const = default;
};
struct ToTarget {
  Target target;
  bool operator==(const ToTarget&) const = default;
};
struct Doc {
  std::string doc, sha256;
  std::optional<Target> target;
  bool operator==(const Doc&) const = default;
};
}  // namespace link
using EventLink = std::variant<link::Nothing, link::TypedLine, link::ToTarget, link::Doc>;
EventLink event_link(const OrchEvent& e);

// Pane → name over a whole history: the events' own names, the latest
// winning; a side's name of this machine only fills a gap.
Names collect_pane_names(const std::vector<OrchEvent>& events);

// What the caller holds of the history: loaded (with or without events),
// this machine's kelm program lacking the history command (its version
// text), or anything else (still reading).
namespace state {
struct Loaded {
  bool any_events = false;
};
struct NoHistoryCommand {
  std::string program;
};
struct Other {};
}  // namespace state
using HistoryState = std::variant<state::Loaded, state::NoHistoryCommand, state::Other>;

struct AgentCapability {
  std::string version;
  bool records_history = false;
  bool this_machine = false;
};

enum class Notice { ShowEvents = -1, NoRun = 0, NothingYet = 1, NothingShown = 2, AgentTooOld = 3, LocalKelmTooOld = 4, Other = 5 };
struct HistoryNotice {
  Notice notice = Notice::Other;
  std::string text;  // AgentTooOld's message, LocalKelmTooOld's program
  bool operator==(const HistoryNotice&) const = default;
};
HistoryNotice history_notice(const HistoryState& state, bool run_in_view, std::size_t shown_events,
                             const std::optional<AgentCapability>& agent);

}  // namespace varlith::runlog

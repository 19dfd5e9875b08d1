#pragma once
// Turning a snapshot back into tmux sessions, windows and panes: the plan (one
// step per session) and carrying it out, with the agents' resume lines typed
// into the new panes once their shells are ready.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/restore/resume.hpp"
#include "kelm/restore/snapshot.hpp"
#include "kelm/restore/store.hpp"

namespace kelm::restore {

struct Step {
  std::string Session;
  std::string Action;  // "create", "fill", "group" or "skip"
  int Windows = 0, Panes = 0, Agents = 0;
  std::string Err;
};
Json to_json(const Step& s);

struct ApplyResult {
  std::vector<Step> Steps;
  int Windows = 0, Panes = 0, Agents = 0;
  restore::Counts Counts;

  std::vector<std::string> Restored() const;
  std::vector<std::string> Skipped() const;
  std::vector<std::string> Failed() const;
};

// One step per session, leaders before their group's followers; reads tmux only.
std::vector<Step> Plan(const Ctx& ctx, const Tmux& tmux, const Snapshot& snap, std::chrono::system_clock::time_point now);

// Carries the plan out (or counts it, in a dry run); the error is the first
// failing session's, "<session>: <failure>". Returns once every queued line
// was typed.
std::pair<ApplyResult, std::optional<Error>> Apply(const Ctx& ctx, const Tmux& tmux, const Snapshot& snap,
                                                   ApplyOptions options);

// What a restore of snap leaves in the store's marker: the sessions it made,
// its counts, the sessions left alone, and the server they run on now. One
// the keeper made on its own is not shown yet.
Marker RestoredMarker(const Snapshot& snap, const ApplyResult& res, const Server& into, int64_t at, bool automatic);

namespace internal {
// The restore stamp: RFC 3339 to the second in local time with its offset.
std::string stamp(std::chrono::system_clock::time_point t);
}  // namespace internal

}  // namespace kelm::restore

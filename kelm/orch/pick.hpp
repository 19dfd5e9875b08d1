#pragma once
// Fan-outs: one task given to several workers, each in its own worktree. A
// pick merges one member's branch into the project and closes the others,
// removing their worktrees; the diff answer shows a worktree's changes with
// the members of its fan.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/httpd/routes.hpp"
#include "kelm/mux/ctx.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/orch/worktree.hpp"

namespace kelm::orch {

struct FanMember {
  std::string ID;
  std::string Name;
  std::string Agent;
  bool Done = false;
  std::string Summary;
  std::string Branch;
  std::string Stat;
  bool Dirty = false;
};
Json ToJSON(const FanMember& m);
FanMember Member(const Worker& w);

struct PickResult {
  std::optional<MergeResult> Merge;
  std::vector<std::string> Removed;
  std::vector<std::string> Closed;
  std::vector<std::string> Trees;
  std::vector<std::string> Readers;
};
Json ToJSON(const PickResult& p);

// Closes a member's pane.
using ClosePane = std::function<Result<>(const std::string& pane)>;

// Merges the worker's branch and, unless kept, closes the rest of its fan
// and removes their worktrees. The result is filled as far as the pick got,
// also beside an error.
std::pair<PickResult, Result<>> Pick(Run& run, const std::string& id, bool commit, bool keep, const ClosePane& close);

// GET /api/orch/diff: a worker's changes against its base.
void ServeChanges(httpd::ResponseWriter& w, httpd::Request& r);
// POST /api/orch/pick: a worker's branch merged, the rest of its fan closed.
void ServePick(httpd::ResponseWriter& w, httpd::Request& r,
               const std::function<Result<>(const mux::Ctx&, const std::string& pane)>& close,
               const std::function<std::string(const mux::Ctx&, const std::string& tree)>& askerOf);

}  // namespace kelm::orch

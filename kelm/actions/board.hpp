#pragma once
// The CI boards as their callers receive them: the board of one checkout
// (each workflow with its newest run and the jobs of the runs worth
// watching) and the boards of a pane's team, one group per checkout.

#include <optional>
#include <string>
#include <vector>

#include "kelm/actions/records.hpp"
#include "kelm/actions/workflows.hpp"
#include "kelm/base/files.hpp"

namespace kelm::actions {

struct BoardRun {
  Run run;
  std::optional<std::vector<Job>> Jobs;  // null when they were not read
};

struct BoardWorkflow {
  Workflow workflow;
  std::optional<BoardRun> run;  // null when none of the runs read is its
};

struct Board {
  std::string State;
  std::string Provider = "github";
  std::string Repo, Host, Root, Branch, Sha;
  bool Pushed = false;
  std::string URL, Detail, PolledAt, Remote, UpstreamOf;
  std::vector<BoardWorkflow> Workflows;
};

// A member of a pane's team: a worker's name, "coordinator" or empty; the
// machine is empty for this one.
struct Member {
  std::string Name, Pane, Machine;
};

struct Owner {
  std::string Name, Pane;
  std::string How;  // "cwd", "below" or "remote"
};

struct BoardGroup {
  std::string Project, State, Provider, Repo, Host, Root, Branch, Sha;
  std::optional<bool> Pushed;
  std::string URL, Pane, Machine, Detail;
  std::vector<Owner> Owners;
  std::string PolledAt;
  bool Stale = false;
  std::string LimitedUntil, UpstreamOf, Remote;
  std::vector<BoardWorkflow> Workflows;
};

struct Skipped {
  std::string Name, Pane;
  std::string Why;  // "no-pane", "not-git", "too-many", "too-many-checkouts"
};

struct Boards {
  std::string Pane, PolledAt;
  std::vector<BoardGroup> Groups;
  std::vector<actions::Skipped> Skipped;
};

Json to_json(const BoardWorkflow& w);
Json to_json(const Board& b);
Json to_json(const BoardGroup& g);
Json to_json(const Boards& b);

}  // namespace kelm::actions

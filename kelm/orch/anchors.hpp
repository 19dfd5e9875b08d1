#pragma once
// The lasting identities of member panes (their "@kelm-key"), the parent links
// between panes, the members below a pane, and the events that record changes
// to the tree of a run.

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kelm/orch/events.hpp"
#include "kelm/orch/runs.hpp"

namespace kelm::orch {

// One live pane's identity: its key, the run it coordinates or works in, and
// the run a coordinator-worker also belongs to.
struct PaneAnchor {
  std::string Key;
  std::string Run;
  std::string InRun;
};
using Anchors = std::map<std::string, PaneAnchor>;

// The list-panes format ParseAnchors reads.
extern const char* const anchorFormat;
// "pane\tkey\trun\tin-run" lines as anchors; the first line for a pane wins.
Anchors ParseAnchors(const std::string& listing);

// The worker's parent pane on this machine, and whether that pane still
// belongs to the run; an empty pane when none is found.
std::pair<std::string, bool> ParentHere(const Run& run, const Worker& w, const Anchors& anchors);

// A pane's parent ("@kelm-parent") and whether the pane is known at all.
using ParentOf = std::function<std::pair<std::string, bool>(const std::string& pane)>;
// The pane's ancestors, nearest first, at most 6; a parent on another machine
// ends the chain (and is its last entry), a loop ends it before repeating.
std::vector<std::string> ChainUp(const ParentOf& parentOf, const std::string& pane);
// ChainUp over a listing in the pane table's format.
std::vector<std::string> ChainUpFrom(const std::string& listing, const std::string& pane);

// One member below a pane.
struct TreeMember {
  std::string Name;
  std::string Pane;
  std::string Machine;
};
// The pane itself, then the members below it, depth first, at most 4 levels.
std::vector<TreeMember> Subtree(const std::string& pane, const std::string& key);

// Appends a tree event (adopt, release, rename, about), titled when it has
// no title; an event without a run is dropped.
void AppendTreeEvent(Event e);
std::string treeTitle(const Event& e);

}  // namespace kelm::orch

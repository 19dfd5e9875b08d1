#pragma once
// Every worker worktree on this machine, found by its tree id ("r-…/name")
// or its worker's pane, and the changes file a reader agent is pointed at.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/orch/worktree.hpp"

namespace kelm::orch {

struct Tree {
  std::string ID;
  std::string Run;
  std::string Worker;
  std::string Pane;
  std::string Agent;
  std::string Branch;
  std::string Base;
  std::string BaseKind;
  int64_t Snapshot = 0;
  std::string Path;
  std::string Dir;
  std::string Repo;
  bool Done = false;
  std::string Summary;
  std::string Fan;
  std::string Asker;
  bool Missing = false;
};
Json ToJSON(const Tree& t);

// The worker's worktree, when it has one that reads as a record.
std::optional<Worktree> WorkerTree(const Worker& w);
// Sets or clears the worker's worktree in its record.
void SetWorkerTree(Worker& w, const std::optional<Worktree>& t);

// The worktrees of every run, newest run first, each run's in worker order.
std::vector<Tree> Trees();
Tree worktreeOf(const Run& run, const Worker& w);
// The run and worker of a tree id, or of a worker's pane id; only workers
// with a worktree.
std::optional<std::pair<Run, Worker>> FindTree(const std::string& text);
// "r-" and 8 hex digits, "/" and a worker name.
bool ValidTreeID(std::string_view id);

// Writes the changes file of the worker's worktree; the path the reader
// should read (the copy inside the repository when one was made).
Result<std::string> askFile(const Run& run, const Worker& w);
// The diff of a changes file is cut here.
constexpr std::size_t maxDiffBytes = 2097152;

struct AskResult {
  std::string Tree;
  std::string Pane;
  int64_t Window = 0;
  std::string Session;
  std::string Agent;
  bool Reused = false;
  std::string File;
  std::string Stage;
  std::string Error;
};
Json ToJSON(const AskResult& a);

// The program a reader of that agent runs: a fixed table of the coding
// agents kelm knows, never a name run as it is; empty for any other name.
std::vector<std::string> ReaderProgram(const std::string& agent);

}  // namespace kelm::orch

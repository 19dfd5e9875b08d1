#pragma once
// Runs: a coordinator pane and its workers, one folder of plain files per run
// under the kelm home's "orch" folder. Several kelm processes read and write
// these files at once and meet only through the file system: run.json is
// replaced whole by rename, and every read-modify-write goes through Update,
// which holds the run's lock file.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"

namespace kelm::orch {

// A planned task that a worker takes later.
struct Task {
  std::string name;
  std::vector<std::string> deps;
  std::string file;
  std::string agent;
  std::vector<std::string> owns;
  bool worktree = false;
  std::string worker;
  int64_t created = 0;
};

struct Worker {
  std::string id;
  std::string name;
  std::string agent;
  std::string task;
  int64_t window = 0;
  int64_t started = 0;
  bool done = false;
  std::string summary;
  int64_t ended = 0;
  bool adopted = false;
  std::vector<std::string> owns;
  std::optional<Json> worktree;  // the worker's own checkout, kept as written
  std::string fan;
  std::string machine;
  std::string team;
  std::string key;
  std::string conv;
  std::string parentKey;
  bool live = false;
  std::string place;
  std::string seen;
  std::string parent;
  std::string about;
  std::string brief;
  std::string briefState;
  int64_t briefAt = 0;  // Unix seconds
};

struct Run {
  std::string id;
  std::string objective;
  std::string coordinator;
  std::string session;
  int64_t created = 0;
  std::vector<Worker> workers;
  // The record listed its workers (possibly none left). A run that never had
  // a worker is written with null, whichever pass saves it, until one joins.
  bool hadWorkers = false;
  std::vector<Task> tasks;
  std::string coordinatorKey;
  std::string coordinatorConv;
  bool coordinatorLive = false;
  std::string coordinatorPlace;
  std::string server;
  int64_t retired = 0;
  std::string retiredWhy;

  // The workers, empty when there are none.
  const std::vector<Worker>& Workers() const;
  std::vector<Worker>& MutableWorkers();
  Worker* FindWorker(std::string_view pane);
  const Worker* FindWorker(std::string_view pane) const;
  const Task* FindTask(std::string_view name) const;

  // Writes run.json through a temporary sibling renamed over it; once written
  // with workers, the record keeps its list when they all leave.
  Result<> Save();

  // Planned tasks (checked before they are added; the caller saves).
  Result<> AddTask(Task t);
  std::string TaskState(const Task& t) const;
  std::vector<std::string> WaitingFor(const Task& t) const;
};

Json ToJSON(const Task& t);
Json ToJSON(const Worker& w);
Json ToJSON(const Run& r);
Result<Task> TaskFromJSON(const Json& j);
Result<Worker> WorkerFromJSON(const Json& j);
Result<Run> RunFromJSON(const Json& j);

// "r-" and 8 lower-case hex digits; "%" and 1 to 9 digits.
bool ValidRunID(std::string_view id);
bool ValidPaneID(std::string_view id);
// The error the file layer gives for a bad argument ("invalid argument").
Error InvalidArgument();

std::string Dir();
std::string RunDir(const std::string& id);
std::string NewID();
int64_t Now();

Result<Run> Load(const std::string& id);
// Load, change, Save, all under an exclusive lock of the run's run.lock; a
// change that fails abandons the write. Keep the change short: nothing that
// types into panes or calls other machines runs while the lock is held.
Result<> Update(const std::string& id, const std::function<Result<>(Run&)>& change);
// Every run that loads, newest first; archived runs are not among them.
std::vector<Run> Runs();
// The run that a pane coordinates, by its key when it has one, else by pane.
std::optional<Run> RunOf(const std::string& pane, const std::string& key);
// The newest run that lists the pane as a worker, with that worker.
std::optional<std::pair<Run, Worker>> FindWorker(const std::string& pane);

// A worker or task name made from free text (may be empty).
std::string Name(std::string_view text);
// A one-line title of a text, at most 80 characters.
std::string FirstLine(std::string_view text);
// Writes run/name.md with the worker trailer; the path is empty only when the
// run folder could not be made.
std::pair<std::string, Result<>> WriteTask(const std::string& run, const std::string& name, std::string_view text);
// The embedded guides, "orchestrate" and "worker".
Result<std::string> Guide(std::string_view name);

// Creates a folder and its parents with mode 0700.
Result<> makePrivateDir(const std::string& path);

}  // namespace kelm::orch

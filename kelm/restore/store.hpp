#pragma once
// The snapshot folder: snapshot files, the restore marker (which snapshot was
// last restored, declined or closed), the user's restore settings, and
// whether a snapshot waits to be restored.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/restore/resume.hpp"
#include "kelm/restore/snapshot.hpp"

namespace kelm::restore {

using TimePoint = std::chrono::system_clock::time_point;

// The snapshots folder in the kelm home: the agent's multiplexer keeper
// writes it, `kelm restore` reads it.
std::string SnapshotDir();

// Makes the folder (0700), writes a ".tmp-<random>" sibling and renames it
// over the path.
Result<> writeAtomic(const std::string& path, std::string_view bytes, mode_t mode);
// The restore files' text: one-space indent, no final newline, invalid
// UTF-8 replaced, markup characters escaped.
std::string restoreText(const Json& j);

struct Marker {
  int64_t at = 0;
  int64_t stoppedAt = 0;
  std::string from;
  Server into;
  std::vector<std::string> sessions;
  int windows = 0, panes = 0, agents = 0;
  int resumed = 0, waiting = 0, noRecord = 0;
  std::vector<std::string> skipped;
  bool autoRestore = false;  // "auto"
  bool shown = false, closed = false, declined = false;
};
Json to_json(const Marker& m);
Marker markerFrom(const Json& j);

struct Saved {
  Snapshot snapshot;
  bool made = false;  // a new file was started
};

struct Store {
  std::string Dir;
  int Keep = 0;  // below 1: 5

  int keep() const { return Keep < 1 ? 5 : Keep; }
  std::string markerPath() const { return Dir + "/restored.json"; }

  // Every snapshot that loads, newest first by first.
  std::vector<Snapshot> List() const;
  std::optional<Snapshot> Latest() const;
  Result<Snapshot> Load(const std::string& id) const;
  // Rewrites the newest file while the server and layout stay the same,
  // else starts a new one (and prunes).
  Result<Saved> Save(Snapshot snap, TimePoint now) const;
  void prune() const;
  std::optional<::kelm::restore::Marker> Marker() const;
  Result<> SetMarker(const ::kelm::restore::Marker& m) const;
  // Starts fresh instead of restoring the snapshot.
  Result<> Decline(const std::string& id, TimePoint now) const;
};

// restore.json in the kelm home, written by the user.
struct Config {
  std::optional<bool> autoRestore;   // "auto"
  std::optional<bool> resumeAgents;  // "resumeAgents"
  int64_t scrollbackLines = 0;
  bool AutoOn() const { return autoRestore.value_or(true); }
  bool ResumeOn() const { return resumeAgents.value_or(true); }
  int Lines() const;
};
Config LoadConfig(const std::string& home);

struct Pending {
  std::optional<Snapshot> snapshot;
  bool decided = false;  // false: tmux was unsure, ask again later
};
Pending FindPending(const Ctx& ctx, const Tmux& tmux, const Store& store, TimePoint now);

// A waiting snapshot summed up for the restore prompt.
struct PendingInfo {
  std::string id;
  int64_t taken = 0, first = 0;
  std::vector<std::string> sessions;
  int windows = 0, panes = 0;
  std::map<std::string, int> agents;
  int resumes = 0, typed = 0;
  std::vector<std::string> runs;
};
Json to_json(const PendingInfo& p);
using RunsByKey = std::map<std::string, std::vector<std::string>>;
PendingInfo Describe(const Snapshot& snap, const RunsByKey& runs, const ApplyOptions& options);

}  // namespace kelm::restore

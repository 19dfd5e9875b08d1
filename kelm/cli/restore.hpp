#pragma once
// `kelm restore`: the snapshots of the tmux sessions, restoring one, the one
// waiting after a restart, declining it, and the note after an automatic restore.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/cli/words.hpp"
#include "kelm/restore/resume.hpp"
#include "kelm/restore/snapshot.hpp"
#include "kelm/restore/store.hpp"

namespace kelm::cli {

int restoreCommand(const Args& args);
// The note after an automatic restore, once; "" when there is none to give.
std::string restoreNotice();

int listSnapshots(const restore::Store& store);
int pendingCommand(const restore::Store& store, bool json);
int declineCommand(const restore::Store& store, const Args& args);
std::optional<restore::Snapshot> pendingSnapshot(const restore::Store& store);
std::pair<std::map<std::string, restore::Agent>, restore::RunsByKey> runKeys();
std::string paneLine(const std::string& session, const std::string& window, const restore::Pane& pane,
                     const restore::Decision& d);
std::string resumeSummary(int run, int typed, int noRecord, int shown, bool would);
// Local time: "2025-03-07 09:05" a day or more ago, else "09:05:07".
std::string when(int64_t ms);

}  // namespace kelm::cli

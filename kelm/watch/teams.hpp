#pragma once
// Agent teams: which panes belong to which Claude Code team, as teammate or
// lead, from the teams' configuration files, the teammates' command lines
// and the panes' sessions; a team whose files are gone two rounds running
// has ended.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "kelm/watch/extras.hpp"

namespace kelm::watch {

struct paneState;

// The team arguments read off the pane's command line, and of which
// program and terminal.
struct PaneTeam {
  std::optional<teamArgs> args;
  std::string argsKey;
  int64_t argsAt = 0;
};

// The teams of every pane, made anew each round.
class TeamModel {
 public:
  // With the pane table's lock held: each pane's team from what this round
  // read (read: whether any teams folder could be read); the ids of the
  // panes whose team changed.
  std::map<std::string, bool> assign(std::map<std::string, paneState>& panes,
                                     const std::map<std::string, TeamConfig>& teams, bool read);

 private:
  std::map<std::string, int> missing_;  // rounds running each team's files were missing
};

}  // namespace kelm::watch

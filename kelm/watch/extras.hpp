#pragma once
// Records and pure helpers of subagents and teams, Claude session discovery
// and chat support (the coordinator graph is in graph.hpp, the saved pane
// file in saved_panes.hpp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/watch/graph.hpp"
#include "kelm/watch/records.hpp"

namespace kelm::watch {

// One process in a terminal's foreground.
struct Proc {
  int PID = 0;
  std::chrono::system_clock::time_point Start;
};

// One parsed ps line.
struct fgProc {
  int pid = 0;
  std::chrono::seconds elapsed{0};
};

// ps lines of pid, pgid, tpgid and etime: the foreground group, leaders first.
std::vector<fgProc> parseForeground(std::string_view out);
// ps's elapsed time: mm:ss, hh:mm:ss or d-hh:mm:ss.
std::optional<std::chrono::seconds> parseEtime(std::string_view s);
// The foreground processes of a terminal, from ps (1 s at most).
std::vector<Proc> foregroundProcs(const std::string& tty);
std::optional<std::chrono::system_clock::time_point> foregroundStart(const std::string& tty);

// The fields Claude Code's sessions/<pid>.json holds.
struct claudeSessionFile {
  int64_t pid = 0;
  std::string sessionId, cwd;
  int64_t startedAt = 0;
  std::string procStart;
};
// Parsed and checked (uncached); none when it is not a valid session file.
std::optional<claudeSessionFile> parseClaudeSession(const std::string& path);
bool plausibleStart(const claudeSessionFile& f, const std::optional<std::chrono::system_clock::time_point>& start);

// What a subagent meta file tells.
struct foundSubagent {
  std::string typ, desc;
  std::filesystem::file_time_type started;
};
std::optional<foundSubagent> findSubagent(const std::vector<std::string>& dirs, const std::string& session,
                                          const std::string& agent);
std::optional<foundSubagent> readSubagentMeta(const std::string& path);
// Every run of white space as one blank, none at the ends.
std::string collapseSpace(std::string_view s);
// At most n code points: the first n-1 and "…" when longer.

// Team facts read from a teammate process's command line.
struct teamArgs {
  std::string team, member, parent;
  bool operator==(const teamArgs&) const = default;
};
std::optional<teamArgs> parseTeamArgs(const std::vector<std::string>& words);

struct TeamMember {
  std::string agentId, name, agentType, tmuxPaneId, backendType;
};
struct TeamConfig {
  std::string name, leadSessionId;
  std::vector<TeamMember> members;
};
// The team configurations of the Claude folders by name, and whether any
// teams folder could be read.
std::pair<std::map<std::string, TeamConfig>, bool> loadTeams(const std::vector<std::string>& dirs);
std::string defaultClaudeDir();

// Where a pane's conversation is recorded.
struct TranscriptInfo {
  std::string Agent, SessionID, Path, Cwd;
  std::chrono::system_clock::time_point Since;
  std::string MovedTo;
  std::vector<std::string> ClaudeDirs;
  std::chrono::system_clock::time_point Submitted, Stopped;
};
// A title without its leading status glyph.
std::string titleText(std::string_view title);


}  // namespace kelm::watch

namespace kelm::watch {
// At most limit bytes of a regular file; none when it is not one or cannot
// be read. With whole set, a file longer than limit is none too.
std::optional<std::string> readLimited(const std::string& path, std::size_t limit, bool whole = false);
}  // namespace kelm::watch

#pragma once
// A record of what the tmux server holds (sessions, windows with layouts,
// panes with their folders, programs and agents), so that the sessions can be
// set up again after the server died, and the taking of one.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/restore/tmux.hpp"

namespace kelm::restore {

// The tmux server a snapshot was taken from.
struct Server {
  int64_t pid = 0;
  int64_t start = 0;  // #{start_time}, seconds since the epoch
  // Both start times known: pid and start must match; else the pids, non-zero.
  bool Same(const Server& o) const;
  bool operator==(const Server&) const = default;
};

// The coding agent of a pane.
struct Agent {
  std::string kind;
  std::string id;  // conversation id, possibly empty
  bool operator==(const Agent&) const = default;
};

struct Pane {
  int index = 0;
  std::string id;  // %12
  bool active = false;
  std::string cwd;
  std::string command;
  std::string args;  // foreground command line, at most 300 bytes
  std::string title;
  std::optional<Agent> agent;
  std::string scrollback;
  std::string key;  // @kelm-key
};

struct Window {
  int index = 0;
  std::string name;
  std::string layout;
  bool active = false;
  std::vector<Pane> panes;
  std::string restored;  // @kelm_restored stamp
};

struct Session {
  std::string name;
  int64_t created = 0;
  std::string groupOf;          // leader of its group, when not the leader itself
  std::vector<Window> windows;  // none recorded for a group follower
};

struct SnapshotCounts {
  int sessions = 0, windows = 0, panes = 0;
};

struct Snapshot {
  int v = 1;
  std::string id;
  int64_t taken = 0;
  int64_t first = 0;
  Server server;
  std::string socket;
  std::vector<Session> sessions;

  // Pane id → agent: the known agents put on their panes; panes running one
  // of the agent programs by name get that kind without an id.
  void Attach(const std::map<std::string, Agent>& agents);
  // 16 hex digits over the layout alone (no ids, titles, times or server).
  std::string fingerprint() const;
  // Over the recorded windows.
  SnapshotCounts Counts() const;
  // A copy in which panes with a key and no conversation id take the
  // conversation the table holds for their key (when the test finds its record).
  Snapshot WithKeys(const std::map<std::string, Agent>& convs,
                    const std::function<bool(const Agent&)>& hasRecord = nullptr) const;
};

Json to_json(const Snapshot& s);
// The snapshot a file holds; the reader's error when it is not one.
Result<Snapshot> snapshotFrom(const Json& j);
Json to_json(const Server& s);
Server serverFrom(const Json& j);

// What Probe learnt of the server: state 1 a server answered, 0 none runs,
// 2 unsure (timed out, cut off, an answer that does not read).
struct ProbeResult {
  int64_t pid = 0;
  int64_t start = 0;
  int state = 0;
};
ProbeResult Probe(const Ctx& ctx, const Tmux& tmux);
// Probe as a Server, and whether one answered.
std::pair<Server, bool> ServerOf(const Ctx& ctx, const Tmux& tmux);
// Whether a failed tmux call says nothing about the server.
bool unsure(const Ctx& ctx, const Error& err);

// Session name, its group (maybe empty), the group's sessions → leave it out.
using ViewTest = std::function<bool(std::string_view, std::string_view, const std::vector<std::string>&)>;
// The server's sessions, unless no server answered or the listing failed.
std::optional<Snapshot> Capture(const Ctx& ctx, const Tmux& tmux, const ViewTest& isView = nullptr);

// A shell by its last path element, one leading "-" allowed; "" is none.
bool IsShell(std::string_view command);
// The foreground command line of a pane's terminal, cached a minute per
// terminal and command; "" for a shell or when none was found.
std::string foregroundArgs(const Ctx& ctx, const std::string& tty, const std::string& command);
// The last non-shell command line of the terminal's foreground group (ps).
std::string psForeground(const Ctx& ctx, const std::string& tty);

namespace internal {
// Empties the foreground-arguments cache (tests).
void clearForegroundCache();
// Splits at "|&|" into at most n fields, the last keeping further separators.
std::vector<std::string> fields(std::string_view line, std::size_t n);
int64_t toInt(std::string_view s);
}  // namespace internal

}  // namespace kelm::restore

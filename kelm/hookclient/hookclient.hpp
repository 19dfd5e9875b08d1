#pragma once
// The `kelm hook <agent>` client: one short-lived process per hook event of a
// coding agent. It reduces the event, answers Claude Code's permission and stop
// questions, and delivers the event to the background agent or spools it. It
// never disturbs the agent: nothing on standard error, exit status 0.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/files.hpp"

namespace kelm::hookclient {

// The whole hook run. words: what follows "hook" (agent id first). Standard
// input is read from in, the decision written to out.
void Run(const std::vector<std::string>& words, int in = 0, std::FILE* out = stdout);

// The event name and the reduced data; no data when the payload is no JSON object.
struct Reduced {
  std::string event;
  std::optional<Json> data;
};
Reduced Reduce(std::string_view agent, std::string_view payload);

// One POST of body to /api/hook on 127.0.0.1:port within the budget; the
// answer's status, 0 on any failure.
int Post(int port, const std::string& token, std::string_view body, int budgetMs);
// Delivers one marshalled event to the running agent named by agent.json.
int send(const std::string& home, std::string_view body);

struct LastRun {
  int64_t at = 0;
  std::string event, outcome, pane;
};
std::optional<LastRun> ReadLast(const std::string& home, const std::string& agent);
void noteRun(const std::string& home, const std::string& agent, int64_t start, const std::string& event,
             const std::string& outcome, const std::string& pane);

// The spool (kept events while no agent answers) and the dropped log.
std::string SpoolFile(const std::string& home, const std::string& pane);
void Spool(const std::string& home, const std::string& kind, const std::string& pane, const std::string& socket,
           const std::string& event, int64_t at, const Json& data, bool replay, bool background);
void noteDropped(const std::string& home, const std::string& event);
// The wire record as compact JSON.
std::string marshalEvent(const std::string& kind, const std::string& pane, const std::string& socket,
                         const std::string& event, int64_t at, const Json& data, bool replay, bool background);

// The decisions. Lookups are bound by Run and called only when an event needs them.
struct Owns {
  std::vector<std::string> patterns;
  std::string root;
};
struct Verdict {
  bool stop = false;
  std::string reason;
};
using PaneOwns = std::function<std::optional<Owns>()>;
using PaneGoal = std::function<std::string()>;
using HomeGuard = std::function<std::optional<Verdict>()>;

std::string ownsCheck(std::string_view agent, std::string_view event, const Json& payload, const PaneOwns& owns);
std::string tmuxGuard(std::string_view agent, std::string_view event, const Json& payload, const std::string& socket);
std::string stopDecision(std::string_view agent, std::string_view event, const Json& payload, const PaneGoal& goal,
                         const HomeGuard& guard);

// The lookups Run binds to the pane and the kelm home.
std::optional<Owns> paneOwnsOf(const std::string& socket, const std::string& pane);
// The pane's goal. Goals are files of the home's goals folder (kelm goal
// writes them there): while it holds none, no pane has one, and tmux is not
// asked (a tmux client per Stop event was most of the hook's time).
std::string paneGoalOf(const std::string& home, const std::string& socket, const std::string& pane);
bool anyGoalFile(const std::string& home);
std::optional<Verdict> homeGuardOf(const std::string& home);

// Values of tmux options of a pane, in the order asked; none on any failure.
std::optional<std::vector<std::string>> paneOptions(const std::string& socket, const std::string& pane,
                                                    const std::vector<std::string>& names);
std::string ReadGoal(const std::string& path);
// The reason a shell command may not run, or "".
std::string tmuxKillReason(std::string_view command, const std::string& socket);
std::vector<std::vector<std::string>> segments(std::string_view text);
std::string commandWords(std::string_view command);

// JSON with keys in ascending order at every depth; compact text, and with
// "<", ">" and "&" as \u escapes when asked.
Json sortedKeys(const Json& j);
std::string compact(const Json& j, bool escapeHTML);

}  // namespace kelm::hookclient

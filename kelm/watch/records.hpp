#pragma once
// Records the watch engine fills and others read: a pane as clients see it
// and what nests in it. Keys are written in the order of the fields; the
// to_json functions leave out what the record says is left out when empty.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelm/base/files.hpp"

namespace kelm::watch {

// One answer of a question on a pane's screen, with the multiplexer keys
// that choose it when sent together in one send-keys command.
struct Option {
  std::string Label;
  std::string Description;        // extra text under the option; may be empty
  std::vector<std::string> Keys;  // "1", "y", "Escape", "Up", "Down", "Enter", ...
  bool Input = false;             // choosing it lets the person type text
  bool operator==(const Option&) const = default;
};

// The running turn of a pane.
struct Turn {
  int64_t startedAt = 0;
  int64_t durationMs = 0;
};

// Subagent counts passed with a turn-done notice.
struct TurnSubagents {
  int done = 0;
  int lost = 0;
  bool operator==(const TurnSubagents&) const = default;
};

struct OrchTeam {
  std::string run;
  int members = 0;
  bool operator==(const OrchTeam&) const = default;
};

// A pane's orchestration facts from its @kelm- options.
struct Orch {
  std::string run, role, parent, name, task;
  bool done = false;
  std::string summary, worktree, fan, inRun;
  std::optional<OrchTeam> team;
  bool adopted = false;
  std::string about, brief, briefState;
  int64_t briefAt = 0;
  bool operator==(const Orch&) const = default;
};

struct AskOption {
  std::string label, description;
};
struct AskQuestion {
  std::string header, question;
  std::vector<AskOption> options;
  bool multiSelect = false;
};
struct AskAnswer {
  std::vector<int> options;
  std::string text;
};

// The question a pane waits on.
struct Prompt {
  std::string id, kind, title, question, detail;
  std::vector<Option> options;
  bool allowText = false;
  int64_t createdAt = 0;
  std::string agent, tool;
  std::vector<AskQuestion> questions;
};

// A program's own state report in force.
struct Report {
  std::string state, kind;
  std::optional<int> progress;
  std::string app, title, msg;
  int64_t at = 0;
};

struct SubagentItem {
  std::string id, type, description, state;
  int64_t startedAt = 0;
  std::optional<int64_t> endedAt;  // null while running
};

struct Subagents {
  int running = 0, done = 0, lost = 0;
  std::vector<SubagentItem> items;
};

struct Team {
  std::string name, role, member, leadPane;
  bool ended = false;
};

struct Teammate {
  std::string name, state;
};

// How to resume the agent of a pane.
struct AgentResume {
  std::string kind, id;
  bool operator==(const AgentResume&) const = default;
};

// A pane as clients see it.
struct Pane {
  std::string id, session;
  int window = 0;
  std::string windowName;
  int pane = 0;
  std::string agent, command, icon, title;
  std::string state = "unknown";
  std::string phase = "main";
  int64_t since = 0;
  int64_t submitted = 0;
  std::optional<Turn> turn;
  std::optional<int64_t> lastTurnMs;
  Subagents subagents;
  std::vector<Teammate> teammates;
  std::optional<Team> team;
  std::optional<Prompt> prompt;
  std::string source;
  bool reported = false;
  std::optional<Report> report;
  std::optional<Orch> orch;
};

struct SubagentCount {
  int running = 0, done = 0;
};

// One session's panes rolled up.
struct SessionSummary {
  std::string name, state = "unknown";
  int working = 0, waiting = 0, delegated = 0;
  std::string phase = "main";
  int done = 0, error = 0, idle = 0;
  SubagentCount subagents;
  int64_t since = 0;
  int teamEnded = 0;
};

// GET /api/agents and the first event of the stream.
struct Snapshot {
  int64_t seq = 0, at = 0;
  Json hooks = Json::object();
  std::optional<Json> hookState, hookSets;
  std::vector<SessionSummary> sessions;
  std::vector<Pane> panes;
};

void to_json(Json& j, const Option& v);
void to_json(Json& j, const Turn& v);
void to_json(Json& j, const TurnSubagents& v);
void to_json(Json& j, const OrchTeam& v);
void to_json(Json& j, const Orch& v);
void to_json(Json& j, const AskOption& v);
void to_json(Json& j, const AskQuestion& v);
void to_json(Json& j, const Prompt& v);
void to_json(Json& j, const Report& v);
void to_json(Json& j, const SubagentItem& v);
void to_json(Json& j, const Subagents& v);
void to_json(Json& j, const Team& v);
void to_json(Json& j, const Teammate& v);
void to_json(Json& j, const AgentResume& v);
void to_json(Json& j, const Pane& v);
void to_json(Json& j, const SessionSummary& v);
void to_json(Json& j, const Snapshot& v);

// The session list as the "sessions" event carries it.
Json sessionsJSON(const std::vector<SessionSummary>& s);

}  // namespace kelm::watch

#pragma once
// The orchestration commands (kelm orch, kelm worker): the frame they share
// (the calling pane, the agent, tmux, pane options, the answer and its
// failure), the pane listing and worker status, ids and names, and the
// commands themselves. Each command is a short-lived process typed by a
// coding agent, which parses its JSON, messages and exit codes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/account/control.hpp"
#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/cli/share.hpp"
#include "kelm/cli/words.hpp"
#include "kelm/orch/events.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/state/state.hpp"

namespace kelm::cli {

// --- the frame -----------------------------------------------------------

// The answer a command builds as it goes; printed with its keys in byte order.
using Fields = Json;

// Whether the exact argument --json stands anywhere.
bool hasJSON(const Args& all);

struct Here {
  std::string pane;
  state::Agent agent;
};
// The calling pane, or the command dies outside a tmux pane.
std::string herePane(bool json, const Fields& f = Json::object());
// The calling pane and the running agent, or the command dies.
Here here(bool json, const Fields& f = Json::object());

// Prints the failure (one compact JSON line with ok false and error, or two
// spaces and the message on standard error) and exits with 1.
[[noreturn]] void die(bool json, Fields f, const std::string& msg);
// The value indented by two spaces, and a line break, on standard output.
void printJSON(const Json& v);
// The object with its keys in byte order (the nested objects too when deep).
Json sortedKeys(const Json& v, bool deep = false);

struct ApiDone {
  long status = 0;
  std::optional<Error> error;  // transport failures only
};
// One call to the local agent; any status is an answer.
ApiDone apiDo(const state::Agent& a, const std::string& method, const std::string& path, const Json* body = nullptr,
              Json* out = nullptr);

// tmux against the server the environment names; its output without trailing
// line breaks, or tmux's error.
Result<std::string> tx(const std::vector<std::string>& args);
std::string paneOpt(const std::string& pane, const std::string& option);
// Name, value, name, value...; stops at the first failure.
Result<> setPaneOpts(const std::string& pane, const std::vector<std::string>& pairs);
std::string workRun(const std::string& pane);
bool paneAlive(const std::string& id);
std::string baseSession(const std::string& pane);

struct Depth {
  int depth = 0;
  int chain = 0;
};
Depth levels(const std::string& pane);
// levels, or the command dies as too deep.
Depth tooDeep(const std::string& pane, bool json, const Fields& f);
// The run the pane coordinates or works for, made when there is none.
Result<orch::Run> ensureRun(const std::string& pane, const std::string& objective);

// A wait the tests shorten: the environment variable's duration when it
// parses, else the default.
std::chrono::milliseconds waitFor(const char* env, std::chrono::milliseconds dflt);

int orchCommand(const Args& all);
int workerCommand(const Args& all);

// --- panes and worker status ---------------------------------------------

struct AgentPane {
  std::string id, state;
  int64_t since = 0, submitted = 0;
  std::string title;
};
using AgentPanes = std::map<std::string, AgentPane>;

struct OrchPane {
  std::string ID, Run, Role, Parent, Name, Done, Task, Summary;
  int64_t Window = 0, Sent = 0;
  std::string InRun, Team;
  bool Adopted = false;
  std::string About, Brief, BriefState;
  int64_t BriefAt = 0;
};

AgentPanes agentPanes(const state::Agent& a);
std::vector<OrchPane> orchPanes();
std::vector<OrchPane> parseOrchPanes(const std::string& listing);
std::string workerStatus(const OrchPane* p, const AgentPane& a, int64_t nowMs);
void stopRows(std::vector<Json>& rows);
void stopRow(Json& row, const std::string& id, const std::vector<std::string>& runs);
std::string idleNote(const Json& row);

// --- ids and names -------------------------------------------------------

struct Candidate {
  std::string id, name, machine, parent, status;
};
Json ToJSON(const Candidate& c);

struct LookupError {
  enum Kind { Other, NoWorker, Ambiguous } kind = Other;
  std::string text;
  std::vector<std::string> names;
  std::vector<Candidate> candidates;
};
std::expected<std::string, LookupError> resolveWorkerID(const std::string& arg);
std::string resolveWorker(const std::string& arg, bool json);
std::vector<std::string> resolveArgs(const Args& args, bool json);
std::string selfPane();
std::string named(const std::string& id);
std::vector<Candidate> knownWorkers(const std::vector<OrchPane>& panes, const std::vector<orch::Run>& runs);
std::vector<Candidate> matchName(const std::string& name, const std::string& self, const std::vector<Candidate>& cands);

// The account's machines, read once per process (none when signed out or offline).
Result<account::Machine> resolveMachine(const std::string& name);
std::optional<account::Machine> machineCalled(const std::string& name, const std::vector<account::Machine>& machines);
const std::vector<account::Machine>& accountMachines();

// --- events and history --------------------------------------------------

void logEvent(const orch::Event& e);
std::string paneName(const std::string& pane);
std::string firstRun(const std::string& first, const std::string& second);
std::string sha(std::string_view text);
std::string idleWhat(const orch::Event& e);

// --- the commands --------------------------------------------------------

int orchStart(const Args& all, bool json);
int orchUnarchive(const Args& all, bool json);
int orchHistory(const Args& all, bool json);
int workerStart(const Args& all, bool json);
int workerRename(const Args& rest, bool json);
int workerWait(const Args& all, const Args& rest, bool json);
int workerDone(const Args& all, bool json);
// The outcome of a report: the one given, or failed for a summary that begins
// with the word blocked.
Result<std::string> doneOutcome(const std::string& value, bool given, const std::string& summary);

}  // namespace kelm::cli

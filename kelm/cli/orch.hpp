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
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/account/control.hpp"
#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/cli/share.hpp"
#include "kelm/cli/words.hpp"
#include "kelm/orch/events.hpp"
#include "kelm/orch/anchors.hpp"
#include "kelm/orch/inbox.hpp"
#include "kelm/orch/remotecall.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/orch/worktree.hpp"
#include "kelm/state/state.hpp"

namespace kelm::remote {
class Client;
}

namespace kelm::cli {

// --- the frame -----------------------------------------------------------

// The answer a command builds as it goes; printed with its keys in byte order.
using Fields = Json;

// The texts joined by the separator.
std::string joined(const std::vector<std::string>& v, std::string_view sep);
// A column of at least width characters, as %-Nv pads.
std::string padded(std::string s, std::size_t width);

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

// --- reading and sending ---------------------------------------------------

struct SendFile;
struct Delivery {
  int64_t at = 0;  // Unix ms, taken before the call
  long status = 0;
  Json answer = Json::object();
  std::optional<Error> error;
};
// Types the text into the pane through the agent's chat service.
Delivery deliverWork(const state::Agent& agent, const std::string& pane, const std::string& text);
// The pane has new work: its done mark cleared, its work number and time set.
void gave(const std::string& pane, int64_t gen, int64_t at);
int64_t nextGen(const std::string& gen);
std::string resendHint(const std::string& id, const SendFile* sent);
void printAnswer(const std::string& id, const std::string& summary, const std::string& brief, bool showBrief,
                 bool json, const Json& messages, const std::string& unavailable, int64_t since,
                 const std::string& cause);
// The inbox's owner of messages: one pane listing and one look at the
// agents, made afresh for each reading.
orch::OwnerFn mailOwner(const state::Agent& agent);
Json mailRow(const orch::Mail& m);
std::string mailText(const orch::Mail& m);
// The --timeout of a question, at most 30 minutes (10 without one).
std::chrono::milliseconds waitFor(const Args& rest, bool json);

// Roles and briefs of adopted workers: the role question of kelm worker
// adopt (empty when skipped or off a terminal), the report after an adoption,
// and the lines under a worker's row of kelm worker list.
std::string askRole(const std::string& id);
void printAdopted(const std::string& id, const Json& answer);
std::vector<std::string> briefLines(const Json& row);

// Why a conversation cannot be shown; empty for a reason it does not know.
std::string unavailableLine(const std::string& reason, int64_t since, const std::string& cause);

// --- the commands --------------------------------------------------------

// --- worker start, which tasks share ----------------------------------------

inline constexpr std::string_view kAgents[] = {"claude", "codex", "opencode", "pi"};
// "claude, codex, opencode or pi".
std::string agentList();
bool knownAgent(std::string_view agent);
// The --task text (a file, or standard input for -), or the command dies.
std::string readTask(const Args& all, bool json, const Fields& f);

struct StartOptions {
  std::string agent, task, name;
  std::vector<std::string> owns;
  bool split = false, worktree = false, anySize = false;
  std::string fan;
  std::string cwd;
  bool cwdGiven = false;
};
// Starts the worker and prints the answer (ending the process on a failure);
// gives the worker's pane id.
std::string startWorker(const std::string& pane, const state::Agent& agent, Fields& f, bool json,
                        const StartOptions& o);

// --- the target check -----------------------------------------------------

struct TargetCheck {
  std::string problem;  // empty when the target is fine
  std::string now;      // the pane that carries the same worker now
  std::vector<std::string> workers;  // the caller's workers: "%N name"
};
TargetCheck checkTarget(const std::string& target);
std::string targetMessage(const std::string& problem, const std::string& now, const std::vector<std::string>& workers);

// --- workers on other machines ---------------------------------------------

// A local pane id, or <machine>/%N.
bool isWorkerID(const std::string& id);
// The machine's name on the account, else the slug.
std::string machineLabel(const std::string& slug);
// A session with the machine's agent, kept for the process; the command dies
// with the fields when none can be had.
std::shared_ptr<remote::Client> remoteClient(const std::string& machine, bool json, const Fields& f);
// The same without ending the command (and without refusing this machine).
Result<std::shared_ptr<remote::Client>> tryRemoteClient(const std::string& machine);
// One call on the session, within 90 s.
ApiDone remoteDo(remote::Client& c, const std::string& method, const std::string& path, const Json* body = nullptr,
                 Json* out = nullptr);
// Starts one worker on that machine and waits for its first turn; prints the
// answer and gives the worker's id, or the command dies.
std::string workerStartRemote(const std::string& pane, const std::string& machine, Fields& f, bool json,
                              const StartOptions& o);
int acceptRemote(const Args& all, bool json);

// A worker on another machine as the local commands see it.
struct RemoteSeen {
  orch::RemoteWorker record;
  OrchPane pane;
  AgentPane agent;
};
// Nothing when the worker has exited there; an error when it cannot be asked.
Result<std::optional<RemoteSeen>> remoteWorker(const std::string& id);
struct ParentNow {
  bool gone = false;
  std::string coordinator;  // <machine>/%N, when it is not the parent itself
  bool answered = false;
};
ParentNow parentHere(const std::string& parent, const std::string& run);
// The rows of the run's workers on other machines, in the run's order.
std::vector<Json> remoteRows(const std::string& run, const orch::Anchors& anchors);
std::string remoteRefusal(const std::string& label, const std::string& pane, long status,
                          const std::optional<Error>& err, const Json& answer);
void remoteRead(const std::string& id, bool brief, bool json);
void remoteSend(const Here& h, const std::string& id, const std::string& text, SendFile* sent, bool json);
void remoteStop(const std::string& id, bool json);
// Sets the role there; the command dies on a refusal.
void remoteAbout(const std::string& id, const std::string& role, bool json);

// --- the list, stop, adoption and owned paths ---------------------------------

// A run as the list read it: each run file is read once per process, since
// the list changes nothing.
const orch::Run* listedRun(const std::string& id);
// Every pane's key, run and in-run; none when tmux cannot list them.
orch::Anchors paneAnchors();
std::optional<orch::Worker> recordOf(const std::string& run, const std::string& pane);
std::vector<Json> lostRows(const std::string& run, const orch::Anchors& anchors, std::set<std::string>& listed);
std::vector<Json> treeRows(const std::vector<Json>& rows, const std::string& self, bool all, int depthLimit);
void setOwns(const std::string& pane, const std::vector<std::string>& owns, std::string root, bool json);
int workerList(const Args& all, bool json);
int workerStop(const Args& rest, bool json);
int workerAdopt(const std::string& verb, const Args& all, const Args& rest, bool json);
int workerOwn(const Args& rest, bool json);

// --- worktrees and fans -----------------------------------------------------

// A worker's worktree as the worktree commands found it.
struct FoundTree {
  orch::Run run;
  orch::Worker worker;
  orch::Worktree tree;
  std::string pane;  // the worker's pane id
};
// The worker or tree named first among the arguments after sub, or the
// command dies. A tree id needs neither tmux nor a running agent.
FoundTree findTree(const Args& rest, const std::string& sub, bool json);
// The tree id of the one worktree whose worker has that name, else the argument.
std::string treeByName(const std::string& arg);
// The pane reading the tree (the last listed when two do), or empty.
std::string askerPane(const std::string& tree);
// Closes the tree's reader; its pane when it was closed, else empty.
std::string closeAsker(const std::string& tree);
int workerTrees(bool json);
// kelm worker diff, merge and clean.
int workerTree(const Args& all, const std::string& sub, const Args& rest, bool json);
int workerAsk(const Args& all, const Args& rest, bool json);
int workerFanStart(const Args& all, const std::string& pane, const state::Agent& agent, const std::string& agents,
                   bool json, const std::string& fan);
int workerFanList(const Args& rest, bool json);
int workerPick(const Args& all, const Args& rest, bool json);

int orchStart(const Args& all, bool json);
int orchUnarchive(const Args& all, bool json);
int orchHistory(const Args& all, bool json);
int workerStart(const Args& all, bool json);
int workerRename(const Args& rest, bool json);
int workerWait(const Args& all, const Args& rest, bool json);
int workerDone(const Args& all, bool json);
int workerRead(const Args& rest, bool json);
int workerSend(const Args& rest, bool json);
int workerInbox(const Args& rest, bool json);
int workerQuestion(const Args& rest, bool json);
int workerReply(const Args& rest, bool json);
int workerBrief(const Args& all, bool json);
int workerAbout(const Args& rest, bool json);
int taskCommand(const Args& all);
// kelm skills, kelm --skill (the guide for the calling agent) and kelm plugin.
int skillsCommand(const Args& all);
int skillHere();
int pluginCommand(const Args& all);
int gateCommand(const Args& all);
int goalCommand(const Args& args);
// The outcome of a report: the one given, or failed for a summary that begins
// with the word blocked.
Result<std::string> doneOutcome(const std::string& value, bool given, const std::string& summary);

}  // namespace kelm::cli

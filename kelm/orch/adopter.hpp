#pragma once
// The orchestration engine of the background agent: answers every path under
// "/api/orch/", and holds what its operations share (the pane table read from
// tmux, pane options and keys, refusals, the event cache). The agent hands it
// its wiring as functions, so it never holds the agent itself.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/mux/listing.hpp"
#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/chat/turnend.hpp"
#include "kelm/httpd/routes.hpp"
#include "kelm/httpd/stamp.hpp"
#include "kelm/mux/ctx.hpp"
#include "kelm/mux/runner.hpp"
#include "kelm/orch/anchors.hpp"
#include "kelm/orch/events.hpp"
#include "kelm/orch/maillines.hpp"
#include "kelm/orch/stops.hpp"
#include "kelm/orch/trees.hpp"

namespace kelm::orch {

using httpd::Request;
using httpd::ResponseWriter;

// Another machine's answer as it came: its status and bytes.
struct RemoteAnswer {
  int status = 0;
  std::string body;
};

struct AdoptOptions {
  // The owner check of the history, doc and inbox paths; unset lets all pass.
  std::function<bool(const Request&)> IsOwner;
  std::shared_ptr<const mux::Runner> Tmux;
  // The panes in a format from the listing the agent's pollers share; unset:
  // the loops list them through Tmux.
  mux::SharedPanes Panes;
  // Pane id → coding agent kind, for the panes that run a known agent.
  std::function<std::map<std::string, std::string>()> Agents;
  // Types a line into a pane (or over what its input box holds): the answer,
  // or the error whose kind and body the send route answers with.
  std::function<Result<Json>(const mux::Ctx&, const std::string& pane, const std::string& text)> Deliver;
  std::function<Result<Json>(const mux::Ctx&, const std::string& pane, const std::string& text,
                             const std::string& replace)>
      DeliverOver;
  // The pane's agent state word and since when (Unix ms); "" when not followed.
  std::function<std::pair<std::string, int64_t>(const std::string& pane)> State;
  // How that state was learned.
  std::function<std::string(const std::string& pane)> Source;
  // Whether the pane's agent waits on a decision gate it opened.
  std::function<bool(const std::string& pane)> GateOpen;
  // This machine's slug on the account, or empty.
  std::function<std::string()> Self;
  // Calls another machine's agent: status, answer bytes, or the error.
  std::function<Result<RemoteAnswer>(const mux::Ctx&, const std::string& machine, const std::string& method,
                                      const std::string& path, const std::optional<Json>& body)>
      Remote;
  std::function<std::string(const std::string& slug)> MachineName;
  // How the pane's last turn ended.
  std::function<TurnEnd(const std::string& pane)> LastTurn;
  // The last thing a person asked the pane's agent.
  std::function<std::string(const std::string& pane)> LastAsked;
  // When text was last submitted in the pane.
  std::function<std::chrono::system_clock::time_point(const std::string& pane)> Submitted;
};

// A pane as the pane table lists it.
struct Pane {
  std::string ID;
  std::string Session;
  std::string Run;
  std::string Role;
  std::string Parent;
  std::string Name;
  std::string Adopted;
  int64_t Window = 0;
  std::string InRun;
  std::string WindowName;
};
using PaneTable = std::map<std::string, Pane>;

// A refusal of an orchestration operation: its kind, the one word that says
// why, and its text.
Error refuse(ErrorKind kind, std::string reason, std::string msg);

// Why an operation failed: a refusal (an error with a kind or a reason word),
// answered as it is even when a caller added words of its own, or any other
// error.
struct OpError {
  std::optional<Error> refusal;
  Error error;
  OpError(Error e);
  // The error's text: the refusal's message, or the error's.
  const std::string& text() const { return refusal ? refusal->message() : error.message(); }
  // Another error around this one (%w): the refusal, when there is one, stays.
  OpError wrap(std::string_view message) const;
};
template <class T = void>
using OpResult = std::expected<T, OpError>;

// An operation's bound, and who asked for it when a request said so.
struct Context {
  mux::Ctx ctx;
  std::optional<std::string> by;  // present (perhaps empty) for requests
};
// Who asked, as the request gave it.
std::optional<std::string> byCtx(const Context& c);

// "list-panes -a" lines as a table; the first listing of a pane wins.
PaneTable parsePanes(const std::string& out);
// "k-" and 12 lower-case hex digits from the system's random source.
std::string NewKey();
// One JSON answer, not cached, ending in a line feed, with "<", ">" and "&"
// escaped in strings.
void writeJSON(ResponseWriter& w, int status, const Json& v);
// The answer of a failed operation.
void writeError(ResponseWriter& w, const OpError& e);
// One JSON value from the first 4096 bytes of the body; a value cut short by
// that limit does not decode.
Result<Json> decodeSmall(const Request& r);

// What the mail loop keeps between its ticks (mail.cpp).
struct MailState;

// The progress of a worker started here for another machine, or of a
// question typed into a reader: its stage, and why it failed.
struct remoteStart {
  std::string stage;
  std::string err;
};

struct RemoteStartRequest;
struct RemoteWorker;
class Membership;
class RemoteMembers;

class Adopter : public httpd::Routes, public httpd::InfoAbility, public httpd::StampAbility, public httpd::StampNowAbility {
 public:
  explicit Adopter(AdoptOptions o);
  // Waits for the questions still being typed.
  ~Adopter() override;

  void routes(httpd::Table& t) override;
  // The feature levels of the paths that answer.
  Json Info() const override;
  uint64_t InfoStamp() const override;
  // Moves at once with this process's own writes of the switches, which
  // InfoStamp (a look at the disk) is asked for only now and then.
  std::optional<uint64_t> InfoStampNow() const override;

  Result<PaneTable> panes(const mux::Ctx& ctx) const;
  // Every pane in format for a loop that runs every few seconds: from the
  // shared listing when it is at most fresh old.
  Result<std::string> polled(const mux::Ctx& ctx, const std::string& format, std::chrono::milliseconds fresh) const;
  // One "set-option -p" per option/value pair, stopping at the first failure.
  Result<> set(const mux::Ctx& ctx, const std::string& pane, const std::vector<std::string>& pairs) const;
  // The pane option's value, trimmed; empty when unset or on failure.
  std::string tmuxOpt(const mux::Ctx& ctx, const std::string& pane, const std::string& option) const;

  EventCache& events() { return events_; }
  const AdoptOptions& options() const { return o_; }

  // Who works for whom (membership.hpp), and workers across machines
  // (remote_workers.hpp): parts of the engine, each with its own paths.
  Membership& membership() { return *membership_; }
  RemoteMembers& remoteMembers() { return *remote_; }
  // Held by the operations that change who works for whom.
  std::mutex& membershipMutex() { return mu_; }

  // Keys and anchors (anchors.cpp).
  // The anchors of every live pane; none when tmux cannot list them.
  Anchors anchors(const mux::Ctx& ctx) const;
  // The pane that holds the key; empty for none.
  std::string keyPane(const mux::Ctx& ctx, const std::string& key) const;
  // The pane's key, made and set when it has none; empty when setting fails.
  std::string ensureKey(const mux::Ctx& ctx, const std::string& pane) const;
  // GET /api/orch/workers/by-key/<key>, for the worker paths.
  void serveByKey(ResponseWriter& w, Request& r, const std::string& keyPart);
  // The machine-qualified pane on that machine that holds the key, or empty.
  std::string follow(const mux::Ctx& ctx, const std::string& machine, const std::string& key);
  // Renames a worker of the run in run.json, unless the new id is taken.
  void moveRemote(const std::string& run, const std::string& oldID, const std::string& newID);
  // Appends a tree event with the acting party of the context.
  void treeEvent(const Context& c, const PaneTable& panes, Event e);

  // The mail loop (mail.cpp) and its turn-end notices and pulls (notices.cpp).
  // Runs a tick every 2 s until the context ends; returns at once when this
  // process does not hold the mail lock or typing is not wired.
  void RunMail(const mux::Ctx& ctx);
  void MailTick(const mux::Ctx& ctx);
  void carry(const mux::Ctx& ctx, const MailPanes& panes, const Event& e);
  void point(const mux::Ctx& ctx, const MailPanes& panes);
  // The watch engine saw a prompt submitted in the pane after that time (Unix ms).
  bool submittedSince(const std::string& pane, int64_t ms) const;
  OwnerFn owner(const MailPanes& panes) const;
  ParentOf parentOf(const MailPanes& panes) const;
  void noticeTurnEnds(const mux::Ctx& ctx, const MailPanes& panes);
  void askElsewhere(const mux::Ctx& ctx, const MailPanes& panes);
  // Waits for a pull of remote workers that runs now (for tests and the end).
  void waitPull();

  // Why the pane's agent stopped (stops.cpp).
  StopJudgement stopOf(const mux::Ctx& ctx, const std::string& pane, const std::string& state) const;

  // Calls between machines (remotecall.cpp).
  // "name (slug)", or the slug alone when no other name is known.
  std::string machineLabel(const std::string& slug) const;
  // One call to another machine's agent; a 200 answer is decoded into answer.
  OpResult<> remoteCall(const mux::Ctx& ctx, const std::string& slug, const std::string& method,
                        const std::string& path, const std::optional<Json>& body, Json* answer);
  // The pane, when it is a worker started for another machine.
  OpResult<Pane> remotePane(const mux::Ctx& ctx, const std::string& pane) const;

  // Readers of worktrees: the pane reading a tree, putting a question to
  // one (opening it when there is none), and how far the typing got.
  std::string askerOf(const mux::Ctx& ctx, const std::string& tree) const;
  Result<AskResult> Ask(const mux::Ctx& ctx, const std::string& tree, const std::string& question,
                                           const std::string& agent, const std::string& session);
  std::pair<std::string, std::string> AskStage(const std::string& pane);

  // Workers for other machines (remote_workers.cpp, start_remote.cpp).
  // Starts a worker for a coordinator on another machine: its report, or why not.
  Result<RemoteWorker> StartRemote(const mux::Ctx& ctx, const RemoteStartRequest& req);
  // The report of a worker here for another machine.
  Result<RemoteWorker> Report(const mux::Ctx& ctx, const std::string& pane);

 private:
  bool owner(const Request& r) const { return !o_.IsOwner || o_.IsOwner(r); }
  void serveHistory(ResponseWriter& w, Request& r);
  void serveDoc(ResponseWriter& w, Request& r);
  // The inbox, acknowledgement and answer paths (inbox.cpp): GET
  // /api/orch/inbox, POST /api/orch/inbox/ack and /api/orch/reply.
  void serveInbox(ResponseWriter& w, Request& r);
  bool serveAck(ResponseWriter& w, Request& r);
  void serveReply(ResponseWriter& w, Request& r);
  // The panes' listing the inbox paths read first, or none when answered.
  std::optional<std::string> inboxListing(ResponseWriter& w, const Request& r);
  // GET /api/orch/trees, GET and POST /api/orch/ask (trees.cpp).
  void serveTrees(ResponseWriter& w, Request& r);
  void serveAskStage(ResponseWriter& w, Request& r);
  void serveAsk(ResponseWriter& w, Request& r);
  void deliverAsk(std::string pane, std::string text, std::shared_ptr<remoteStart> entry);
  Result<> killPane(const mux::Ctx& ctx, const std::string& pane) const;

  AdoptOptions o_;
  std::mutex mu_;
  EventCache events_;
  // Reader pane → the progress of the last question typed into it.
  std::map<std::string, std::shared_ptr<remoteStart>> asking;
  // Worker pane started here for another machine → how far its start got.
  std::map<std::string, std::shared_ptr<remoteStart>> starting;
  void deliverTask(std::string pane, std::string file, std::shared_ptr<remoteStart> entry);
  // Typing tasks still running; the destructor waits for them.
  std::condition_variable tasksDone_;
  int tasks_ = 0;
  bool closing_ = false;
  std::unique_ptr<RemoteMembers> remote_;
  std::unique_ptr<Membership> membership_;
  // Last, so it goes first: a pull of remote workers may still run.
  std::shared_ptr<MailState> mail_;
};

}  // namespace kelm::orch

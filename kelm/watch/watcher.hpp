#pragma once
// The watch engine's one object: a record per multiplexer pane it has seen,
// turned into the public Pane on demand, rolled up per session, and every
// change handed to the agents stream's subscribers and to one Sink, in the
// order it happened. It owns the pane table, its one mutex and the parts
// that change a pane's record with it held: turns, prompts, gates,
// subagents, screens, teams, transcripts and the pane file. No program, file
// or network work runs while the mutex is held.

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/clock.hpp"
#include "kelm/base/files.hpp"
#include "kelm/httpd/routes.hpp"
#include "kelm/mux/listing.hpp"
#include "kelm/mux/records.hpp"
#include "kelm/restore/tmux.hpp"
#include "kelm/watch/api.hpp"
#include "kelm/watch/claude_sessions.hpp"
#include "kelm/watch/control.hpp"
#include "kelm/watch/discovery.hpp"
#include "kelm/watch/extras.hpp"
#include "kelm/watch/gates.hpp"
#include "kelm/watch/hook.hpp"
#include "kelm/watch/pane_state.hpp"
#include "kelm/watch/prompt_parser.hpp"
#include "kelm/watch/prompts.hpp"
#include "kelm/watch/records.hpp"
#include "kelm/watch/saved_panes.hpp"
#include "kelm/watch/scheduler.hpp"
#include "kelm/watch/screens.hpp"
#include "kelm/watch/sink.hpp"
#include "kelm/watch/subagents.hpp"
#include "kelm/watch/teams.hpp"
#include "kelm/watch/timings.hpp"
#include "kelm/watch/transcripts.hpp"
#include "kelm/watch/turns.hpp"

namespace kelm::watch {

// How the watch engine runs multiplexer commands: the project's one runner.
using Tmux = mux::Runner;
using Ctx = mux::Ctx;
// A runner whose every call fails with "no tmux" (no multiplexer to drive).
using NoTmux = mux::NoRunner;

// One change as the stream's subscribers get it: "pane" with a Pane,
// "pane-removed" with {id, session}, "sessions" with the summaries.
struct StreamEvent {
  std::string Name;
  int64_t Seq = 0;
  Json Data;
  // Data as compact JSON, made once however many subscribers send it.
  const std::string& encoded() const;

 private:
  mutable std::once_flag once_;
  mutable std::string encoded_;
};
using EventPtr = std::shared_ptr<const StreamEvent>;

// A subscriber's queue: at most kQueueLimit events wait; one more closes it
// (the subscriber fell behind and must subscribe again). An attached sender
// takes events as they come instead, in order, and must never block.
class EventQueue {
 public:
  static constexpr std::size_t kQueueLimit = 256;
  using Send = std::function<bool(const StreamEvent&)>;

  // Called with the Watcher's mutex held; false once the queue is closed.
  bool offer(const EventPtr& e);
  // The next event, waiting until one comes, the queue closes or stop is
  // asked; null for the latter two.
  EventPtr next(std::stop_token stop);
  EventPtr try_next();
  // Sends what waits, then every later event as it comes; a false from send
  // closes the queue.
  void attach(Send send);
  void close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<EventPtr> q_;
  bool closed_ = false;
  Send send_;
};

struct Options {
  std::shared_ptr<Tmux> tmux;  // Tmux
  // The pane listing the agent's pollers share: every round takes one anew
  // and the other pollers read it. Unset: each round lists through tmux.
  mux::SharedPanes Panes;
  std::shared_ptr<Sink> sink;  // Sink
  std::string GateFile;
  std::function<std::string(const Json& gate)> GateAnswered;
  std::function<Result<std::string>(const Json& gate)> GateSettled;
  std::string Socket;
  std::function<std::map<std::string, bool>()> Hooks;
  std::function<std::map<std::string, std::string>()> HookStates;
  std::function<Json()> HookSets;
  std::function<std::chrono::system_clock::time_point()> Now;
  // What the timers, the settle and the pace of typing wait on (the
  // machine's when none); Now reads it unless given.
  std::shared_ptr<Clock> clock;
  Timings timings;
  std::string ClaudeDir;
  std::function<std::vector<std::string>(const std::string& tty)> Args;
  std::string StatePath;
  std::string SpoolDir;
  std::function<void(const std::string& line)> Logf;
  std::string DroppedFile;
  bool Psmux = false;
  // The foreground processes of a terminal, and the start of its first one.
  std::function<std::vector<Proc>(const std::string& tty)> Procs;
  std::function<std::optional<std::chrono::system_clock::time_point>(const std::string& tty)> ProcStart;
  // Whether a run was retired into the archive: the marks its panes keep
  // name no live run, so they are listed as no run's members.
  std::function<bool(const std::string& run)> Retired;
};




// The state's rank when panes roll up; 0 for any other text.
int stateRank(std::string_view state);
// Stable insertion sort by session, window index, pane index.
void sortPanes(std::vector<Pane>& panes);
// One summary per session of the listed panes, by name.
std::vector<SessionSummary> Summarize(const std::vector<Pane>& panes);
// 24 lower-case hex digits of 12 random bytes.
std::string newID();
// Equal texts, or both resolve to equal paths.
bool sameFile(const std::string& a, const std::string& b);

class Watcher final : public httpd::Routes, public std::enable_shared_from_this<Watcher> {
 public:
  // The subscription a Subscribe gives.
  struct Subscription {
    Snapshot snapshot;
    std::shared_ptr<EventQueue> queue;
    std::function<void()> cancel;
  };

  Snapshot snapshot();
  Subscription Subscribe();
  std::vector<Pane> Panes();
  std::map<std::string, SessionSummary> Sessions();
  std::map<std::string, std::string> PaneAgents();
  std::pair<std::string, int64_t> PaneState(const std::string& id);
  std::string PaneSource(const std::string& id);
  std::map<std::string, mux::AgentState> PaneStates();
  std::map<std::string, AgentResume> PaneResume();

  // The watch loop: a round every 2 s or when asked; returns when stop is
  // asked. prefix goes before the arguments of control-mode clients (the
  // server's -L socket when it has one).
  void Run(std::stop_token stop, const std::string& tmuxBin, std::vector<std::string> prefix = {});
  // One round of pane discovery: the sessions control mode follows, or none
  // when the round could not list the panes or the sessions (keep following
  // what is followed).
  std::optional<std::vector<std::string>> poll(const Ctx& ctx);
  // A pane produced output (bytes already unescaped).
  void Output(const std::string& pane, std::string_view bytes);
  // One line of control-mode output.
  void controlLine(std::string_view line);
  // The pane's visible screen; none when it could not be read.
  std::optional<std::string> capture(const std::string& pane);
  // Screen captures so far (for the benchmarks).
  uint64_t captureCount() const { return screens_->captures(); }
  // Asks the watch loop for an early round.
  void askPoll();

  // A hook event for a pane (hook ingestion); takes the mutex itself.
  void Hook(const std::string& kind, const std::string& pane, const std::string& socket, const std::string& event,
            int64_t at, const Json& data, bool replay, bool background);
  // The periodic tick of the watch loop: subagent ageing and pause shifts.
  void tick();
  // Claims the hook spool and plays its events back; how many were played.
  int ReplaySpool();
  // Claims the drop log and logs how many tool hooks it counted.
  int TakeDropped();

  // GET /api/agents, GET /api/agents/stream, POST /api/hook and prompt answers.
  void routes(httpd::Table& t) override;

  int64_t ms() const;
  // Stream subscribers now (for diagnostics and tests).
  std::size_t subscriberCount() const;
  const Options& options() const { return opts_; }
  ~Watcher() override;

  friend std::shared_ptr<Watcher> New(Options o);

  // Answers to screen prompts: an option and text, or AskUserQuestion answers.
  Result<Json> Answer(const std::string& id, std::optional<int> option, std::optional<std::string> text);
  Result<Json> AnswerSteps(const std::string& id, const std::vector<AskAnswer>& answers);

  // Decision gates (GateTable), answered through the prompt-answer path.
  Result<GateRef> OpenGate(const std::string& pane, const std::string& title, const std::string& question,
                           bool allowText, const std::optional<std::vector<std::string>>& options);
  Result<Json> AnswerGate(const std::string& id, std::optional<int> choice, std::optional<std::string> text);
  Result<Json> CancelGate(const std::string& id);
  std::vector<GateRef> Gates(const std::string& pane = "");
  bool isGate(const std::string& id);
  // Who types a gate's answer into its pane from now on, in place of the
  // GateAnswered the Watcher was made with: the service that types is made
  // after the Watcher it reads from.
  void TellGatesWith(std::function<std::string(const Json& gate)> tell);
  // Files the settled gates an earlier run left unfiled.
  void RecordGates();

  // Chat support.
  std::pair<TranscriptInfo, bool> Transcript(const std::string& pane);
  bool ChatPending(const std::string& pane);
  bool Working(const std::string& pane);
  std::chrono::system_clock::time_point Submitted(const std::string& pane);
  std::string NotRecordingCause(const std::string& pane);
  std::string bgPane(const std::string& sessionID, const std::string& configDir);
  // The Claude session a terminal's agent writes: its id and file.
  std::pair<std::string, std::string> claudeSession(const std::string& tty, std::vector<std::string> dirs);
  // The coordinator and worker graph.
  Graph GraphOf(const std::string& session);
  Json GraphList();
  // Pane state persistence: Flush writes the saved panes now, whether they
  // changed or not (the agent's stop and handover); the save loop writes
  // only what changed.
  void Flush();
  // How long ago the loaded file was written (ms), and its entries left.
  int64_t restoreGap() const { return saved_->gap(); }

  // A pane's state changes (the pane model's one rule for it); false when
  // the state stayed. Called with the pane table's lock held.
  bool setState(paneState& ps, const std::string& state, const std::string& source, int64_t at);

 private:
  friend class WatcherTest;

  explicit Watcher(Options o);

  // The pane table's own steps and its order of events, each with mu_
  // held: the visible panes as clients see them, a pane's change offered to
  // the subscribers (its view, its removal, the sessions).
  std::vector<Pane> visiblePanes(int64_t now);
  void publish(paneState& ps);
  Pane view(const paneState& ps, int64_t now) const;
  bool visible(const paneState& ps) const;
  void offer(const std::string& name, Json data);
  // The listed panes with just what the session roll-up reads.
  std::vector<Pane> rollup() const;
  // A snapshot's hook parts and clock, read before the mutex is taken.
  Snapshot snapshotStart();
  std::chrono::system_clock::time_point now() const;


  Options opts_;
  mutable std::mutex mu_;
  std::map<std::string, paneState> panes_;
  int64_t seq_ = 0;
  std::set<std::shared_ptr<EventQueue>> subs_;
  bool pollNow_ = false;
  std::condition_variable_any pollCv_;
  int64_t lastTick_ = 0;
  struct TurnSide;  // the pane table as the turns see it
  std::unique_ptr<TurnSide> turnSide_;
  std::unique_ptr<Turns> turns_;
  struct PromptSide;  // the pane table as the prompts see it
  std::unique_ptr<PromptSide> promptSide_;
  std::unique_ptr<Prompts> prompts_;
  struct GateSide;  // the pane table as the gates see it
  std::unique_ptr<GateSide> gateSide_;
  std::unique_ptr<GateTable> gates_;
  std::unique_ptr<WatchAPI> api_;
  std::unique_ptr<SubagentModel> subagents_;
  struct ScreenSide;  // the pane table as the screens see it
  std::unique_ptr<ScreenSide> screenSide_;
  std::unique_ptr<Screens> screens_;
  struct DiscoverySide;  // the pane table as discovery sees it
  std::unique_ptr<DiscoverySide> discoverySide_;
  std::unique_ptr<Discovery> discovery_;
  struct HookSide;  // the pane table as the hook intake sees it
  std::unique_ptr<HookSide> hookSide_;
  std::unique_ptr<HookIntake> hooks_;
  std::unique_ptr<ControlClients> control_;
  std::unique_ptr<Scheduler> sched_;

  TeamModel teams_;
  ClaudeSessions claude_{[this](const std::string& tty) { return opts_.Procs(tty); }};
  Transcripts transcripts_;
  BackgroundNames bgNames_;
  std::unique_ptr<SavedPanes> saved_;

};

// Copies the options, fills the defaults; nothing runs until the loop starts.
std::shared_ptr<Watcher> New(Options o);

}  // namespace kelm::watch

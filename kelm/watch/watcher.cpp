#include "kelm/watch/watcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/cmdicon/cmdicon.hpp"

namespace kelm::watch {

const std::string& StreamEvent::encoded() const {
  std::call_once(once_, [this] { encoded_ = Data.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); });
  return encoded_;
}

bool EventQueue::offer(const EventPtr& e) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  if (send_) {
    if (!send_(*e)) {
      closed_ = true;
      send_ = nullptr;
      cv_.notify_all();
      return false;
    }
    return true;
  }
  if (q_.size() >= kQueueLimit) {
    // Fallen behind: let go of it rather than wait for it.
    closed_ = true;
    q_.clear();
    cv_.notify_all();
    return false;
  }
  q_.push_back(e);
  cv_.notify_all();
  return true;
}

EventPtr EventQueue::next(std::stop_token stop) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, stop, [&] { return closed_ || !q_.empty(); });
  if (q_.empty()) return nullptr;
  auto e = std::move(q_.front());
  q_.pop_front();
  return e;
}

EventPtr EventQueue::try_next() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return nullptr;
  auto e = std::move(q_.front());
  q_.pop_front();
  return e;
}

void EventQueue::attach(Send send) {
  std::lock_guard lk(mu_);
  while (!closed_ && !q_.empty()) {
    auto e = std::move(q_.front());
    q_.pop_front();
    if (!send(*e)) closed_ = true;
  }
  q_.clear();
  if (!closed_) send_ = std::move(send);
  cv_.notify_all();
}

void EventQueue::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  send_ = nullptr;
  q_.clear();
  cv_.notify_all();
}

bool EventQueue::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

int stateRank(std::string_view s) {
  if (s == "waiting") return 6;
  if (s == "error") return 5;
  if (s == "working") return 4;
  if (s == "done") return 3;
  if (s == "idle") return 2;
  if (s == "unknown") return 1;
  return 0;
}

void sortPanes(std::vector<Pane>& panes) {
  auto less = [](const Pane& a, const Pane& b) {
    if (a.session != b.session) return a.session < b.session;
    if (a.window != b.window) return a.window < b.window;
    return a.pane < b.pane;
  };
  for (std::size_t i = 1; i < panes.size(); ++i)
    for (std::size_t j = i; j > 0 && less(panes[j], panes[j - 1]); --j) std::swap(panes[j], panes[j - 1]);
}

std::vector<SessionSummary> Summarize(const std::vector<Pane>& panes) {
  static const std::string kWaiting = "waiting";
  std::map<std::string, SessionSummary> by;
  for (const auto& p : panes) {
    auto [it, made] = by.try_emplace(p.session);
    auto& s = it->second;
    if (made) s.name = p.session;
    // A pane at an open question or permission waits for the person, as
    // its graph node says, though its screen or its report still say working.
    const std::string& state = p.prompt ? kWaiting : p.state;
    if (state == "working") {
      ++s.working;
      if (p.phase == "subagents") ++s.delegated;
    } else if (state == "waiting") {
      ++s.waiting;
    } else if (state == "done") {
      ++s.done;
    } else if (state == "error") {
      ++s.error;
    } else if (state == "idle") {
      ++s.idle;
    }
    if (p.team && p.team->ended) ++s.teamEnded;
    s.subagents.running += p.subagents.running;
    s.subagents.done += p.subagents.done;
    int pr = stateRank(state), sr = stateRank(s.state);
    if (pr > sr) {
      s.state = state;
      s.since = p.since;
    } else if (pr == sr) {
      s.since = std::max(s.since, p.since);
    }
  }
  std::vector<SessionSummary> out;
  for (auto& [_, s] : by) {
    s.phase = (s.state == "working" && s.working > 0 && s.working == s.delegated) ? "subagents" : "main";
    out.push_back(std::move(s));
  }
  return out;
}

std::string newID() { return random_hex(12); }

bool sameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ea, eb;
  auto ra = std::filesystem::canonical(a, ea);
  auto rb = std::filesystem::canonical(b, eb);
  return !ea && !eb && ra == rb;
}

struct Watcher::TurnSide final : TurnPanes {
  Watcher& w;
  explicit TurnSide(Watcher& watcher) : w(watcher) {}
  paneState* find(const std::string& pane) override {
    auto it = w.panes_.find(pane);
    return it == w.panes_.end() ? nullptr : &it->second;
  }
  bool setState(paneState& ps, const std::string& state, const std::string& source, int64_t at) override {
    return w.setState(ps, state, source, at);
  }
  void endPrompt(paneState& ps, const std::string& reason) override { w.prompts_->end(ps, reason); }
  Pane view(const paneState& ps) override { return w.view(ps, w.ms()); }
  void publish(paneState& ps) override { w.publish(ps); }
  std::optional<bool> screenBusy(const std::string& pane, const std::string& title, const std::string& agent) override {
    return w.screens_->busy(pane, title, agent);
  }
  int64_t ms() const override { return w.ms(); }
};

struct Watcher::PromptSide final : PromptPanes {
  Watcher& w;
  explicit PromptSide(Watcher& watcher) : w(watcher) {}
  paneState* find(const std::string& pane) override {
    auto it = w.panes_.find(pane);
    return it == w.panes_.end() ? nullptr : &it->second;
  }
  bool setState(paneState& ps, const std::string& state, const std::string& source, int64_t at) override {
    return w.setState(ps, state, source, at);
  }
  Pane view(const paneState& ps, int64_t now) override { return w.view(ps, now); }
  void publish(paneState& ps) override { w.publish(ps); }
  std::optional<std::string> capture(const std::string& pane) override { return w.screens_->capture(pane); }
  void captureSoon(const std::string& pane) override {
    std::thread([self = w.weak_from_this(), pane] {
      if (auto watcher = self.lock()) watcher->screens_->captureNow(pane);
    }).detach();
  }
  int64_t ms() const override { return w.ms(); }
};

struct Watcher::ScreenSide final : ScreenPanes {
  Watcher& w;
  explicit ScreenSide(Watcher& watcher) : w(watcher) {}
  paneState* find(const std::string& pane) override {
    auto it = w.panes_.find(pane);
    return it == w.panes_.end() ? nullptr : &it->second;
  }
  bool setState(paneState& ps, const std::string& state, const std::string& source, int64_t at) override {
    return w.setState(ps, state, source, at);
  }
  void publish(paneState& ps) override { w.publish(ps); }
  void unknown(const std::string&) override {
    w.pollNow_ = true;
    w.pollCv_.notify_all();
  }
  int64_t ms() const override { return w.ms(); }
};

struct Watcher::DiscoverySide final : DiscoveryPanes {
  Watcher& w;
  explicit DiscoverySide(Watcher& watcher) : w(watcher) {}
  std::map<std::string, paneState>& table() override { return w.panes_; }
  Pane view(const paneState& ps, int64_t now) override { return w.view(ps, now); }
  void publish(paneState& ps) override { w.publish(ps); }
  bool setState(paneState& ps, const std::string& state, const std::string& source, int64_t at) override {
    return w.setState(ps, state, source, at);
  }
  std::vector<std::string> claudeDirs() override { return w.hooks_->claudeDirs(); }
  int64_t ms() const override { return w.ms(); }
};

struct Watcher::HookSide final : HookPanes {
  Watcher& w;
  explicit HookSide(Watcher& watcher) : w(watcher) {}
  std::map<std::string, paneState>& table() override { return w.panes_; }
  bool setState(paneState& ps, const std::string& state, const std::string& source, int64_t at) override {
    return w.setState(ps, state, source, at);
  }
  void publish(paneState& ps) override { w.publish(ps); }
  void listSoon() override {
    w.pollNow_ = true;
    w.pollCv_.notify_all();
  }
  std::string backgroundPane(const std::string& sessionID, const std::string& configDir) override {
    return w.bgPane(sessionID, configDir);
  }
  int64_t ms() const override { return w.ms(); }
};

std::optional<std::vector<std::string>> Watcher::poll(const Ctx& ctx) { return discovery_->poll(ctx); }

void Watcher::Hook(const std::string& kind, const std::string& pane, const std::string& socket,
                   const std::string& event, int64_t at, const Json& data, bool replay, bool background) {
  hooks_->take(Event{kind, pane, socket, event, at, data, replay, background});
}

Result<Json> Watcher::Answer(const std::string& id, std::optional<int> option, std::optional<std::string> text) {
  return prompts_->answer(id, option, std::move(text));
}
int Watcher::ReplaySpool() { return hooks_->replaySpool(); }

int Watcher::TakeDropped() { return hooks_->takeDropped(); }

Result<Json> Watcher::AnswerSteps(const std::string& id, const std::vector<AskAnswer>& answers) {
  return prompts_->answerSteps(id, answers);
}

struct Watcher::GateSide final : GatePanes {
  Watcher& w;
  explicit GateSide(Watcher& watcher) : w(watcher) {}
  paneState* find(const std::string& pane) override {
    auto it = w.panes_.find(pane);
    return it == w.panes_.end() ? nullptr : &it->second;
  }
  void cleared(paneState& ps, const std::string& id, const std::string& reason) override {
    if (w.opts_.sink) w.opts_.sink->PromptCleared(w.view(ps, w.ms()), id, reason);
  }
  void opened(paneState& ps) override {
    if (!w.opts_.sink) return;
    Pane v = w.view(ps, w.ms());
    if (v.prompt) w.opts_.sink->PromptOpened(v, *v.prompt);
  }
  void publish(paneState& ps) override { w.publish(ps); }
  int64_t ms() const override { return w.ms(); }
};

Result<GateRef> Watcher::OpenGate(const std::string& pane, const std::string& title, const std::string& question,
                                  bool allowText, const std::optional<std::vector<std::string>>& options) {
  return gates_->open(pane, title, question, allowText, options);
}
Result<Json> Watcher::AnswerGate(const std::string& id, std::optional<int> choice,
                                         std::optional<std::string> text) {
  return gates_->answer(id, choice, std::move(text));
}
Result<Json> Watcher::CancelGate(const std::string& id) { return gates_->cancel(id); }
std::vector<GateRef> Watcher::Gates(const std::string& pane) { return gates_->list(pane); }
bool Watcher::isGate(const std::string& id) { return gates_->has(id); }
void Watcher::TellGatesWith(std::function<std::string(const Json& gate)> tell) { gates_->tellWith(std::move(tell)); }
void Watcher::RecordGates() { (void)gates_->record(); }

std::shared_ptr<Watcher> New(Options o) { return std::shared_ptr<Watcher>(new Watcher(std::move(o))); }

Watcher::Watcher(Options o) : opts_(std::move(o)) {
  if (!opts_.tmux) opts_.tmux = std::make_shared<NoTmux>();
  if (!opts_.Hooks) opts_.Hooks = [] { return std::map<std::string, bool>{}; };
  if (!opts_.clock) opts_.clock = realClock();
  if (!opts_.Now) opts_.Now = [c = opts_.clock] { return c->now(); };
  if (opts_.ClaudeDir.empty()) {
    const char* c = std::getenv("CLAUDE_CONFIG_DIR");
    const char* h = std::getenv("HOME");
    opts_.ClaudeDir = (c && *c) ? c : std::string(h && *h ? h : ".") + "/.claude";
  }
  if (!opts_.Args) opts_.Args = [](const std::string& tty) { return cmdicon::ForegroundArgs(tty); };
  if (!opts_.Logf) opts_.Logf = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  if (!opts_.Procs) opts_.Procs = foregroundProcs;
  if (!opts_.ProcStart) opts_.ProcStart = foregroundStart;
  saved_ = std::make_unique<SavedPanes>(mu_, panes_, opts_.timings,
                                        SavedPanes::Wiring{opts_.StatePath, opts_.Socket, opts_.clock,
                                                           [this] { return ms(); }});
  saved_->load();
  sched_ = std::make_unique<Scheduler>(opts_.clock);
  promptSide_ = std::make_unique<PromptSide>(*this);
  prompts_ = std::make_unique<Prompts>(mu_, *promptSide_, opts_.tmux, opts_.clock, opts_.sink);
  turnSide_ = std::make_unique<TurnSide>(*this);
  turns_ = std::make_unique<Turns>(mu_, *turnSide_, *sched_, opts_.timings, opts_.sink);
  subagents_ = std::make_unique<SubagentModel>(opts_.timings, *turns_);
  screenSide_ = std::make_unique<ScreenSide>(*this);
  screens_ = std::make_unique<Screens>(mu_, *screenSide_, *sched_, opts_.timings, *prompts_, *turns_, opts_.tmux);
  gateSide_ = std::make_unique<GateSide>(*this);
  gates_ = std::make_unique<GateTable>(
      mu_, *gateSide_, GateTable::Wiring{opts_.GateFile, opts_.GateAnswered, opts_.GateSettled, opts_.Logf});
  gates_->load();
  discoverySide_ = std::make_unique<DiscoverySide>(*this);
  discovery_ = std::make_unique<Discovery>(
      mu_, *discoverySide_,
      Discovery::Parts{*prompts_, *subagents_, *gates_, *saved_, teams_, *sched_, *screens_}, opts_.timings,
      Discovery::Wiring{opts_.tmux, opts_.Panes, opts_.Psmux, opts_.Args, opts_.ProcStart, opts_.Retired});
  hookSide_ = std::make_unique<HookSide>(*this);
  hooks_ = std::make_unique<HookIntake>(
      mu_, *hookSide_,
      HookIntake::Parts{*turns_, *prompts_, *subagents_, *screens_, *sched_, *saved_, transcripts_, *discovery_},
      opts_.timings,
      HookIntake::Wiring{opts_.Socket, opts_.Psmux, opts_.ClaudeDir, opts_.SpoolDir, opts_.DroppedFile, opts_.Now,
                         opts_.Logf});
  api_ = std::make_unique<WatchAPI>(*this);
}

Watcher::~Watcher() {
  // Timers reach into the pane table: stop them first. A timer still running
  // may set another, so the scheduler stays in place until they are done.
  sched_->stop();
  sched_.reset();
  std::lock_guard lk(mu_);
  for (auto& q : subs_) q->close();
}

void Watcher::Flush() { saved_->flush(true); }

std::chrono::system_clock::time_point Watcher::now() const { return opts_.Now(); }
int64_t Watcher::ms() const { return unix_millis(now()); }

std::size_t Watcher::subscriberCount() const {
  std::lock_guard lk(mu_);
  return subs_.size();
}

bool Watcher::visible(const paneState& ps) const {
  if (!ps.pub.agent.empty() || ps.notified || ps.reported) return true;
  return prompts_->open(ps) != nullptr;
}

Pane Watcher::view(const paneState& ps, int64_t now) const {
  Pane v = ps.pub;
  if (ps.turn.start != 0 && (v.state == "working" || v.state == "waiting"))
    v.turn = Turn{ps.turn.start, now - ps.turn.start};
  if (const Prompt* p = prompts_->open(ps)) {
    v.prompt = *p;
  } else if (ps.gate && ps.gate->status == "open") {
    Prompt p;
    p.id = ps.gate->id;
    p.kind = "question";
    p.title = ps.gate->title;
    p.question = ps.gate->question;
    p.allowText = ps.gate->allowText;
    p.createdAt = ps.gate->createdAt;
    p.agent = v.agent;
    p.tool = "kelm gate";
    for (const auto& o : ps.gate->options) p.options.push_back(Option{o, "", {}, false});
    v.prompt = std::move(p);
    v.state = "waiting";
  }
  v.reported = ps.reported;
  if (!ps.reported) v.report.reset();
  v.subagents.items = subItemsView(ps);
  v.icon = cmdicon::Resolve(v.agent, v.command).icon;
  v.phase = (ps.turn.delegated && v.state == "working") ? "subagents" : "main";
  return v;
}

std::vector<Pane> Watcher::visiblePanes(int64_t now) {
  std::vector<Pane> out;
  for (const auto& [_, ps] : panes_)
    if (visible(ps)) out.push_back(view(ps, now));
  sortPanes(out);
  return out;
}

std::vector<Pane> Watcher::rollup() const {
  // Only what a summary reads: a publish must stay cheap with many panes.
  std::vector<Pane> out;
  for (const auto& [_, ps] : panes_) {
    if (!visible(ps)) continue;
    Pane v;
    v.session = ps.pub.session;
    // An open prompt of the screen or a gate waits, as the full listing
    // reads it (`view`).
    bool asking = prompts_->open(ps) != nullptr || (ps.gate && ps.gate->status == "open");
    v.state = asking ? "waiting" : ps.pub.state;
    v.phase = (ps.turn.delegated && v.state == "working") ? "subagents" : "main";
    v.since = ps.pub.since;
    v.team = ps.pub.team;
    v.subagents.running = ps.pub.subagents.running;
    v.subagents.done = ps.pub.subagents.done;
    out.push_back(std::move(v));
  }
  return out;
}

void Watcher::offer(const std::string& name, Json data) {
  auto e = std::make_shared<StreamEvent>();
  e->Name = name;
  e->Seq = ++seq_;
  e->Data = std::move(data);
  EventPtr ev = e;
  for (auto it = subs_.begin(); it != subs_.end();) {
    if (!(*it)->offer(ev))
      it = subs_.erase(it);
    else
      ++it;
  }
}

void Watcher::publish(paneState& ps) {
  int64_t t = ms();
  bool shown = visible(ps);
  std::optional<Pane> v;
  if (shown || opts_.sink) v = view(ps, t);
  if (shown)
    offer("pane", Json(*v));
  else if (ps.listed)
    offer("pane-removed", Json{{"id", ps.pub.id}, {"session", ps.pub.session}});
  ps.listed = shown;
  saved_->changed();
  auto sums = Summarize(rollup());
  offer("sessions", sessionsJSON(sums));
  if (opts_.sink) opts_.sink->StateChanged(sums, *v);
}

bool Watcher::setState(paneState& ps, const std::string& state, const std::string& source, int64_t at) {
  if (ps.reported && source != "report") return false;
  if (ps.pub.state == state) {
    ps.pub.source = source;
    return false;
  }
  ps.pub.state = state;
  ps.pub.since = at;
  ps.pub.source = source;
  return true;
}

Snapshot Watcher::snapshotStart() {
  Snapshot s;
  for (auto& [k, v] : opts_.Hooks()) s.hooks[k] = v;
  if (opts_.HookStates) {
    Json hs = Json::object();
    for (auto& [k, v] : opts_.HookStates()) hs[k] = v;
    s.hookState = std::move(hs);
  }
  if (opts_.HookSets) s.hookSets = opts_.HookSets();
  s.at = ms();
  return s;
}

Snapshot Watcher::snapshot() {
  Snapshot s = snapshotStart();
  std::lock_guard lk(mu_);
  s.panes = visiblePanes(s.at);
  s.sessions = Summarize(s.panes);
  s.seq = seq_;
  return s;
}

Watcher::Subscription Watcher::Subscribe() {
  Subscription sub;
  Snapshot s = snapshotStart();
  auto q = std::make_shared<EventQueue>();
  {
    std::lock_guard lk(mu_);
    s.panes = visiblePanes(s.at);
    s.sessions = Summarize(s.panes);
    s.seq = seq_;
    subs_.insert(q);
  }
  sub.snapshot = std::move(s);
  sub.queue = q;
  std::weak_ptr<Watcher> self = weak_from_this();
  sub.cancel = [self, q] {
    if (auto w = self.lock()) {
      std::lock_guard lk(w->mu_);
      if (w->subs_.erase(q)) q->close();
    } else {
      q->close();
    }
  };
  return sub;
}

std::vector<Pane> Watcher::Panes() {
  int64_t t = ms();
  std::lock_guard lk(mu_);
  return visiblePanes(t);
}

std::map<std::string, SessionSummary> Watcher::Sessions() {
  int64_t t = ms();
  std::vector<SessionSummary> sums;
  {
    std::lock_guard lk(mu_);
    sums = Summarize(visiblePanes(t));
  }
  std::map<std::string, SessionSummary> out;
  for (auto& s : sums) out.emplace(s.name, std::move(s));
  return out;
}

std::map<std::string, std::string> Watcher::PaneAgents() {
  std::lock_guard lk(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [id, ps] : panes_)
    if (!ps.pub.agent.empty()) out[id] = ps.pub.agent;
  return out;
}

std::pair<std::string, int64_t> Watcher::PaneState(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = panes_.find(id);
  if (it == panes_.end() || it->second.pub.agent.empty()) return {"", 0};
  return {it->second.pub.state, it->second.pub.since};
}

std::string Watcher::PaneSource(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = panes_.find(id);
  if (it == panes_.end() || it->second.pub.agent.empty()) return "";
  return it->second.pub.source;
}

std::map<std::string, mux::AgentState> Watcher::PaneStates() {
  std::lock_guard lk(mu_);
  std::map<std::string, mux::AgentState> out;
  for (const auto& [id, ps] : panes_)
    if (!ps.pub.agent.empty()) out[id] = mux::AgentState{ps.pub.agent, ps.pub.state};
  return out;
}

std::map<std::string, AgentResume> Watcher::PaneResume() {
  std::lock_guard lk(mu_);
  std::map<std::string, AgentResume> out;
  for (const auto& [id, ps] : panes_)
    if (!ps.pub.agent.empty() && ps.pub.agent != "other") out[id] = AgentResume{ps.pub.agent, ps.resumeID};
  return out;
}

void Watcher::askPoll() {
  std::lock_guard lk(mu_);
  pollNow_ = true;
  pollCv_.notify_all();
}

void Watcher::tick() {
  std::lock_guard lk(mu_);
  int64_t t = ms();
  if (lastTick_ != 0 && t - lastTick_ > opts_.timings.pauseGap.count()) {
    // The machine slept: the pause does not count against the subagents.
    int64_t gap = t - lastTick_;
    for (auto& [_, ps] : panes_)
      for (auto& [__, r] : ps.subs.running) r.seen += gap;
  }
  lastTick_ = t;
  for (auto& [_, ps] : panes_)
    if (subagents_->age(ps, t)) publish(ps);
  for (auto& [_, ps] : panes_) screens_->tick(ps, t);
  screens_->forget(t);
}

void Watcher::Run(std::stop_token stop, const std::string& tmuxBin, std::vector<std::string> prefix) {
  bool enabled = !tmuxBin.empty() && !opts_.Psmux;
  std::vector<std::string> cmd{tmuxBin};
  cmd.insert(cmd.end(), prefix.begin(), prefix.end());
  // The spool is replayed once shortly after the start (the panes are known
  // by then) and again with every count of the drop log, so an event spooled
  // while this agent answered too slowly is not left for the next start.
  auto& clock = *opts_.clock;
  auto spoolAt = clock.steady() + opts_.timings.spoolDelay;
  bool replayed = false;
  std::optional<std::chrono::system_clock::time_point> droppedAt;
  // The save task ends with the loop, saving once more as it goes.
  std::stop_source saveStop;
  std::stop_callback relay(stop, [&saveStop] { saveStop.request_stop(); });
  std::thread saver([this, t = saveStop.get_token()] { saved_->loop(t); });
  // A client holds the engine while it runs.
  if (!control_)
    control_ = std::make_unique<ControlClients>(
        opts_.timings.controlRetry, [self = weak_from_this()]() -> ControlClients::Line {
          auto w = self.lock();
          if (!w) return {};
          return [w](std::string_view line) { w->controlLine(line); };
        });
  while (!stop.stop_requested()) {
    auto follow = poll(Ctx(stop));
    if (enabled && follow) control_->follow(*follow, stop, cmd);
    tick();
    auto wall = clock.now();
    bool countDropped = !droppedAt || wall < *droppedAt || wall - *droppedAt >= opts_.timings.droppedEvery;
    if (countDropped) {
      droppedAt = wall;
      TakeDropped();
    }
    if (!replayed && clock.steady() >= spoolAt) {
      replayed = true;
      ReplaySpool();
    } else if (replayed && countDropped) {
      ReplaySpool();
    }
    std::unique_lock lk(mu_);
    bool asked = clock.waitFor(pollCv_, lk, stop, opts_.timings.round, [&] { return pollNow_; });
    if (stop.stop_requested()) break;
    if (asked) {
      // A burst of requests makes one round.
      clock.waitFor(pollCv_, lk, stop, std::chrono::milliseconds(100), [] { return false; });
      pollNow_ = false;
    }
  }
  saveStop.request_stop();
  saver.join();
  control_->stop();
}

}  // namespace kelm::watch

/*
 * Keeps the account service informed of this machine's sessions. After Found supplies an address,
 * a loop thread sends a heartbeat on a timer, sooner when poked; lost reports a broken tunnel and
 * leaveAs says goodbye, both through helper threads with a time limit. beatMu_ lets one of these
 * exchanges run at a time and guards synced_, online_ and left_, while smaller locks cover the
 * address, the wake flags and the identity. State is changed first and the running beat cancelled
 * second, which the checks in beat rely on. Telemetry settings come from the environment.
 */
#include "kelm/heartbeat/heartbeat.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "kelm/account/account.hpp"
#include "kelm/base/format.hpp"

namespace kelm::heartbeat {
namespace {

using namespace std::chrono_literals;

// A release build names the telemetry collector and its key; this one names none.
constexpr std::string_view kTelemetryKey = KELM_TELEMETRY_KEY;
constexpr std::string_view kTelemetryURL = KELM_TELEMETRY_URL;

std::string cut(const std::string& s, std::size_t n) { return s.size() > n ? s.substr(0, n) : s; }

}  // namespace

std::vector<account::SubagentType> subagentTypes(const std::vector<Subagent>& subagents) {
  std::map<std::string, account::SubagentType> by;
  for (const auto& s : subagents) {
    // Names are cut before grouping, so types that differ only past the limit share one row.
    std::string type = cut(s.type, kNameChars);
    auto& t = by[type];
    t.type = type;
    if (s.state == "done") ++t.done;
    else if (s.state == "lost") ++t.lost;
    else if (s.state == "running") {
      ++t.running;
      if (s.started && (!t.since || s.started < t.since)) t.since = s.started;
    }
  }
  std::vector<account::SubagentType> out;
  for (auto& [k, v] : by) out.push_back(v);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    // The list is cut from the end, so running types go first: one with a single running agent
    // outranks one with nine done.
    if ((a.running > 0) != (b.running > 0)) return a.running > 0;
    int64_t ta = a.running + a.done + a.lost, tb = b.running + b.done + b.lost;
    if (ta != tb) return ta > tb;
    return a.type < b.type;
  });
  if (out.size() > kSubagentTypes) out.resize(kSubagentTypes);
  return out;
}

std::vector<account::WindowAgent> windowAgents(std::vector<PaneRecord> panes) {
  std::stable_sort(panes.begin(), panes.end(), [](const auto& a, const auto& b) { return a.pane < b.pane; });
  if (panes.size() > kAgentsPerWindow) panes.resize(kAgentsPerWindow);
  std::vector<account::WindowAgent> out;
  for (const auto& p : panes) {
    account::WindowAgent a;
    a.id = p.id;
    a.pane = p.pane;
    a.agent = p.agent;
    a.state = p.state;
    a.since = p.since;
    if (p.phase == "subagents") a.phase = p.phase;
    if (p.running + p.done + p.lost > 0 || !p.subagents.empty()) {
      account::SubagentTally t;
      t.running = p.running;
      t.done = p.done;
      t.lost = p.lost;
      t.types = subagentTypes(p.subagents);
      a.subagents = std::move(t);
    }
    a.team = p.team;
    out.push_back(std::move(a));
  }
  return out;
}

void windowLists(std::vector<account::Session>& sessions,
                 const std::map<std::string, std::vector<mux::WindowInfo>>& windows,
                 const std::vector<PaneRecord>& panes) {
  bool any = false;
  for (const auto& [k, v] : windows) any = any || !v.empty();
  if (!any) return;
  std::map<std::string, std::map<int64_t, std::vector<PaneRecord>>> grouped;
  for (const auto& p : panes) grouped[p.session][p.window].push_back(p);
  std::size_t budget = kWindowsPerBeat;
  for (auto& s : sessions) {
    auto it = windows.find(s.name);
    if (it == windows.end() || it->second.empty() || budget == 0) continue;
    // The budget is shared in list order. If 3 windows remain and a session has 5, at most 3 go
    // out, and once the budget is used up later sessions get none.
    std::size_t n = std::min({it->second.size(), kWindowsPerSession, budget});
    budget -= n;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& w = it->second[i];
      account::Window out;
      out.index = w.Index;
      out.name = cut(w.Name, kNameChars);
      out.active = w.Active;
      out.icon = w.Icon;
      out.command = w.Command;
      if (auto g = grouped.find(s.name); g != grouped.end())
        if (auto wp = g->second.find(w.Index); wp != g->second.end()) out.agents = windowAgents(wp->second);
      s.windowList.push_back(std::move(out));
    }
  }
  Json all = Json::array();
  for (const auto& s : sessions) all.push_back(account::to_json(s));
  // The limit applies to the serialised size of all sessions together. Past it, every window list
  // is dropped, while the sessions themselves stay.
  if (all.dump().size() > kSessionsBytes)
    for (auto& s : sessions) s.windowList.clear();
}

// within calls shared_from_this, which works only on an object owned by a shared_ptr.
std::shared_ptr<Syncer> Syncer::New(Sources s) { return std::shared_ptr<Syncer>(new Syncer(std::move(s))); }

Syncer::Syncer(Sources s) : src_(std::move(s)) {}

Syncer::~Syncer() {
  if (loop_.joinable()) {
    loop_.request_stop();
    wake_.notify_all();
    // Without this, join could wait until the running heartbeat reaches its own deadline.
    cancelBeat();
    loop_.join();
  }
}

void Syncer::Start() {
  loop_ = std::jthread([this](std::stop_token st) { run(st); });
}

void Syncer::log(const std::string& line) {
  if (src_.logf) {
    src_.logf(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void Syncer::Found(const std::string& url) {
  {
    // The address is stored before the loop is woken, so the loop finds it. The new generation
    // tells a lost still waiting that its news is outdated.
    std::lock_guard lk(addrMu_);
    url_ = url;
    last_ = url;
    offline_ = false;
    ++gen_;
  }
  std::lock_guard lk(wakeMu_);
  urls_ = true;
  wake_.notify_all();
}

void Syncer::Poke() {
  std::lock_guard lk(wakeMu_);
  poke_ = true;
  wake_.notify_all();
}

void Syncer::Resumed(int64_t fromMs, int64_t toMs) {
  {
    std::lock_guard lk(sleepMu_);
    resumed_ = account::Resumed{fromMs, toMs};
  }
  Poke();
}

std::string Syncer::current() {
  std::lock_guard lk(addrMu_);
  return url_;
}

account::Report Syncer::Identity() {
  account::Report r;
  std::string by;
  {
    std::lock_guard lk(idMu_);
    r = announced_;
    by = announcedBy_;
  }
  if (r.Name.empty()) r.Name = account::MachineName();
  auto a = account::Read();
  // The slug belongs to the account it was announced under. After signing out or switching
  // accounts it is withheld.
  if (!a || a->subject.empty() || a->subject != by) r.Slug.clear();
  return r;
}

void Syncer::run(std::stop_token st) {
  {
    std::unique_lock lk(wakeMu_);
    for (;;) {
      if (st.stop_requested()) return;
      if (urls_) {
        urls_ = false;
        // current takes addrMu_ while wakeMu_ is held. Found releases addrMu_ before taking
        // wakeMu_, so the two cannot deadlock.
        if (!current().empty()) break;
      }
      wake_.wait(lk, st, [&] { return urls_; });
    }
  }
  auto next = std::chrono::steady_clock::now() + every;
  for (;;) {
    if (st.stop_requested()) return;
    std::string url;
    bool down = false;
    {
      // While the tunnel is down the last address is used instead, flagged as down. With neither,
      // this round sends nothing.
      std::lock_guard lk(addrMu_);
      if (!url_.empty()) url = url_;
      else if (offline_ && !last_.empty()) url = last_, down = true;
    }
    if (!url.empty()) beat(url, down);
    std::unique_lock lk(wakeMu_);
    bool woke = wake_.wait_until(lk, st, next, [&] { return poke_ || urls_; });
    if (st.stop_requested()) return;
    if (!woke) {
      next += every;
      // After a beat longer than the interval, counting starts again from now instead of firing
      // the missed ones in a row.
      if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + every;
      continue;
    }
    if (urls_) {
      urls_ = false;
      continue;
    }
    poke_ = false;
    // Pokes in quick succession cost one heartbeat, settle after the first.
    lk.unlock();
    // Sleeps without the lock, so Found and Poke can still set their flags. poke_ is then cleared
    // again, because the coming beat covers those pokes; urls_ is not.
    std::this_thread::sleep_for(settle);
    lk.lock();
    poke_ = false;
  }
}

bool Syncer::stale(const std::string& url, bool down) {
  std::lock_guard lk(addrMu_);
  // A down report holds only while the tunnel is still down at the same address; a normal one is
  // stale as soon as the tunnel drops or moves.
  if (down) return !(offline_ && last_ == url);
  if (offline_) return true;
  return !url_.empty() && url_ != url;
}

std::vector<account::Session> Syncer::sessions(const mux::Ctx& ctx) {
  std::vector<account::Session> out;
  std::map<std::string, Json> rollups;
  if (src_.agents) rollups = src_.agents();
  std::vector<mux::SessionInfo> list;
  if (src_.list) list = src_.list(ctx);
  if (src_.paneAgents) mux::AgentSessionIcons(list, src_.paneAgents);
  std::vector<std::string> names;
  for (const auto& s : list) {
    if (!mux::ValidName(s.Name)) continue;
    account::Session a;
    a.name = s.Name;
    a.windows = s.Windows;
    a.attached = s.Attached;
    a.icon = s.Icon;
    a.command = s.Command;
    if (auto it = rollups.find(s.Name); it != rollups.end()) {
      Json r = it->second;
      if (r.is_object()) r.erase("name");
      a.agents = std::move(r);
    }
    names.push_back(s.Name);
    out.push_back(std::move(a));
  }
  if (src_.windows) {
    std::vector<PaneRecord> panes;
    if (src_.panes) panes = src_.panes();
    auto windows = src_.windows(ctx, names);
    if (src_.paneAgents)
      for (auto& [name, ws] : windows) mux::AgentIcons(ws, src_.paneAgents);
    windowLists(out, windows, panes);
  }
  return out;
}

void Syncer::beat(const std::string& url, bool down) {
  std::unique_lock beatLk(beatMu_);
  std::stop_source source;
  {
    std::lock_guard lk(cancelMu_);
    cancel_ = source;
  }
  // Runs on every return. Declared after beatLk, it is destroyed first, so it cannot clear the
  // stop source of the next beat.
  struct Clear {
    Syncer* s;
    ~Clear() {
      std::lock_guard lk(s->cancelMu_);
      s->cancel_.reset();
    }
  } clear{this};
  mux::Ctx ctx(std::chrono::steady_clock::now() + 10s, source.get_token());
  auto signedIn = account::Read();
  // Checked after cancel_ is set. A stop or loss that came too early to cancel this beat has
  // already changed the state seen here; a later one finds cancel_.
  if (stopped_ || stale(url, down) || !signedIn) return;

  auto list = sessions(ctx);
  account::HeartbeatInfo info;
  info.Tunnel = down ? "down" : "ok";
  info.Kelm = src_.version;
  if (src_.mux) info.Mux = src_.mux();
  info.MuxName = src_.muxName;
  std::call_once(versionOnce_, [&] {
    if (src_.muxVersion) muxVersion_ = src_.muxVersion();
  });
  info.MuxVersion = muxVersion_;
  {
    std::lock_guard lk(sleepMu_);
    info.Resumed = resumed_;
  }
  if (src_.metrics) info.Metrics = src_.metrics();
  if (src_.usage) info.Usage = src_.usage();
  std::optional<Json> health;
  if (src_.health) health = src_.health();

  auto res = account::Heartbeat(ctx, url, list, health, info);
  if (!res && res.error().is(account::ErrRevoked())) {
    // No further heartbeat is sent once access is revoked, and exchange lets the callback run
    // once.
    stopped_ = true;
    if (!revokedOnce_.exchange(true) && src_.onRevoked) src_.onRevoked();
    return;
  }
  if (res) {
    std::lock_guard lk(sleepMu_);
    // A newer resume may have arrived during the request; it differs from the one sent and is kept
    // for the next beat.
    if (resumed_ && info.Resumed && *resumed_ == *info.Resumed) resumed_.reset();
  }
  if (res && !res->slug.empty()) {
    auto again = account::Read();
    // The request takes time in which the account may change, so the slug is kept only if the same
    // subject is still signed in.
    if (again && !again->subject.empty() && again->subject == signedIn->subject) {
      std::lock_guard lk(idMu_);
      announced_ = account::Report{res->name, res->slug};
      announcedBy_ = again->subject;
    }
  }
  // leaveAs may be waiting for beatMu_. Setting synced_ even after a failed or cancelled request
  // lets it say goodbye, since the service may have received the beat.
  if (stopped_) {
    synced_ = true;
    return;
  }
  if (stale(url, down)) {
    synced_ = true;
    // Lets a lost that waits behind this beat send its down report.
    online_ = true;
    return;
  }
  if (res) {
    if (state_ != "ok") log(fmt::format("  sessions listed at {} as {}", account::ControlBase(), res->name));
    state_ = "ok";
    synced_ = true;
    if (!down) online_ = true;
  } else {
    if (state_ != "failing")
      log(fmt::format("  could not list sessions at {}: {}", account::ControlBase(), res.error().message()));
    state_ = "failing";
  }
}

void Syncer::cancelBeat() {
  std::lock_guard lk(cancelMu_);
  if (cancel_) cancel_->request_stop();
}

void Syncer::within(std::chrono::steady_clock::time_point deadline, std::function<void()> task) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  // The task may outlive the wait; it keeps the syncer alive until it ends.
  std::thread([self = shared_from_this(), task = std::move(task), done] {
    task();
    done->set_value();
  }).detach();
  fut.wait_until(deadline);
}

void Syncer::lost() {
  auto deadline = std::chrono::steady_clock::now() + budget;
  uint64_t gen;
  {
    std::lock_guard lk(addrMu_);
    url_.clear();
    offline_ = true;
    gen = gen_;
  }
  cancelBeat();
  within(deadline, [this, gen] {
    std::string last;
    {
      std::unique_lock beatLk(beatMu_);
      bool moved;
      {
        std::lock_guard lk(addrMu_);
        moved = gen_ != gen;
        last = last_;
      }
      // Nothing is sent if no beat has marked the tunnel online, or if Found has supplied an
      // address since. Clearing online_ keeps a second loss from reporting again.
      if (!online_ || moved || stopped_) return;
      online_ = false;
    }
    // beat takes beatMu_ itself, so the lock above must be gone by now.
    beat(last, true);
  });
}

void Syncer::leaveAs(const std::string& reason, const std::string& detail, std::chrono::milliseconds budgetFor) {
  auto deadline = std::chrono::steady_clock::now() + budgetFor;
  stopped_ = true;
  cancelBeat();
  within(deadline, [this, reason, detail, deadline] {
    std::unique_lock beatLk(beatMu_);
    // Without a heartbeat behind it there is nothing to take back, and left_ limits the goodbye to
    // one.
    if (!synced_ || left_) return;
    left_ = true;
    std::string slug;
    {
      std::lock_guard lk(idMu_);
      slug = announced_.Slug;
    }
    mux::Ctx ctx(deadline);
    auto g = account::Goodbye(ctx, slug, reason, detail);
    // Falls back to Leave with what remains of the same deadline.
    if (!g && g.error().is(account::ErrNoGoodbye())) (void)account::Leave(ctx);
  });
}

std::optional<std::string> envLookup(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Unset means on. Case and outer spaces do not matter, so " Off " turns it off, while a word
// outside the list does not.
bool TelemetryOff(const Lookup& lookup) {
  auto v = lookup("VARLITH_TELEMETRY");
  if (!v) return false;
  std::string t = to_lower(trim(*v));
  return t == "0" || t == "no" || t == "off" || t == "false";
}

std::optional<Json> telemetryConfig(const Lookup& lookup, const std::string& version) {
  if (TelemetryOff(lookup)) return std::nullopt;
  std::string key(kTelemetryKey);
  // A key set to nothing switches telemetry off at the check below, while an empty URL keeps the
  // built-in one.
  if (auto k = lookup("VARLITH_TELEMETRY_KEY")) key = std::string(trim(*k));
  std::string url(kTelemetryURL);
  if (auto u = lookup("VARLITH_TELEMETRY_URL"); u && !trim(*u).empty()) {
    url = std::string(trim(*u));
    while (!url.empty() && url.back() == '/') url.pop_back();
  }
  if (key.empty()) return std::nullopt;
  return Json{{"collectorUrl", url},
              {"appKey", key},
              {"project", "varlith-tunnel"},
              {"appName", "varlith terminal"},
              {"appVersion", version.empty() ? "dev" : version},
              {"deploymentEnvironment", "production"}};
}

}  // namespace kelm::heartbeat

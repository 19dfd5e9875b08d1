/*
 * Saves snapshots of the tmux server and brings the newest back once that server is gone. Run
 * repeats Tick, which first clears up whether a snapshot awaits a decision, then probes and
 * captures, restores after a death, and saves what it finds. While a snapshot is pending nothing
 * is saved, until Resolve or a marker naming it ends the wait. Tick, Resolve, closeNow and Final
 * take turns under mu_; the pending id has a mutex of its own, so Pending can answer while a
 * restore is running.
 */
#include "kelm/restore/keeper.hpp"

#include <condition_variable>
#include <ctime>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/home/home.hpp"
#include "kelm/mux/tmux.hpp"
#include "kelm/restore/apply.hpp"
#include "kelm/restore/settle.hpp"
#include "kelm/restore/stale.hpp"

namespace kelm::restore {

using namespace std::chrono_literals;

namespace {

// The age limit for restoring unasked, applied in died; Resolve does not check it.
constexpr auto kMaxAge = std::chrono::hours(72);
constexpr std::size_t kScrollbackBytes = 65536;
constexpr std::size_t kBodyLimit = 4096;

TimePoint fromMillis(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

// The time a snapshot was taken, as the log says when the server was last seen.
std::string clockOf(int64_t ms) {
  std::time_t t = std::time_t(ms / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // HH:MM:SS and its ending NUL take 9 of the 16 bytes.
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

bool isView(std::string_view name, std::string_view group, const std::vector<std::string>& others) {
  return mux::IsInternalView(name, group, others);
}

// Holds mu for a scope that may have to give up waiting for it.
struct Held {
  std::timed_mutex& mu;
  // The outcome of try_lock_for. Unlocking a mutex this thread does not hold is undefined
  // behaviour, so the destructor asks first.
  bool owns;
  ~Held() {
    if (owns) mu.unlock();
  }
};

}  // namespace

Json to_json(const RestoreDone& d) {
  Json j = Json::object();
  // Action and id are written even when empty; lists without entries and counts of zero are left
  // out. A decline therefore gives just these two.
  j["action"] = d.action;
  j["id"] = d.id;
  if (!d.sessions.empty()) j["sessions"] = d.sessions;
  if (!d.skipped.empty()) j["skipped"] = d.skipped;
  if (d.windows) j["windows"] = d.windows;
  if (d.panes) j["panes"] = d.panes;
  if (d.resumed) j["resumed"] = d.resumed;
  if (d.waiting) j["waiting"] = d.waiting;
  if (d.noRecord) j["noRecord"] = d.noRecord;
  return j;
}

MuxKeeper::MuxKeeper(KeeperOptions o) : o_(std::move(o)) {
  store_.Dir = o_.dir;
  store_.Keep = 0;
}

TimePoint MuxKeeper::now() const { return o_.now ? o_.now() : std::chrono::system_clock::now(); }

// Asked for anew at each use and not kept, so a tick works with the settings of its own time.
Config MuxKeeper::config() const { return o_.config ? o_.config() : LoadConfig(home::Dir()); }

void MuxKeeper::log(const std::string& line) const {
  if (o_.log) o_.log(line);
}

std::string MuxKeeper::pendingID() const {
  std::lock_guard lk(pmu_);
  return pending_;
}

// Callers such as Tick and Resolve hold mu_ here, so the order is mu_ before pmu_. Nothing that
// takes mu_ may be called while pmu_ is held.
void MuxKeeper::setPending(std::string id) {
  std::lock_guard lk(pmu_);
  pending_ = std::move(id);
}

std::optional<Snapshot> MuxKeeper::capture(const Ctx& ctx) const { return Capture(ctx, *o_.tmux, isView); }

void MuxKeeper::Started(const std::optional<Snapshot>& pending, bool sure) {
  std::lock_guard lk(mu_);
  // When the caller was not sure, decided_ stays false and Tick asks FindPending itself. A
  // snapshot that was found settles the question either way.
  decided_ = sure;
  if (pending) {
    setPending(pending->id);
    decided_ = true;
  }
}

void MuxKeeper::SetRebind(RebindFn f) {
  std::lock_guard lk(mu_);
  rebind_ = std::move(f);
}

void MuxKeeper::Run(std::stop_token stop) {
  // This mutex guards nothing: the condition variable needs one to wait on. The predicate that is
  // never true makes the wait last the full KeeperTick, while a stop request ends it at once.
  std::mutex m;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    Tick(Ctx(stop).with_timeout(5min));
    std::unique_lock lk(m);
    cv.wait_for(lk, stop, KeeperTick, [] { return false; });
  }
}

// True when newest should be restored unasked. Each line rules out one case: nothing to restore,
// too old, its server still running, already dealt with, or tried too often.
bool MuxKeeper::died(const Snapshot& newest, const std::optional<Snapshot>& cap, TimePoint now) const {
  if (newest.sessions.empty()) return false;
  if (now - fromMillis(newest.taken) > kMaxAge) return false;
  if (cap && cap->server.Same(newest.server)) return false;
  // Restoring, declining and closing the last session each leave a marker. One that names this
  // snapshot keeps sessions from coming back a second time, or after someone ended them.
  if (auto m = store_.Marker(); m && m->from == newest.id) return false;
  if (failedFrom_ == newest.id && failed_ >= kMaxAutoTries) return false;
  return true;
}

void MuxKeeper::Tick(const Ctx& ctx) {
  std::lock_guard lk(mu_);
  Config cfg = config();
  TimePoint t = now();
  if (!decided_) {
    auto p = FindPending(ctx, *o_.tmux, store_, t);
    // Without a clear answer the tick ends before it saves anything, and the next tick asks again.
    if (!p.decided) return;
    decided_ = true;
    if (p.snapshot) {
      setPending(p.snapshot->id);
      log(fmt::format("tmux was not running when kelm started; snapshot {} waits to be restored or declined (kelm restore)",
                      p.snapshot->id));
    }
  }
  if (std::string waiting = pendingID(); !waiting.empty()) {
    // The decision may also be made outside this object: a marker in the store that names the
    // waiting snapshot ends the wait, one that names another does not.
    auto m = store_.Marker();
    if (!m || m->from != waiting) return;
    setPending("");
  }
  auto probe = Probe(ctx, *o_.tmux);
  // An unclear state must not pass for a dead server. State 2 ends the tick at once, state 1 when
  // the capture fails too, so in neither does a missing capture reach died.
  if (probe.state == 2) return;
  auto cap = capture(ctx);
  if (!cap && probe.state == 1) return;
  auto all = store_.List();
  if (!all.empty() && cfg.AutoOn() && died(all.front(), cap, t)) {
    // After a failure the tick ends without saving; later ticks try again until died finds the
    // tries used up.
    if (!apply(ctx, all.front(), cfg, true, t)) return;
    // The first capture is from before the restore, so the server is read again to save what runs
    // now.
    cap = capture(ctx);
  }
  if (!cap || cap->sessions.empty()) return;
  (void)Settle(ctx, *o_.tmux, t);
  save(ctx, *cap, cfg, t);
  rebind(ctx, *cap);
  if (t - lastReap_ >= 60s) {
    lastReap_ = t;
    if (int n = ReapOrphans(ctx, *o_.tmux); n > 0)
      log(fmt::format("ended {} tmux control clients left behind by an kelm that is gone", n));
  }
}

Result<Marker> MuxKeeper::apply(const Ctx& ctx, const Snapshot& snap, const Config& cfg, bool automatic,
                                TimePoint t) {
  // Read by the HTTP side without mu_. Clear resets it on every way out, exceptions included.
  restoring_ = true;
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f = false; }
  } clear{restoring_};
  ApplyOptions ao;
  ao.Resume = cfg.ResumeOn();
  ao.Stopped = fromMillis(snap.taken);
  ao.Now = t;
  if (o_.keys) ao.Keys = o_.keys().first;
  ao.Home = o_.home;
  ao.Log = [this](const std::string& line) { log(line); };
  auto [res, err] = Apply(ctx, *o_.tmux, snap, ao);
  // One more attempt, and only if Unstick ended something: otherwise the second Apply would meet
  // the same obstacle.
  if (err && Stuck(*err)) {
    int ended = Unstick(ctx, o_.socket.empty() ? DefaultSocket() : o_.socket);
    if (ended > 0) {
      log(fmt::format("the old tmux server could not finish exiting: ended {} control clients left behind holding it",
                      ended));
      std::tie(res, err) = Apply(ctx, *o_.tmux, snap, ao);
    }
  }
  // Asked after Apply, since the restore may itself have started the server that the marker has to
  // name.
  auto into = Probe(ctx, *o_.tmux);
  auto restored = res.Restored();
  // It counts as a failure only when no session came back. A partial restore goes on to write its
  // marker, so it is not repeated.
  if (err && restored.empty()) {
    // Tries are counted per snapshot: after two failures with one, a first failure with another is
    // try 1. Restores asked for through Resolve count as well.
    if (failedFrom_ != snap.id) {
      failedFrom_ = snap.id;
      failed_ = 0;
    }
    ++failed_;
    log(fmt::format("tmux stopped (last seen {}); could not restore it (try {} of {}): {}", clockOf(snap.taken),
                    failed_, kMaxAutoTries, err->message()));
    return fail(*err);
  }
  failed_ = 0;
  failedFrom_.clear();
  Marker m = RestoredMarker(snap, res, {into.pid, into.start}, unix_millis(t), automatic);
  // The sessions are already running, so a marker that cannot be written is logged and the restore
  // still counts as done.
  if (auto w = store_.SetMarker(m); !w) log("restore: could not write the marker: " + w.error().message());
  if (err)
    log(fmt::format("restoring the tmux sessions: {} (not restored: {})", err->message(), joined(res.Failed(), ", ")));
  log(fmt::format("tmux stopped (last seen {}); restored {} of {} sessions from snapshot {}", clockOf(snap.taken),
                  restored.size(), snap.sessions.size(), snap.id));
  // If every session was skipped there is a marker but no call.
  if (o_.restored && !restored.empty()) o_.restored(m);
  return m;
}

// Takes its own copy of the capture, as it adds the agents and scrollback paths before storing it.
void MuxKeeper::save(const Ctx& ctx, Snapshot cap, const Config& cfg, TimePoint t) {
  if (o_.agents) cap.Attach(o_.agents());
  int lines = cfg.Lines();
  // A save between two scrollback writes keeps the files the last one made.
  if (lines >= 1)
    for (auto& se : cap.sessions)
      for (auto& w : se.windows)
        for (auto& p : w.panes)
          if (auto it = scrollback_.find(p.id); it != scrollback_.end()) p.scrollback = it->second;
  auto saved = store_.Save(cap, t);
  if (!saved || lines < 1) return;
  // The paths belong to the folder of one snapshot, so they are dropped as soon as saving moves on
  // to another id.
  if (saved->snapshot.id != scrollbackOf_) scrollback_.clear();
  // Scrollback is captured at once for a newly made snapshot, and otherwise at most once a minute:
  // a save 20 seconds after the last write just carries the paths along.
  if (saved->made || t - lastScrollback_ >= 60s) {
    lastScrollback_ = t;
    writeScrollback(ctx, std::move(saved->snapshot), lines, t);
  } else if (saved->snapshot.id != scrollbackOf_) {
    // Carried paths of another snapshot's folder: this one has none yet.
    for (auto& se : saved->snapshot.sessions)
      for (auto& w : se.windows)
        for (auto& p : w.panes) p.scrollback.clear();
    (void)store_.Save(saved->snapshot, t);
  }
}

void MuxKeeper::writeScrollback(const Ctx& ctx, Snapshot snap, int lines, TimePoint t) {
  std::string folder = join_path(store_.Dir, snap.id);
  if (!make_dirs(folder, 0700)) return;
  // Set only once the folder exists, so save does not take paths to belong to a folder that could
  // not be made.
  scrollbackOf_ = snap.id;
  scrollback_.clear();
  for (auto& se : snap.sessions)
    for (auto& w : se.windows)
      for (auto& p : w.panes) {
        // Cleared first, so a pane whose capture or write fails below is stored without a path.
        p.scrollback.clear();
        // -S with a negative number starts that many lines back in the history; -J joins lines
        // that were wrapped at the pane's edge.
        auto out = o_.tmux->Run(ctx, {"capture-pane", "-p", "-J", "-S", "-" + std::to_string(lines), "-t", p.id});
        if (!out) continue;
        // The blank rest of the screen comes out as newlines; they are cut down to one so that
        // they do not use up the size limit.
        std::string text = *out;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        text += '\n';
        // Keeps the newest part: of 70000 bytes the first 4464 go, which can leave the first line
        // cut short.
        if (text.size() > kScrollbackBytes) text.erase(0, text.size() - kScrollbackBytes);
        // Pane %12 is written to 12.txt.
        std::string name = p.id.starts_with('%') ? p.id.substr(1) : p.id;
        std::string path = join_path(folder, name + ".txt");
        if (!writeAtomic(path, text, 0600)) continue;
        p.scrollback = path;
        scrollback_[p.id] = path;
      }
  (void)store_.Save(std::move(snap), t);
}

void MuxKeeper::rebind(const Ctx& ctx, const Snapshot& cap) {
  if (!rebind_) return;
  std::optional<std::set<std::string>> keys;
  // The keys are gathered at the first question and kept for the rest of this call, so a rebind
  // that asks nothing does not read the store.
  auto known = [&](const std::string& key) {
    if (!keys) {
      keys.emplace();
      auto collect = [&](const Snapshot& s) {
        for (const auto& se : s.sessions)
          for (const auto& w : se.windows)
            for (const auto& p : w.panes)
              if (!p.key.empty()) keys->insert(p.key);
      };
      for (const auto& s : store_.List()) collect(s);
      collect(cap);
    }
    return keys->contains(key);
  };
  // The server is named by pid and start together, as in "42:1000", since a pid alone can be used
  // again.
  rebind_(ctx, std::to_string(cap.server.pid) + ":" + std::to_string(cap.server.start), known);
}

void MuxKeeper::Closed() {
  // The caller does not wait. The shared pointer keeps the keeper alive until the detached thread
  // is done, which requires the keeper to be owned by a shared_ptr.
  std::thread([self = shared_from_this()] { self->closeNow(); }).detach();
}

void MuxKeeper::closeNow() {
  Ctx ctx = Ctx().with_timeout(5s);
  Held held{mu_, mu_.try_lock_for(5s)};
  // Without the lock nothing is touched: a tick or a restore is at work.
  if (!held.owns) return;
  if (!decided_ || !pendingID().empty()) return;
  TimePoint t = now();
  if (auto cap = capture(ctx); cap && !cap->sessions.empty()) {
    save(ctx, std::move(*cap), config(), t);
    return;
  }
  // With no sessions left there is nothing to save. A marker for the newest snapshot, set as
  // closed, makes died leave it alone, so sessions closed on purpose do not return at the next
  // tick.
  auto newest = store_.Latest();
  if (!newest) return;
  Marker m;
  m.at = unix_millis(t);
  m.stoppedAt = newest->taken;
  m.from = newest->id;
  m.shown = true;
  m.closed = true;
  (void)store_.SetMarker(m);
}

// A last save with short limits on both the lock and the tmux calls. Unlike closeNow it writes no
// marker when it finds no sessions, so the newest snapshot can still be restored later.
void MuxKeeper::Final() {
  Ctx ctx = Ctx().with_timeout(1s);
  Held held{mu_, mu_.try_lock_for(1s)};
  if (!held.owns) return;
  if (!decided_ || !pendingID().empty()) return;
  if (auto cap = capture(ctx); cap && !cap->sessions.empty()) save(ctx, std::move(*cap), config(), now());
}

std::optional<PendingInfo> MuxKeeper::Pending() {
  // Works on a copy of the id without taking mu_, so it does not wait for a running restore. A
  // snapshot that can no longer be loaded is reported as none pending.
  std::string id = pendingID();
  if (id.empty()) return std::nullopt;
  auto snap = store_.Load(id);
  if (!snap) return std::nullopt;
  KeyMaps keys = o_.keys ? o_.keys() : KeyMaps{};
  ApplyOptions ao;
  ao.Resume = config().ResumeOn();
  ao.Keys = std::move(keys.first);
  return Describe(*snap, keys.second, ao);
}

Result<RestoreDone> MuxKeeper::Resolve(const Ctx& ctx, const std::string& action, const std::string& id) {
  std::lock_guard lk(mu_);
  // Compared under mu_: of two decisions on the same snapshot the second waits, then finds the id
  // cleared and gets kNotPending.
  if (id.empty() || id != pendingID()) return fail(kNotPending);
  RestoreDone done;
  done.action = action;
  done.id = id;
  TimePoint t = now();
  if (action == "decline") {
    if (auto r = store_.Decline(id, t); !r) return fail(r.error());
    log(fmt::format("snapshot {} was not restored: starting fresh, as asked", id));
  } else if (action == "restore") {
    auto snap = store_.Load(id);
    if (!snap) return fail(snap.error());
    auto m = apply(ctx, *snap, config(), false, t);
    if (!m) return fail(m.error());
    done.sessions = m->sessions;
    done.skipped = m->skipped;
    done.windows = m->windows;
    done.panes = m->panes;
    done.resumed = m->resumed;
    done.waiting = m->waiting;
    done.noRecord = m->noRecord;
  } else {
    return fail("action is \"restore\" or \"decline\"");
  }
  // Reached only on success. After an error the snapshot stays pending and can be decided again.
  setPending("");
  return done;
}

namespace {

// {"action": …, "id": …} from the first 4096 bytes; none when they do not
// hold that record.
std::optional<std::pair<std::string, std::string>> decision(const std::string& body) {
  std::istringstream in(body.substr(0, kBodyLimit));
  Json j;
  try {
    in >> j;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  std::pair<std::string, std::string> out;
  for (auto [key, into] : {std::pair{"action", &out.first}, std::pair{"id", &out.second}}) {
    auto it = j.find(key);
    // A missing or null field stays empty: {"action": "decline"} passes here with an empty id,
    // which Resolve then refuses as not pending. A field of another type refuses the whole body.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *into = it->get<std::string>();
  }
  return out;
}

Json pendingJSON(const std::optional<PendingInfo>& p) { return p ? to_json(*p) : Json(nullptr); }

}  // namespace

void MuxKeeper::pending(httpd::ResponseWriter& w, httpd::Request&) {
  Json out{{"pending", pendingJSON(Pending())}, {"restoring", Restoring()}};
  httpd::writeJSON(w, 200, out, {{"cache-control", "no-store"}});
}

void MuxKeeper::decide(httpd::ResponseWriter& w, httpd::Request& r) {
  // Comes before the body is looked at, so a page of another origin can neither start a restore
  // nor decline one.
  if (!httpd::sameOrigin(r)) {
    httpd::writeJSON(w, 403, Json{{"error", "cross-origin request refused"}});
    return;
  }
  auto d = decision(r.body);
  if (!d) {
    httpd::writeJSON(w, 400, Json{{"error", R"(send {"action": "restore" | "decline", "id": "<snapshot id>"})"}});
    return;
  }
  // A restore nobody waits for any more ends, as does one that runs too long.
  auto done = Resolve(Ctx(r.gone).with_timeout(300s), d->first, d->second);
  if (!done) {
    // This conflict is told apart by its message and answered with what is pending now, so the
    // client can show the current state.
    if (done.error().message() == kNotPending)
      httpd::writeJSON(w, 409, Json{{"error", kNotPending}, {"pending", pendingJSON(Pending())}});
    else
      httpd::writeJSON(w, 500, Json{{"error", done.error().message()}});
    return;
  }
  httpd::writeJSON(w, 200, to_json(*done));
}

void MuxKeeper::routes(httpd::Table& t) {
  auto notAllowed = [](httpd::ResponseWriter& w) {
    w.header().set("allow", "GET, POST");
    httpd::text(w, 405, "method not allowed");
  };
  for (auto e : {httpd::exact("restore", "GET", "/api/restore", KELM_HANDLER(MuxKeeper::pending)),
                 httpd::exact("restore", "POST", "/api/restore", KELM_HANDLER(MuxKeeper::decide))})
    t.add(httpd::refusing(httpd::with(std::move(e), {.jsonRefusal = true}), notAllowed));
}

bool ServeWithoutKeeper(httpd::ResponseWriter& w, httpd::Request&) {
  httpd::writeJSON(w, 404, Json{{"error", "restore is for tmux, and this share is not on tmux"}});
  return true;
}

SessionStart StartSession(const Ctx& ctx, bool onTmux, const Tmux& tmux, const Store& store,
                          std::function<Result<>()> create, TimePoint now) {
  SessionStart out;
  if (onTmux) {
    auto p = FindPending(ctx.with_timeout(10s), tmux, store, now);
    out.pending = std::move(p.snapshot);
    out.sure = p.decided;
  }
  auto made = std::make_shared<std::promise<Result<>>>();
  out.made = made->get_future().share();
  // With a snapshot waiting, or no clear answer, create is not called. The future is fulfilled at
  // once, so whoever waits on it is not held up by a decision that may take long.
  if (out.pending || (onTmux && !out.sure)) {
    made->set_value(Result<>{});
    return out;
  }
  // The thread shares ownership of the promise, which therefore outlives this function until
  // create has returned.
  std::thread([made, create = std::move(create)] { made->set_value(create()); }).detach();
  return out;
}

}  // namespace kelm::restore

/*
 * Matches the coordinator and workers in run records to the panes tmux lists now, and updates both
 * the records and the pane options. RebindWith lists the panes once, gives keys to run panes
 * without one, then for each run it can load calls Rebinder::run, archives the run if its
 * coordinator has stayed gone, and saves changes through saveRebound. Rebinder keeps the pane
 * indexes for the whole pass, but also the results of the latest run() call, which gone() and
 * remote() read; they must therefore follow run() for the same record. RebindRun binds a single
 * run.
 */
#include "kelm/orch/rebind.hpp"

#include <charconv>
#include <optional>
#include <set>

#include "kelm/base/format.hpp"
#include "kelm/orch/archive.hpp"
#include "kelm/orch/internal.hpp"
#include "kelm/orch/membership_internal.hpp"
#include "kelm/orch/runs.hpp"

namespace kelm::orch {

namespace {

// parseLive reads these fields by position. The window name has to stay last, because everything
// after the seventh field is joined back into it.
constexpr const char* liveFormat =
    "#{pane_id}\t#{@kelm-key}\t#{@kelm-run}\t#{@kelm-role}\t#{@kelm-parent}\t#{@kelm-in-run}\t#{session_name}\t"
    "#{window_name}";

// One listed pane. Run, Role, Parent and InRun come from pane options and are empty where unset.
// Place is the session and window name, as in "main:editor", and is empty when there is no session
// name.
struct LivePane {
  std::string ID, Key, Run, Role, Parent, InRun, Place;
};

// Working copy of the identity of a coordinator or worker: run() fills it from the record, bind()
// changes it, and run() copies it back. It is initialised by position, so the order of members
// matters. Seen names the server where a worker was last bound; for the coordinator it is not
// stored.
struct Binding {
  std::string ID, Key, Conv, ParentKey, Place, Seen;
  bool Live = false;
};

std::vector<LivePane> parseLive(const std::string& out) {
  std::vector<LivePane> panes;
  std::set<std::string> seen;
  for (auto& line : splitLines(out)) {
    auto f = splitTabs(line, 1000);
    // tmux lists a pane once for each session its window is linked into, so the first line for an
    // id wins and later ones are dropped.
    if (f.size() < 5 || !ValidPaneID(f[0]) || !seen.insert(f[0]).second) continue;
    LivePane p{f[0], f[1], f[2], f[3], f[4], "", ""};
    if (f.size() >= 6) p.InRun = f[5];
    if (f.size() >= 8 && !f[6].empty()) {
      // A window name may hold tabs of its own.
      std::string win = f[7];
      for (std::size_t i = 8; i < f.size(); ++i) win += "\t" + f[i];
      p.Place = f[6] + ":" + win;
    }
    panes.push_back(std::move(p));
  }
  return panes;
}

void setOpt(const mux::Ctx& ctx, const mux::Runner& tmux, const std::string& pane, const std::string& name,
            const std::string& value) {
  (void)tmux.Run(ctx, {"set-option", "-p", "-t", pane, name, value});
}

// Keeps references to ctx, tmux and convs, which must outlive it. runID_ has to be set before
// run(), since bind() writes it into the moved lines.
class Rebinder {
 public:
  Rebinder(const mux::Ctx& ctx, const mux::Runner& tmux, std::vector<LivePane> panes,
           const std::map<std::string, std::string>& convs, std::string server)
      : ctx_(ctx), tmux_(tmux), convs_(convs), server_(std::move(server)) {
    // order_ keeps tmux's listing order, while live_ is sorted by id. Indexing waits until live_
    // is full, and the indexes hold ids, not pointers.
    for (auto& p : panes) order_.push_back(p.ID), live_[p.ID] = std::move(p);
    for (auto& [id, p] : live_) index(p);
  }

  bool empty() const { return live_.empty(); }

  // Panes with a run option but no key get one.
  int keyRuns() {
    int n = 0;
    for (auto& id : order_) {
      LivePane& p = live_[id];
      if (p.Run.empty() || !p.Key.empty()) continue;
      // The live copy and byKey_ are updated along with the pane, so run() can store the new key
      // in this same pass.
      p.Key = NewKey();
      setOpt(ctx_, tmux_, id, "@kelm-key", p.Key);
      byKey_[p.Key] = id;
      ++n;
    }
    return n;
  }

  // One run; whether its record changed, its moved lines in moved.
  bool run(Run& r, std::vector<std::string>& moved) {
    Json before = ToJSON(r);
    // Panes already bound in this run, so that no two members share one. The coordinator is
    // matched first, and the workers' default parent depends on the result.
    std::set<std::string> taken;
    // Pane ids mean something only within one tmux server; after a restart %3 can be a different
    // pane. A record without a server is treated as belonging to this one.
    same_ = r.server.empty() || r.server == server_;
    oldCoord_ = r.coordinator;
    coordPane_.clear();
    boundAny_ = false;
    moved_.clear();

    Binding b{r.coordinator, r.coordinatorKey, r.coordinatorConv, "", r.coordinatorPlace, "", r.coordinatorLive};
    if (const LivePane* p = find(r.id, taken, b)) {
      if (p->Run == r.id) {
        bind(*p, b, taken);
        coordPane_ = p->ID;
      } else if (!p->Run.empty()) {
        // The pane now carries another run's id, so this run gives it up.
        b.Live = false;
      } else if (same_ && p->ID == b.ID) {
        // The recorded pane is still there but its run option is gone. That counts as having left
        // the run, and the option is not written back.
        b.Live = false;
      } else if (b.Live) {
        // The match is a different pane, or one on a different server, and has no run option, as
        // after a restart. The options are written again so that later passes recognise it.
        setOpt(ctx_, tmux_, p->ID, "@kelm-run", r.id);
        if (p->Role.empty()) setOpt(ctx_, tmux_, p->ID, "@kelm-role", "coordinator");
        bind(*p, b, taken);
        coordPane_ = p->ID;
      }
    }
    // A remote worker without a parent implicitly belongs to the coordinator. Writing down the old
    // id lets remote() still see the difference on later passes, when the record already holds the
    // new coordinator.
    if (b.ID != oldCoord_)
      for (auto& w : r.MutableWorkers())
        if (!w.machine.empty() && w.parent.empty() && w.parentKey.empty()) w.parent = oldCoord_;
    r.coordinator = b.ID, r.coordinatorKey = b.Key, r.coordinatorConv = b.Conv, r.coordinatorLive = b.Live;
    r.coordinatorPlace = b.Place;

    for (auto& w : r.MutableWorkers()) {
      // Workers with a machine are not looked up among these panes; remote() deals with their
      // parents.
      if (!w.machine.empty()) continue;
      Binding wb{w.id, w.key, w.conv, w.parentKey, w.place, w.seen, w.live};
      std::string parent = coordPane_;
      // A coordinator id with a slash is not bound here but is still used as the parent, exactly
      // as recorded.
      if (coordPane_.empty() && r.coordinator.find('/') != std::string::npos) parent = r.coordinator;
      // A parent key other than the coordinator's refers to its own pane. If that pane is not
      // live, parent stays empty and no parent option is written.
      if (!wb.ParentKey.empty() && wb.ParentKey != r.coordinatorKey) {
        auto it = byKey_.find(wb.ParentKey);
        parent = it == byKey_.end() ? "" : it->second;
      }
      if (const LivePane* p = find(r.id, taken, wb)) {
        // A worker with a team carries its run in @kelm-in-run, because @kelm-run on its pane may
        // name a different run.
        const std::string& opt = w.team.empty() ? p->Run : p->InRun;
        if (opt == r.id) {
          bind(*p, wb, taken);
          // A live parent named by the pane wins over the record, and its key is stored unless it
          // is the coordinator's. Otherwise the option points nowhere and is replaced with the
          // parent worked out above.
          if (auto it = live_.find(p->Parent); it != live_.end()) {
            const std::string& k = it->second.Key;
            if (!k.empty() && k != wb.ParentKey && k != r.coordinatorKey) wb.ParentKey = k;
          } else if (!parent.empty() && parent != p->ID) {
            setOpt(ctx_, tmux_, p->ID, "@kelm-parent", parent);
          }
        } else if (!opt.empty()) {
          wb.Live = false;
        } else if (same_ && p->ID == wb.ID) {
          wb.Live = false;
        } else if (wb.Live) {
          stamp(*p, r, w, parent);
          bind(*p, wb, taken);
        }
      } else if (wb.Live && wb.Seen == server_) {
        // Only a worker last seen on this server is given up. One seen elsewhere stays live,
        // because find() matches by Conv or Place only while Live is set.
        wb.Live = false;
      }
      w.id = wb.ID, w.key = wb.Key, w.conv = wb.Conv, w.parentKey = wb.ParentKey, w.live = wb.Live;
      w.place = wb.Place, w.seen = wb.Seen;
    }
    // Without a bound pane the old server stays, so that the record's ids are not mistaken for ids
    // of this server.
    if (boundAny_ && r.server != server_) r.server = server_;
    moved = moved_;
    return ToJSON(r) != before;
  }

  // Whether the coordinator can be considered lost. With a key, no live pane may have it and
  // known_ must deny it; without known_ a keyed run is not given up. An empty pane list is no
  // proof, so it returns false.
  bool gone(const Run& r) const {
    if (!coordPane_.empty() || live_.empty()) return false;
    if (r.coordinator.find('/') != std::string::npos) return false;
    if (!r.coordinatorKey.empty()) {
      if (byKey_.count(r.coordinatorKey) || !known_) return false;
      return !known_(r.coordinatorKey);
    }
    // Without a key there is only the id, which counts only if the record was made on this server.
    return !live_.count(r.coordinator) || r.server.empty() || r.server != server_;
  }

  // Lists the remote workers whose parent pane has changed, with the new parent. It works from
  // oldCoord_, coordPane_ and moved_, and finds nothing unless the coordinator was bound.
  std::vector<Reparenting> remote(const Run& r) const {
    std::vector<Reparenting> out;
    if (coordPane_.empty()) return out;
    for (auto& w : r.Workers()) {
      if (w.machine.empty()) continue;
      std::string old = w.parent.empty() ? oldCoord_ : w.parent, now = coordPane_;
      if (!w.parentKey.empty()) {
        auto it = byKey_.find(w.parentKey);
        // The parent is known by key but not live now, so the worker is left as it is instead of
        // being moved to the coordinator.
        if (it == byKey_.end()) continue;
        now = it->second;
      } else if (old != oldCoord_) {
        now = old;
        for (auto& m : moved_) {
          // Reads the move back from the text bind() wrote. With the run id r-0000abcd, skipping
          // 10 + 2 characters of "r-0000abcd: %2 -> %5" leaves "%2 -> %5", so a parent %2 becomes
          // %5. A change to that text must be made in both places.
          std::string rest = m.substr(std::min(m.size(), r.id.size() + 2));
          auto arrow = rest.find(" -> ");
          if (arrow != std::string::npos && rest.substr(0, arrow) == old) now = rest.substr(arrow + 4);
        }
        if (now == old) {
          auto it = live_.find(old);
          // The parent did not move and is no longer a pane of this run, so the coordinator takes
          // over.
          if (it == live_.end() || (it->second.Run != r.id && it->second.InRun != r.id)) now = coordPane_;
        }
      }
      if (now != old) out.push_back({r.id, w.id, now});
    }
    return out;
  }

  std::function<bool(const std::string&)> known_;

 private:
  void index(const LivePane& p) {
    if (!p.Place.empty()) byPlace_[p.Place] = p.ID, ++places_[p.Place];
    if (!p.Key.empty()) byKey_[p.Key] = p.ID;
    if (auto it = convs_.find(p.ID); it != convs_.end() && !it->second.empty()) byConv_[it->second] = p.ID;
  }

  const LivePane* at(const std::map<std::string, std::string>& idx, const std::string& k) const {
    auto it = idx.find(k);
    if (it == idx.end()) return nullptr;
    auto p = live_.find(it->second);
    return p == live_.end() ? nullptr : &p->second;
  }

  // Tries the strongest evidence first: the key, then the pane id on the same server, then Conv,
  // then Place. Panes in taken are passed over at each step, and nullptr means no match.
  const LivePane* find(const std::string& run, const std::set<std::string>& taken, const Binding& b) const {
    auto free = [&](const LivePane* p) { return p && !taken.count(p->ID) ? p : nullptr; };
    if (!b.Key.empty())
      if (auto* p = free(at(byKey_, b.Key))) return p;
    if (same_)
      if (auto it = live_.find(b.ID); it != live_.end()) {
        const LivePane* p = free(&it->second);
        // The id alone is not enough: the pane must also name this run, and two different keys
        // rule it out.
        if (p && (p->Run == run || p->InRun == run) && !(!p->Key.empty() && !b.Key.empty() && p->Key != b.Key))
          return p;
      }
    if (!b.Conv.empty() && b.Live)
      if (auto* p = free(at(byConv_, b.Conv));
          p && (p->Run.empty() || p->Run == run || p->InRun == run) && (p->Key.empty() || p->Key == b.Key))
        return p;
    // A place is weak evidence, so it must belong to exactly one pane, and that pane must have no
    // key and no run.
    if (!b.Place.empty() && b.Live)
      if (auto n = places_.find(b.Place); n != places_.end() && n->second == 1)
        if (auto* p = free(at(byPlace_, b.Place)); p && p->Key.empty() && p->Run.empty() && p->InRun.empty())
          return p;
    return nullptr;
  }

  // Ties the record to the pane and notes an id change for the moved lines. Empty values on the
  // pane do not erase the record's key, Conv or Place.
  void bind(const LivePane& p, Binding& b, std::set<std::string>& taken) {
    taken.insert(p.ID);
    boundAny_ = true;
    if (p.ID != b.ID) {
      moved_.push_back(runID_ + ": " + b.ID + " -> " + p.ID);
      b.ID = p.ID;
    }
    if (!p.Key.empty()) b.Key = p.Key;
    if (auto it = convs_.find(p.ID); it != convs_.end() && !it->second.empty()) b.Conv = it->second;
    b.Live = true;
    if (!p.Place.empty()) b.Place = p.Place;
    b.Seen = server_;
  }

  // Puts the worker's recorded state back on a pane that has lost its options. Values that are
  // empty in the record are mostly skipped, so nothing is written for them.
  void stamp(const LivePane& p, const Run& r, const Worker& w, const std::string& parent) {
    auto s = [&](const std::string& k, const std::string& v) { setOpt(ctx_, tmux_, p.ID, k, v); };
    s(w.team.empty() ? "@kelm-run" : "@kelm-in-run", r.id);
    s("@kelm-role", "worker");
    s("@kelm-name", w.name);
    if (!parent.empty() && parent != p.ID) s("@kelm-parent", parent);
    if (w.adopted) s("@kelm-adopted", "1");
    if (w.done) s("@kelm-done", "1"), s("@kelm-summary", w.summary);
    if (!w.about.empty()) s("@kelm-about", w.about);
    if (!w.briefState.empty()) {
      s("@kelm-brief-state", w.briefState);
      s("@kelm-brief-at", std::to_string(w.briefAt));
      if (!w.brief.empty()) s("@kelm-brief", w.brief);
    }
    if (!w.owns.empty()) {
      std::string joined;
      for (auto& o : w.owns) joined += (joined.empty() ? "" : ",") + o;
      s("@kelm-owns", joined);
    }
    if (w.worktree && w.worktree->is_object())
      if (auto it = w.worktree->find("dir"); it != w.worktree->end() && it->is_string() && !it->get<std::string>().empty())
        s("@kelm-root", it->get<std::string>());
  }

 public:
  std::string runID_;

 private:
  const mux::Ctx& ctx_;
  const mux::Runner& tmux_;
  const std::map<std::string, std::string>& convs_;
  std::string server_;
  std::vector<std::string> order_;
  std::map<std::string, LivePane> live_;
  std::map<std::string, std::string> byKey_, byConv_, byPlace_;
  std::map<std::string, int> places_;
  bool same_ = true, boundAny_ = false;
  std::string oldCoord_, coordPane_;
  std::vector<std::string> moved_;
};

// Writes the binding fields of a pass over a record read again, so that what
// others changed meanwhile stays.
void saveRebound(const Run& rebound) {
  (void)Update(rebound.id, [&](Run& r) -> Result<> {
    r.coordinator = rebound.coordinator, r.coordinatorKey = rebound.coordinatorKey;
    r.coordinatorConv = rebound.coordinatorConv, r.coordinatorLive = rebound.coordinatorLive;
    r.coordinatorPlace = rebound.coordinatorPlace, r.server = rebound.server;
    auto& mine = r.MutableWorkers();
    const auto& theirs = rebound.Workers();
    // Workers were added or removed meanwhile, so positions no longer correspond. The coordinator
    // fields set above are kept and the workers are left alone.
    if (mine.size() != theirs.size()) return {};
    for (std::size_t i = 0; i < mine.size(); ++i) {
      Worker& w = mine[i];
      const Worker& b = theirs[i];
      // The same position must still hold the same worker, judged by start and name; otherwise its
      // binding would go to another one.
      if (w.started != b.started || w.name != b.name) continue;
      w.id = b.id, w.key = b.key, w.conv = b.conv, w.parentKey = b.parentKey, w.live = b.live;
      w.place = b.place, w.seen = b.seen;
      // Fills in the parent noted by run(), but does not replace one that was set in the meantime.
      if (!w.machine.empty() && w.parent.empty()) w.parent = b.parent;
    }
    return {};
  });
}

// The whole string must be a number: "12x" parses 12 but stops before the end and is refused, and
// so is an empty string.
bool rebindNumber(const std::string& s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// A process id can be used again, so the start time is added: 812 and 5000 give "812:5000".
std::string ServerID(int64_t pid, int64_t start) { return std::to_string(pid) + ":" + std::to_string(start); }

// Returns an empty string when there is no tmux, the query fails or the reply is not two numbers.
std::string CurrentServerID(const mux::Runner* tmux, const mux::Ctx& ctx) {
  if (!tmux) return {};
  auto out = tmux->Run(ctx, {"display-message", "-p", "#{pid}\t#{start_time}"});
  if (!out) return {};
  auto f = splitTabs(std::string(trim(*out)), 2);
  int64_t pid = 0, start = 0;
  if (f.size() != 2 || !rebindNumber(f[0], pid) || !rebindNumber(f[1], start)) return {};
  return ServerID(pid, start);
}

RebindResult RebindWith(const mux::Ctx& ctx, const mux::Runner* tmux, const std::map<std::string, std::string>& convs,
                        const std::string& server, const std::function<bool(const std::string&)>& known,
                        const Clock& now, MissingRuns* missing, const mux::SharedPanes& panes) {
  RebindResult res;
  if (!tmux) return res;
  auto out = panes ? panes(ctx, liveFormat, std::chrono::seconds(10)) : tmux->Run(ctx, {"list-panes", "-a", "-F", liveFormat});
  // A failed listing ends the pass here, so it is not taken as a sign that all panes are gone.
  if (!out) return res;
  Rebinder rb(ctx, *tmux, parseLive(*out), convs, server);
  rb.known_ = known;
  res.NewKeys = rb.keyRuns();
  auto clock = now ? now : [] { return std::chrono::system_clock::now(); };
  for (auto& id : runFolders(Dir())) {
    auto loaded = Load(id);
    if (!loaded) continue;
    Run r = std::move(*loaded);
    rb.runID_ = r.id;
    std::vector<std::string> moved;
    bool changed = rb.run(r, moved);
    auto t = clock();
    // The times are in milliseconds, so a run has to be more than 10 minutes old before it can be
    // marked missing.
    bool old = unix_millis(t) - r.created > 600 * 1000;
    if (rb.gone(r) && old && missing) {
      auto it = missing->find(r.id);
      // The first miss only notes the time. With a miss at second 1000, a pass at 1299 still waits
      // and one at 1300 archives the run.
      if (it == missing->end()) {
        (*missing)[r.id] = t;
      } else if (t - it->second >= std::chrono::seconds(300)) {
        missing->erase(it);
        if (Archive(r.id, "its coordinator (" + r.coordinator + ") is in no tmux server and no snapshot"))
          res.Retired.push_back(r.id);
        // The record is not saved after an archive attempt, whether or not it succeeded.
        continue;
      }
    } else if (missing) {
      // A run that is found again loses its mark, so the five minutes must pass without a sighting
      // in between.
      missing->erase(r.id);
    }
    if (changed) {
      res.Moved.insert(res.Moved.end(), moved.begin(), moved.end());
      saveRebound(r);
    }
    // Also runs for unchanged records, since a remote worker's parent may still be out of date
    // from an earlier pass.
    for (auto& rp : rb.remote(r)) res.Reparents.push_back(rp);
  }
  return res;
}

// Gives out no new keys, archives nothing and reports no moves or new parents. It fails when the
// record cannot be loaded or the panes cannot be listed.
Result<> RebindRun(const mux::Ctx& ctx, const mux::Runner* tmux, const std::string& server, const std::string& id) {
  auto loaded = Load(id);
  if (!loaded) return fail(loaded.error());
  if (!tmux) return fail("no tmux");
  auto out = tmux->Run(ctx, {"list-panes", "-a", "-F", liveFormat});
  if (!out) return fail(out.error());
  // Rebinder keeps a reference to this map, so it needs a name and must live as long as rb. Being
  // empty, it rules out matches by Conv.
  std::map<std::string, std::string> none;
  Rebinder rb(ctx, *tmux, parseLive(*out), none, server);
  rb.runID_ = loaded->id;
  std::vector<std::string> moved;
  if (rb.run(*loaded, moved)) saveRebound(*loaded);
  return {};
}

// Maps each key to its Conv and to the runs that use it. The first non-empty Conv found for a key
// wins, with the coordinator ahead of the workers in each run; workers with a machine are skipped.
std::pair<std::map<std::string, KeyConv>, std::map<std::string, std::vector<std::string>>> Keyed() {
  std::map<std::string, KeyConv> convs;
  std::map<std::string, std::vector<std::string>> runs;
  auto note = [&](const std::string& key, const std::string& run, const std::string& kind, const std::string& conv) {
    if (key.empty()) return;
    runs[key].push_back(run);
    if (!conv.empty() && !convs.count(key)) convs[key] = {kind, conv};
  };
  for (auto& r : Runs()) {
    note(r.coordinatorKey, r.id, "", r.coordinatorConv);
    for (auto& w : r.Workers())
      if (w.machine.empty()) note(w.key, r.id, w.agent, w.conv);
  }
  return {convs, runs};
}

// Returns true on every path, because each one has written a response. The path must start with
// the prefix: "/api/orch/parents/%1" yields the pane "%1".
bool serveParent(Adopter& a, ResponseWriter& w, Request& r) {
  static const std::string prefix = "/api/orch/parents/";
  std::string pane = r.path.substr(prefix.size());
  if (!ValidPaneID(pane)) return orch::writeJSON(w, 400, Json{{"error", "bad pane"}}), true;
  auto table = a.panes(mux::Ctx().with_timeout(std::chrono::seconds(10)));
  if (!table) return orch::writeJSON(w, 502, Json{{"error", table.error().message()}}), true;
  Json out{{"pane", pane}, {"alive", table->count(pane) > 0}};
  if (auto it = table->find(pane); it != table->end() && !it->second.Run.empty()) out["run"] = it->second.Run;
  // The coordinator is added only when the run loads and its pane is in the table; otherwise the
  // field is left out and the status is still 200.
  if (std::string run = r.query.get("run"); ValidRunID(run))
    if (auto rec = Load(run); rec && table->count(rec->coordinator)) out["coordinator"] = rec->coordinator;
  orch::writeJSON(w, 200, out);
  return true;
}

}  // namespace kelm::orch

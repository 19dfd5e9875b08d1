// Pane state kept across restarts of the agent: one small file per tmux
// server with what cannot be read again from a screen (where the agent kind
// came from, the conversation, the turn, the subagents and teammates), put
// back into the matching panes after the next start.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <openssl/sha.h>

#include "kelm/watch/saved_panes.hpp"

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/jsonfields.hpp"
#include "kelm/base/record.hpp"
#include "kelm/watch/watcher.hpp"

// The pane file's records in the order they are written in; a key marked
// when_set is written only when it holds something. Subagent items and
// teammates are written as the wire writes them.
template <>
struct kelm::record::Decl<kelm::watch::savedRun> {
  using S = kelm::watch::savedRun;
  // The quoted keys are the file format: rename one and the value in a file from the previous run
  // is no longer found, while the C++ members can be renamed freely.
  static constexpr auto fields =
      std::tuple{field("seen", &S::seen), field("inTool", &S::inTool, when_set), field("heard", &S::heard, when_set)};
};

template <>
struct kelm::record::Decl<kelm::watch::savedSpawn> {
  using S = kelm::watch::savedSpawn;
  static constexpr auto fields =
      std::tuple{field("toolUseId", &S::toolUseId, when_set), field("type", &S::type, when_set),
                 field("desc", &S::desc, when_set), field("ref", &S::ref, when_set), field("at", &S::at)};
};

template <>
struct kelm::record::Decl<kelm::watch::savedPane> {
  using S = kelm::watch::savedPane;
  // done and lost are counts and are written even at 0. They differ from turnLost, the losses of
  // the current turn, and from lostIds, the ids themselves.
  static constexpr auto fields = std::tuple{field("id", &S::id),
                                            field("tty", &S::tty, when_set),
                                            field("command", &S::command, when_set),
                                            field("agent", &S::agent),
                                            field("fromHook", &S::fromHook, when_set),
                                            field("resumeId", &S::resumeId, when_set),
                                            field("state", &S::state),
                                            field("since", &S::since),
                                            field("source", &S::source, when_set),
                                            field("turnStart", &S::turnStart, when_set),
                                            field("lastTurnMs", &S::lastTurnMs, when_set),
                                            field("delegated", &S::delegated, when_set),
                                            field("delegatedSent", &S::delegatedSent, when_set),
                                            field("turnLost", &S::turnLost, when_set),
                                            field("done", &S::done),
                                            field("lost", &S::lost),
                                            field("items", &S::items, when_set),
                                            field("running", &S::running, when_set),
                                            field("lostIds", &S::lostIds, when_set),
                                            field("spawns", &S::spawns, when_set),
                                            field("teammates", &S::teammates, when_set)};
};

namespace kelm::watch {

namespace {

// Caps the panes both when saving and when loading.
constexpr std::size_t kPaneLimit = 256;
// 4 << 20 is 4194304 bytes, the limit load passes on for reading the file.
constexpr std::size_t kFileLimit = 4 << 20;

using fields::get;

}  // namespace

// Lets flush push a savedPane straight into a JSON array.
void to_json(Json& j, const savedPane& v) { j = record::write(v); }

// A list that is missing or of the wrong type stays empty, but one bad element in items, running,
// spawns or teammates fails the whole pane, which load then skips. Only in lostIds is a bad
// element passed over by itself.
Result<savedPane> savedPaneOf(const Json& j) {
  if (!j.is_object()) return fail("not an object");
  savedPane v;
  // The lists are read below, each with its own words and its own leniency.
  if (record::read(j, v, {"items", "running", "lostIds", "spawns", "teammates"})) return fail("bad saved pane");
  if (auto it = j.find("items"); it != j.end() && it->is_array())
    for (const auto& x : *it) {
      SubagentItem i;
      int64_t ended = 0;
      // Only an integer counts as an end; null or a missing key leaves endedAt unset, the mark of
      // a running subagent.
      bool hasEnd = x.is_object() && x.contains("endedAt") && x["endedAt"].is_number_integer();
      if (!x.is_object() || !get(x, "id", i.id) || !get(x, "type", i.type) ||
          !get(x, "description", i.description) || !get(x, "state", i.state) || !get(x, "startedAt", i.startedAt))
        return fail("bad saved item");
      if (hasEnd && get(x, "endedAt", ended)) i.endedAt = ended;
      v.items.push_back(std::move(i));
    }
  // Unlike the other lists this is an object, keyed by subagent id.
  if (auto it = j.find("running"); it != j.end() && it->is_object())
    for (const auto& [id, x] : it->items()) {
      savedRun r;
      if (!x.is_object() || record::read(x, r)) return fail("bad saved tracker");
      v.running[id] = r;
    }
  if (auto it = j.find("lostIds"); it != j.end() && it->is_array())
    for (const auto& x : *it)
      if (x.is_string()) v.lostIds.push_back(x.get<std::string>());
  if (auto it = j.find("spawns"); it != j.end() && it->is_array())
    for (const auto& x : *it) {
      savedSpawn s;
      if (!x.is_object() || record::read(x, s)) return fail("bad saved spawn");
      v.spawns.push_back(std::move(s));
    }
  if (auto it = j.find("teammates"); it != j.end() && it->is_array())
    for (const auto& x : *it) {
      Teammate t;
      if (!x.is_object() || !get(x, "name", t.name) || !get(x, "state", t.state)) return fail("bad teammate");
      v.teammates.push_back(std::move(t));
    }
  return v;
}

// The name is made from the first six bytes of the socket's SHA-256, each as two hex digits: byte
// 0xaf gives "af". Two sockets could in principle share a name, which is why load also compares
// the socket stored in the file. An empty path is what the methods below take as saving turned
// off.
std::string StatePath(const std::string& home, const std::string& socket) {
  if (socket.empty()) return "";
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(socket.data()), socket.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string h;
  for (int i = 0; i < 6; ++i) {
    h.push_back(hex[d[i] >> 4]);
    h.push_back(hex[d[i] & 15]);
  }
  return (std::filesystem::path(home) / "watch" / ("panes-" + h + ".json")).string();
}

// Directory and file are open to their owner only. The random part of the temporary name keeps two
// writers from using the same one.
Result<> writeAtomic(const std::string& path, std::string_view data) {
  std::filesystem::path target(path);
  std::string dir = target.parent_path().string();
  if (auto r = make_dirs(dir.empty() ? "." : dir, 0700); !r) return r;
  AtomicWrite how;
  how.mode = 0600;
  how.temp_name = [] { return ".panes-" + random_hex(8) + ".tmp"; };
  return write_file_atomic(path, data, how);
}

// Copies live panes first and then fills up with restored ones not matched yet. It reads shared
// state without locking, so the caller holds the lock, as flush does.
std::vector<savedPane> savedPanesOf(const std::map<std::string, paneState>& panes,
                                    const std::map<std::string, savedPane>& waiting) {
  std::vector<savedPane> out;
  for (const auto& [id, ps] : panes) {
    if (out.size() >= kPaneLimit) break;
    // A pane without an agent has nothing worth restoring and does not use up the limit.
    if (ps.pub.agent.empty()) continue;
    savedPane s;
    s.id = id;
    s.tty = ps.tty;
    s.command = ps.pub.command;
    s.agent = ps.pub.agent;
    s.fromHook = ps.agentFromHook;
    s.resumeId = ps.resumeID;
    s.state = ps.pub.state;
    s.since = ps.pub.since;
    s.source = ps.pub.source;
    s.turnStart = ps.turn.start;
    // Zero stands for no finished turn; apply restores only values above zero.
    s.lastTurnMs = ps.pub.lastTurnMs.value_or(0);
    s.delegated = ps.turn.delegated;
    s.delegatedSent = ps.turn.delegatedSent;
    s.turnLost = ps.turn.lost;
    s.done = ps.pub.subagents.done;
    s.lost = ps.pub.subagents.lost;
    s.items = subItemsView(ps);
    for (const auto& [sub, r] : ps.subs.running) s.running[sub] = savedRun{r.seen, r.inTool, r.heard};
    s.lostIds.assign(ps.subs.lost.begin(), ps.subs.lost.end());  // a set: already in byte order
    for (const auto& x : ps.subs.spawns) s.spawns.push_back(savedSpawn{x.toolUseID, x.typ, x.desc, x.ref, x.at});
    s.teammates = ps.pub.teammates;
    out.push_back(std::move(s));
  }
  // A save before the first listing would otherwise lose the panes still waiting for their match.
  // Where a pane is already live, its live state is the one kept.
  for (const auto& [id, s] : waiting) {
    if (out.size() >= kPaneLimit) break;
    if (!panes.contains(id)) out.push_back(s);
  }
  // The two sources are merged into one order, so equal state gives equal text, which the
  // comparison in flush needs.
  std::sort(out.begin(), out.end(), [](const savedPane& a, const savedPane& b) { return a.id < b.id; });
  return out;
}

// The mutex is the caller's own and must outlive this object.
SavedPanes::SavedPanes(std::mutex& lock, const std::map<std::string, paneState>& panes, const Timings& timings,
                       Wiring w)
    : mu_(lock), panes_(panes), t_(timings), w_(std::move(w)) {}

// Takes no lock: loop reads dirty_ under mu_, so the caller has to hold it.
void SavedPanes::changed() {
  if (w_.path.empty()) return;
  dirty_ = true;
  cv_.notify_all();
}

// The pointer leads into waiting_ and is valid only until resumed, listed, roundDone or load
// removes the entry.
const savedPane* SavedPanes::waiting(const std::string& id) const {
  auto it = waiting_.find(id);
  return it == waiting_.end() ? nullptr : &it->second;
}

// A hook that names the conversation settles the match without the checks of keepRestore. The
// entry is used up even when the ids differ, as with "conv-3" saved and "conv-9" told, because the
// pane has then moved on. An entry without a resumeId stays for listed to judge.
void SavedPanes::resumed(paneState& ps, const std::string& sessionID) {
  if (auto r = waiting_.find(ps.pub.id); r != waiting_.end() && !r->second.resumeId.empty()) {
    savedPane saved = std::move(r->second);
    waiting_.erase(r);
    if (saved.resumeId == sessionID) apply(ps, saved);
  }
}

// Only the first call acts. It has to come after listed was called for the panes of that round, or
// their entries would be thrown away unread.
void SavedPanes::roundDone() {
  if (listed_) return;
  // The restore phase ends with the first listing: what is left belongs
  // to panes that are gone.
  listed_ = true;
  if (!waiting_.empty()) {
    waiting_.clear();
    // The dropped panes are still in the file, so a new save is requested.
    changed();
  }
}

// writing_ covers the whole save, so an older copy cannot overwrite a newer one. mu_ is held just
// for the copying, which keeps disk work from blocking the watcher. Call it without mu_ held,
// since it locks that itself.
void SavedPanes::flush(bool always) {
  if (w_.path.empty()) return;
  std::lock_guard save(writing_);
  std::vector<savedPane> panes;
  int64_t now = 0;
  {
    std::lock_guard lk(mu_);
    panes = savedPanesOf(panes_, waiting_);
    now = w_.ms();
  }
  std::string list;
  try {
    Json arr = Json::array();
    for (const auto& p : panes) arr.push_back(p);
    // Bytes that are not valid UTF-8 become replacement characters instead of throwing. If
    // something still throws, nothing is written and lastSaved_ stays, so a later flush tries
    // again.
    list = arr.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception&) {
    return;
  }
  // Unchanged panes are not written again, so an idle machine writes
  // nothing; on a stop the file is written anyway, so that its time is the
  // stop's and the next start within the limit finds it fresh.
  if (!always && list == lastSaved_) return;
  // The file is put together around the finished list so that the comparison above leaves out
  // savedAt, which would make every save look changed.
  std::string file = R"({"v":1,"socket":)" + Json(w_.socket).dump(-1, ' ', false,
                                                                       nlohmann::detail::error_handler_t::replace) +
                     R"(,"savedAt":)" + std::to_string(now) + R"(,"panes":)" + list + "}";
  // A failed write leaves lastSaved_ alone, so the next flush writes even if the panes are
  // unchanged.
  if (writeAtomic(w_.path, file)) lastSaved_ = std::move(list);
}

void SavedPanes::loop(std::stop_token stop) {
  if (w_.path.empty()) return;
  while (!stop.stop_requested()) {
    std::unique_lock lk(mu_);
    // The stop token also ends this wait, so a stop is noticed without any change.
    cv_.wait(lk, stop, [&] { return dirty_; });
    if (stop.stop_requested()) break;
    // Requests during the wait leave a signal for one more save: bursts of
    // changes make one write every 2 s at most.
    dirty_ = false;
    // The constant false predicate makes further changed() calls unable to shorten the wait; only
    // the time or a stop ends it.
    w_.clock->waitFor(cv_, lk, stop, t_.saveWait, [] { return false; });
    // flush locks mu_ itself, and a std::mutex held twice by one thread would deadlock.
    lk.unlock();
    if (stop.stop_requested()) break;
    flush(false);
  }
  // Catches changes whose wait was cut short by the stop.
  flush(false);
}

// Each failed check returns before waiting_ is touched, so a missing, damaged or foreign file just
// means a start with nothing to restore. It takes no lock, so no other thread may be using the
// object meanwhile.
void SavedPanes::load() {
  if (w_.path.empty()) return;
  auto text = readLimited(w_.path, kFileLimit, true);
  if (!text) return;
  // With exceptions turned off, bad JSON comes back as a discarded value, tested next.
  auto j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  auto v = j.find("v");
  if (v == j.end() || !v->is_number_integer() || v->get<int64_t>() != 1) return;
  auto sock = j.find("socket");
  if (sock == j.end() || !sock->is_string() || sock->get<std::string>() != w_.socket) return;
  auto at = j.find("savedAt");
  if (at == j.end() || !at->is_number_integer()) return;
  int64_t savedAt = at->get<int64_t>(), now = w_.ms();
  // A time up to 60 s ahead is accepted, for a clock that was set back a little; beyond that, or
  // older than restoreAge, the file is ignored.
  if (savedAt <= 0 || savedAt > now + 60000 || now - savedAt > t_.restoreAge.count()) return;
  auto panes = j.find("panes");
  if (panes == j.end() || !panes->is_array()) return;
  std::map<std::string, savedPane> restore;
  for (const auto& x : *panes) {
    auto s = savedPaneOf(x);
    if (!s || s->id.empty()) continue;
    // When an id occurs twice the later entry wins, and replacing it is allowed even at the limit.
    if (restore.size() >= kPaneLimit && !restore.contains(s->id)) continue;
    restore[s->id] = std::move(*s);
  }
  waiting_ = std::move(restore);
  savedAt_ = savedAt;
  // The time the agent was away, which apply adds to the trackers. A savedAt 5 s ahead of now
  // gives 0, not a negative gap.
  gap_ = std::max<int64_t>(0, now - savedAt);
}

// Decides whether the pane still runs the program that was saved. A shell means the agent has
// exited, and terminals are compared only if both are known. With savedAt 10000 a program started
// at 12000 is kept and one at 12001 is refused; an unknown start refuses nothing.
bool keepRestore(const savedPane& s, const std::optional<std::chrono::system_clock::time_point>& start,
                 int64_t savedAt, const paneRow& row) {
  if (isShell(row.command)) return false;
  if (!s.tty.empty() && !row.tty.empty() && s.tty != row.tty) return false;
  if (start && unix_millis(*start) > savedAt + 2000) return false;
  return true;
}

void SavedPanes::listed(paneState& ps, const paneRow& row,
                        const std::optional<std::chrono::system_clock::time_point>& start) {
  auto it = waiting_.find(row.id);
  if (it == waiting_.end()) return;
  savedPane s = std::move(it->second);
  // Removed before the check, so a pane gets one chance and a refused entry is not offered again.
  waiting_.erase(it);
  if (keepRestore(s, start, savedAt_, row)) apply(ps, s);
}

// Merges saved state beneath what the pane has learned since the start: set values stay, lists
// gain what is missing and counts are added. A second call would count twice, so both callers
// remove the entry first.
void SavedPanes::apply(paneState& ps, const savedPane& s) const {
  if (ps.resumeID.empty()) ps.resumeID = s.resumeId;
  // Only a kind told by a hook is restored, and it replaces the present one unless that came from
  // a hook too.
  if (s.fromHook && !ps.agentFromHook && !s.agent.empty()) {
    ps.pub.agent = s.agent;
    ps.agentFromHook = true;
  }
  auto& items = ps.pub.subagents.items;
  // Searches anew each time, because push_back below may move the items and invalidate older
  // iterators.
  auto itemOf = [&](const std::string& id) {
    return std::find_if(items.begin(), items.end(), [&](const SubagentItem& i) { return i.id == id; });
  };
  for (const auto& i : s.items)
    if (!i.id.empty() && itemOf(i.id) == items.end()) items.push_back(i);
  for (const auto& [id, r] : s.running) {
    if (ps.subs.running.contains(id)) continue;
    auto item = itemOf(id);
    // A tracker without a running item would count a subagent nobody can see.
    if (item == items.end() || item->state != "running") continue;
    // seen moves on by the time away: 1000 with a gap of 5000 becomes 6000, so the pause does not
    // pass for silence of the subagent.
    ps.subs.running[id] = RunTracker{r.seen + gap_, r.inTool, r.heard};
  }
  for (const auto& id : s.lostIds)
    if (!ps.subs.running.contains(id) && ps.subs.lost.size() < 256) ps.subs.lost.insert(id);
  for (const auto& x : s.spawns)
    if (ps.subs.spawns.size() < 16) ps.subs.spawns.push_back(spawn{x.toolUseId, x.type, x.desc, x.ref, x.at});
  pruneSubItems(ps);
  ps.pub.subagents.done += s.done;
  ps.pub.subagents.lost += s.lost;
  ps.turn.lost += s.turnLost;
  if (ps.pub.teammates.empty()) ps.pub.teammates = s.teammates;
  // A state already found out after the start is newer than the saved one and stays.
  if (ps.pub.state == "unknown" || ps.pub.state.empty()) {
    if (s.state == "done" || s.state == "idle" || s.state == "error") {
      ps.pub.state = s.state;
      ps.pub.since = s.since;
      ps.pub.source = s.source;
    } else if ((s.state == "waiting" || s.state == "working") && s.turnStart > 0 && ps.turn.start == 0) {
      ps.turn.start = s.turnStart;
      // Depends on the trackers restored above: with none left, the turn has nobody it is
      // delegated to.
      ps.turn.delegated = !ps.subs.running.empty() && s.delegated;
      ps.turn.delegatedSent = s.delegatedSent;
      ps.pub.state = "working";
      ps.pub.since = s.since;
      ps.pub.source = s.source;
    }
    if (!ps.pub.lastTurnMs && s.lastTurnMs > 0) ps.pub.lastTurnMs = s.lastTurnMs;
  }
  // Counted from the trackers last, after they are merged, so the number matches what is really
  // followed.
  ps.pub.subagents.running = int(ps.subs.running.size());
}

}  // namespace kelm::watch

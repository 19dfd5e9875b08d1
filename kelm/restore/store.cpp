/*
 * Keeps snapshots as JSON files in one folder, with the marker beside them in restored.json, and
 * decides whether a snapshot waits to be restored. Save compares with Latest, then either rewrites
 * that file or starts a new one and prunes. Nothing is cached: List, Latest, Load and Marker read
 * the disk at each call, and files that cannot be read or parsed count as absent in List and
 * Marker. Writes go through writeAtomic, so a reader meets the old text or the new, not a part.
 * FindPending joins the stored state with a probe of the server.
 */
#include "kelm/restore/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/jsontext.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/home/home.hpp"

namespace kelm::restore {

namespace {

template <typename T>
void storeField(const Json& j, const char* key, T& out) {
  // A missing, null or wrongly typed value leaves out as it was, so one bad field costs its own
  // value and not the whole marker.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    out = it->get<T>();
  } catch (const Json::exception&) {
  }
}

// An empty list is written as null, not []; storeField skips null, so it reads back as empty.
Json names(const std::vector<std::string>& v) { return v.empty() ? Json(nullptr) : Json(v); }

int64_t millis(TimePoint t) { return unix_millis(t); }

}  // namespace

std::string SnapshotDir() { return join_path(home::Dir(), "snapshots"); }

// Without the replace handler dump would throw on text cut inside a UTF-8 character. Escaping the
// finished text works because <, > and & can occur only inside JSON strings.
std::string restoreText(const Json& j) { return escape_markup(j.dump(1, ' ', false, Json::error_handler_t::replace)); }

Result<> writeAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string folder = dir_name(path);
  if (auto m = make_dirs(folder, 0700); !m) return m;
  AtomicWrite how;
  how.mode = mode;
  // The leading dot keeps a half-written file out of List, and the random part keeps two writers
  // from sharing one.
  how.temp_name = [] { return ".tmp-" + random_hex(8); };
  return write_file_atomic(path, bytes, how);
}

Json to_json(const Marker& m) {
  Json j = Json::object();
  j["at"] = m.at;
  j["stoppedAt"] = m.stoppedAt;
  j["from"] = m.from;
  j["into"] = to_json(m.into);
  j["sessions"] = names(m.sessions);
  j["windows"] = m.windows;
  j["panes"] = m.panes;
  j["agents"] = m.agents;
  // Zero counts and false flags are left out from here on, apart from "auto"; markerFrom falls
  // back to the same defaults.
  if (m.resumed) j["resumed"] = m.resumed;
  if (m.waiting) j["waiting"] = m.waiting;
  if (m.noRecord) j["noRecord"] = m.noRecord;
  if (!m.skipped.empty()) j["skipped"] = m.skipped;
  j["auto"] = m.autoRestore;
  if (m.shown) j["shown"] = true;
  if (m.closed) j["closed"] = true;
  if (m.declined) j["declined"] = true;
  return j;
}

Marker markerFrom(const Json& j) {
  Marker m;
  storeField(j, "at", m.at);
  storeField(j, "stoppedAt", m.stoppedAt);
  storeField(j, "from", m.from);
  if (auto it = j.find("into"); it != j.end()) m.into = serverFrom(*it);
  storeField(j, "sessions", m.sessions);
  storeField(j, "windows", m.windows);
  storeField(j, "panes", m.panes);
  storeField(j, "agents", m.agents);
  storeField(j, "resumed", m.resumed);
  storeField(j, "waiting", m.waiting);
  storeField(j, "noRecord", m.noRecord);
  storeField(j, "skipped", m.skipped);
  storeField(j, "auto", m.autoRestore);
  storeField(j, "shown", m.shown);
  storeField(j, "closed", m.closed);
  storeField(j, "declined", m.declined);
  return m;
}

std::vector<Snapshot> Store::List() const {
  std::vector<Snapshot> out;
  // A folder that cannot be opened sets ec, so the loop does not run and the list is empty.
  std::error_code ec;
  std::filesystem::directory_iterator it(Dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code dec;
    if (it->is_directory(dec)) continue;
    if (!name.ends_with(".json") || name.starts_with(".") || name == "restored.json") continue;
    // Cuts the five characters of ".json": 1000.json loads as "1000". A file that fails to load is
    // passed over.
    if (auto s = Load(name.substr(0, name.size() - 5))) out.push_back(std::move(*s));
  }
  // first is set once, when a file is started, so rewriting an older file does not move it ahead
  // of newer ones.
  std::stable_sort(out.begin(), out.end(), [](const Snapshot& a, const Snapshot& b) { return a.first > b.first; });
  return out;
}

std::optional<Snapshot> Store::Latest() const {
  auto all = List();
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

Result<Snapshot> Store::Load(const std::string& id) const {
  // The id becomes part of a file name, so one holding a separator is refused, with the same
  // message as a missing file.
  if (id.empty() || id.find_first_of("/\\") != std::string::npos) return fail("no snapshot " + quote(id));
  auto text = read_file(Dir + "/" + id + ".json");
  if (!text) return fail("no snapshot " + quote(id));
  auto j = parse_json(*text);
  if (!j) return fail(j.error());
  return snapshotFrom(*j);
}

Result<Saved> Store::Save(Snapshot snap, TimePoint now) const {
  // An empty snapshot would become Latest, and FindPending would then have nothing to offer.
  if (snap.sessions.empty()) return fail("nothing to save");
  snap.taken = millis(now);
  // The same server and layout keep id and first, and only taken moves on: saved at 1000 and again
  // at 2000, the file stays 1000.json with first 1000 and taken 2000. FindPending measures age
  // from taken, so a layout that lasts for days does not expire while it is being saved.
  if (auto latest = Latest(); latest && latest->server.Same(snap.server) &&
                              latest->fingerprint() == snap.fingerprint()) {
    snap.id = latest->id;
    snap.first = latest->first;
    auto w = writeAtomic(Dir + "/" + snap.id + ".json", restoreText(to_json(snap)), 0600);
    if (!w) return fail(w.error());
    return Saved{std::move(snap), false};
  }
  snap.id = std::to_string(snap.taken);
  snap.first = snap.taken;
  if (auto w = writeAtomic(Dir + "/" + snap.id + ".json", restoreText(to_json(snap)), 0600); !w) return fail(w.error());
  // Comes after the successful write, so a failed save removes nothing and the new file counts
  // towards the limit.
  prune();
  return Saved{std::move(snap), true};
}

void Store::prune() const {
  auto all = List();
  std::set<std::string> protect;
  if (auto m = Marker()) protect.insert(m->from);
  // Protects the newest snapshot of a server other than the current one. With servers B, B, A, A
  // from newest to oldest, the third is kept and the fourth is not.
  if (!all.empty())
    for (std::size_t i = 1; i < all.size(); ++i)
      if (!all[i].server.Same(all[0].server)) {
        protect.insert(all[i].id);
        break;
      }
  // Protected snapshots come on top of the limit: with 5, indexes 0 to 4 stay and at most two
  // older ones, the marked one and the other server's.
  for (std::size_t i = std::size_t(keep()); i < all.size(); ++i) {
    if (protect.contains(all[i].id)) continue;
    std::error_code ec;
    std::filesystem::remove(Dir + "/" + all[i].id + ".json", ec);
    std::filesystem::remove_all(Dir + "/" + all[i].id, ec);
  }
}

std::optional<Marker> Store::Marker() const {
  auto text = read_file(markerPath());
  if (!text) return std::nullopt;
  auto j = parse_json(*text);
  if (!j || !j->is_object()) return std::nullopt;
  return markerFrom(*j);
}

// The type is spelt in full because inside Store the plain name Marker means the method.
Result<> Store::SetMarker(const ::kelm::restore::Marker& m) const {
  return writeAtomic(markerPath(), restoreText(to_json(m)), 0600);
}

Result<> Store::Decline(const std::string& id, TimePoint now) const {
  auto snap = Load(id);
  if (!snap) return fail(snap.error());
  // A marker for this id without declined stands for a restore and must not be overwritten;
  // declining twice is allowed and just renews the time.
  if (auto m = Marker(); m && m->from == id && !m->declined) return fail("snapshot " + id + " was restored already");
  ::kelm::restore::Marker m;
  m.at = millis(now);
  m.stoppedAt = snap->taken;
  m.from = id;
  m.declined = true;
  m.shown = true;
  return SetMarker(m);
}

int Config::Lines() const {
  if (scrollbackLines <= 0) return 0;
  // Limited in 64 bits before the cast, so a huge setting gives 2000 instead of wrapping.
  return int(std::min<int64_t>(scrollbackLines, 2000));
}

Config LoadConfig(const std::string& home) {
  Config c;
  auto text = read_file(home + "/restore.json");
  if (!text) return c;
  auto j = parse_json(*text);
  if (!j || !j->is_object()) return c;
  // A value of the wrong type spoils the whole file, as a strict reader would.
  try {
    if (auto it = j->find("auto"); it != j->end() && !it->is_null()) c.autoRestore = it->get<bool>();
    if (auto it = j->find("resumeAgents"); it != j->end() && !it->is_null()) c.resumeAgents = it->get<bool>();
    if (auto it = j->find("scrollbackLines"); it != j->end() && !it->is_null())
      c.scrollbackLines = it->get<int64_t>();
  } catch (const Json::exception&) {
    // Returns a fresh Config, not c, which may be half filled: {"auto": false, "resumeAgents": 3}
    // leaves both at their defaults.
    return Config{};
  }
  return c;
}

Pending FindPending(const Ctx& ctx, const Tmux& tmux, const Store& store, TimePoint now) {
  // The questions the disk can answer come first; tmux is asked only if a recent, unmarked
  // snapshot remains.
  auto latest = store.Latest();
  if (!latest || latest->sessions.empty()) return {std::nullopt, true};
  if (millis(now) - latest->taken > int64_t(72) * 3600 * 1000) return {std::nullopt, true};
  // The marker names one snapshot, so a later one with another id can be pending again.
  if (auto m = store.Marker(); m && m->from == latest->id) return {std::nullopt, true};
  auto p = Probe(ctx, tmux);
  // The one result with decided false: the caller has to ask again, since neither a running server
  // nor its absence is established.
  if (p.state == 2) return {std::nullopt, false};
  // The snapshot's own server still runs, so its sessions are not lost. A different server does
  // not stand in the way.
  if (p.state == 1 && Server{p.pid, p.start}.Same(latest->server)) return {std::nullopt, true};
  return {std::move(latest), true};
}

Snapshot Snapshot::WithKeys(const std::map<std::string, Agent>& convs,
                            const std::function<bool(const Agent&)>& hasRecord) const {
  if (convs.empty()) return *this;
  RecordTest has = hasRecord ? hasRecord : RecordTest(HasRecord);
  Snapshot c = *this;
  for (auto& se : c.sessions)
    for (auto& w : se.windows)
      for (auto& p : w.panes) {
        if (p.key.empty()) continue;
        bool runs = p.agent || (!p.command.empty() && !IsShell(p.command));
        // Leaves out panes that ran just a shell, and those whose agent already has an id, which
        // wins over the one in convs.
        if (!runs || (p.agent && !p.agent->id.empty())) continue;
        auto it = convs.find(p.key);
        if (it == convs.end() || it->second.id.empty()) continue;
        // The pane's own kind comes first, then the one in convs. If both are empty the kinds are
        // tried in order until one has a record; with none, the pane stays as it was.
        std::string kind = p.agent ? p.agent->kind : it->second.kind;
        if (kind.empty())
          for (const char* k : {"claude", "codex"})
            if (has(Agent{k, it->second.id})) {
              kind = k;
              break;
            }
        if (!kind.empty()) p.agent = Agent{kind, it->second.id};
      }
  return c;
}

Json to_json(const PendingInfo& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["taken"] = p.taken;
  j["first"] = p.first;
  j["sessions"] = p.sessions;
  j["windows"] = p.windows;
  j["panes"] = p.panes;
  Json agents = Json::object();
  for (const auto& [k, n] : p.agents) agents[k] = n;
  j["agents"] = std::move(agents);
  j["resumes"] = p.resumes;
  j["typed"] = p.typed;
  j["runs"] = p.runs;
  return j;
}

PendingInfo Describe(const Snapshot& snap, const RunsByKey& runs, const ApplyOptions& options) {
  // The ids are filled in first, so the agent counts and CountPanes see the same completed copy.
  Snapshot s = snap.WithKeys(options.Keys, options.HasRecord);
  PendingInfo info;
  info.id = s.id;
  info.taken = s.taken;
  info.first = s.first;
  std::set<std::string> ids;
  for (const auto& se : s.sessions) {
    info.sessions.push_back(se.name);
    for (const auto& w : se.windows) {
      ++info.windows;
      for (const auto& p : w.panes) {
        ++info.panes;
        if (p.agent) ++info.agents[p.agent->kind];
        // The set drops duplicates and sorts: panes with r-2, r-1 and r-1 give r-1, r-2.
        if (auto it = runs.find(p.key); !p.key.empty() && it != runs.end()) ids.insert(it->second.begin(), it->second.end());
      }
    }
  }
  Counts c = CountPanes(s, nullptr, options);
  info.resumes = c.Resumes;
  info.typed = c.Typed;
  info.runs.assign(ids.begin(), ids.end());
  return info;
}

}  // namespace kelm::restore

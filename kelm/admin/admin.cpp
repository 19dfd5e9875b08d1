/*
 * Answers requests about kelm's own upgrade and about the hooks of the coding agents, as JSON. The
 * handlers that change something check the origin before anything else. The upgrade record is
 * shared with a separate upgrade process through upgrade::Read and upgrade::Write, so it is read
 * anew for each answer, and statusLocked closes a record whose process is gone. status takes mu_
 * and start holds it throughout, so code that already has the lock must call statusLocked, as the
 * mutex is not recursive.
 */
#include "kelm/admin/admin.hpp"

#include <algorithm>
#include <set>

#include "kelm/base/format.hpp"

namespace kelm::admin {
using namespace std::chrono_literals;
using httpd::Request;
using httpd::ResponseWriter;
using httpd::writeJSON;

namespace {

constexpr std::size_t kBodyLimit = 4096;
constexpr int64_t kHour = 3600 * 1000;
constexpr int64_t kApart = 30 * 1000;
constexpr int kPerHour = 6;
// A record whose process is unknown and that nobody touched for this long
// belongs to an upgrade that died.
constexpr int64_t kSilent = 45 * 1000;

const std::vector<std::pair<std::string, std::string>> kNoStore = {{"cache-control", "no-store"}};

// An empty state means that nothing is recorded; it counts as idle, not as unfinished.
bool underWay(const upgrade::Status& s) { return !s.State.empty() && !s.Finished(); }

// The body as JSON when it is an object within the limit.
std::optional<Json> bodyObject(const Request& r) {
  // Checked before parsing, so a large body costs no parse. 4096 bytes still pass. Callers cannot
  // tell a body that is too long from one that is malformed or not an object.
  if (r.body.size() > kBodyLimit) return std::nullopt;
  auto j = parse_json(r.body);
  if (!j || !j->is_object()) return std::nullopt;
  return *j;
}

}  // namespace

Json HookResult::to_json() const {
  Json j;
  j["id"] = id;
  j["name"] = name;
  if (!file.empty()) j["file"] = file;
  j["changed"] = changed;
  if (!backup.empty()) j["backup"] = backup;
  if (!note.empty()) j["note"] = note;
  if (!error.empty()) j["error"] = error;
  return j;
}

Admin::Admin(AdminOptions o) : o_(std::move(o)) {
  // The options may carry an empty function, and calling one throws std::bad_function_call; nowMs
  // relies on this default.
  if (!o_.Now) o_.Now = std::chrono::system_clock::now;
}

int64_t Admin::nowMs() const { return unix_millis(o_.Now()); }

upgrade::Machine Admin::machine() const {
  if (o_.Machine) return o_.Machine();
  // Without a source of facts only the version is filled in, and the rest keeps its defaults.
  upgrade::Machine m;
  m.Version = o_.Version;
  return m;
}

void Admin::routes(httpd::Table& t) {
  auto notAllowed = [](ResponseWriter& w, const Request& r) {
    // A cross-origin POST gets the same 403 here as from sameSite, whatever the path would have
    // said about the method.
    if (r.method == "POST" && !httpd::sameOrigin(r)) return writeJSON(w, 403, Json{{"error", "cross-origin request refused"}});
    w.header().set("allow", "GET, POST");
    httpd::text(w, 405, "method not allowed");
  };
  for (auto e : {httpd::exact("admin", "GET", "/api/hooks", KELM_HANDLER(Admin::hooks)),
                 httpd::exact("admin", "POST", "/api/hooks/auto", KELM_HANDLER(Admin::setAuto)),
                 httpd::exact("admin", "POST", "/api/hooks/install", KELM_HANDLER(Admin::installHooks)),
                 httpd::exact("admin", "GET", "/api/upgrade", KELM_HANDLER(Admin::upgradeStatus)),
                 httpd::exact("admin", "POST", "/api/upgrade", KELM_HANDLER(Admin::startUpgrade))})
    t.add(httpd::refusing(httpd::with(std::move(e), {.jsonRefusal = true}), notAllowed));
}

void Admin::hooks(ResponseWriter& w, Request&) { writeJSON(w, 200, hooksBody(nullptr), kNoStore); }

void Admin::upgradeStatus(ResponseWriter& w, Request&) { writeJSON(w, 200, statusBody(status()), kNoStore); }

void Admin::startUpgrade(ResponseWriter& w, Request& r) {
  if (!sameSite(w, r)) return;
  start(w);
}

bool Admin::sameSite(ResponseWriter& w, const Request& r) const {
  if (httpd::sameOrigin(r)) return true;
  writeJSON(w, 403, Json{{"error", "cross-origin request refused"}});
  return false;
}

upgrade::Status Admin::status() const {
  std::lock_guard lk(mu_);
  return statusLocked();
}

// Reading can rewrite the record: a dead upgrade is stored as failed, so that later readers find
// it finished.
upgrade::Status Admin::statusLocked() const {
  upgrade::Status s = upgrade::Read();
  if (!underWay(s)) return s;
  int64_t now = nowMs();
  // Without a process id, silence decides: 45,000 ms since the last update is still alive, 45,001
  // is dead. With an id only Alive decides, and where that is absent the upgrade counts as running
  // however long it is silent.
  bool dead = s.PID <= 0 ? now - s.UpdatedAt > kSilent : (o_.Alive && !o_.Alive(int(s.PID)));
  if (!dead) return s;
  s.State = "failed";
  s.FinishedAt = now;
  s.Reason = "The upgrade stopped before it finished.";
  // If the running version is still the one the upgrade began from, the new one did not take over.
  s.RolledBack = upgrade::Same(o_.Version, s.From);
  s.Version = o_.Version;
  (void)upgrade::Write(s);
  return s;
}

Json Admin::statusBody(const upgrade::Status& s) const {
  Json j = s.to_json();
  if (s.State.empty()) j["state"] = "idle";
  j["current"] = o_.Version;
  j["channel"] = upgrade::Channel(o_.Version);
  // The start times serve only the rate limit in start, so they are kept out of the answer.
  j.erase("starts");
  return j;
}

upgrade::Info Admin::VersionInfo() const {
  upgrade::Machine m = machine();
  upgrade::Info info;
  info.check = upgrade::Eligible(m);
  info.Pinned = m.Pin;
  info.Latest = o_.Latest ? o_.Latest->Get() : "";
  std::string target = info.Latest;
  if (!m.Pin.empty()) {
    // A pin takes the place of the newest version, so Available is judged against it. The prefix
    // is added only where it lacks one: "1.4.0" becomes "v1.4.0".
    target = m.Pin[0] == 'v' ? m.Pin : "v" + m.Pin;
    info.Latest = target;
  }
  info.Available = upgrade::Newer(target, o_.Version);
  // status locks mu_, so VersionInfo must not be called while it is held.
  info.Running = underWay(status());
  info.Channel = upgrade::Channel(o_.Version);
  return info;
}

Json Admin::Info() const {
  hooks::Env e = env();
  hooks::Prefs prefs = hooks::ReadPrefs(e);
  bool on = prefs.consent;
  // Hooks that are already in place, even partly, count as much as recorded consent.
  for (const auto& [id, set] : o_.HookSets ? o_.HookSets() : hooks::Sets(e))
    if (set.state != "none") on = true;
  // Only an explicit false matters here; a stored true does not switch anything on by itself.
  if (prefs.autoOn && !*prefs.autoOn) on = false;
  return Json{{"upgrade", VersionInfo().to_json()}, {"hooksAuto", on}};
}

void Admin::start(ResponseWriter& w) {
  std::lock_guard lk(mu_);
  upgrade::Status cur = statusLocked();
  if (underWay(cur)) {
    Json body = statusBody(cur);
    // Asking again during an upgrade is not an error: the caller gets the running one's status and
    // can follow that.
    body["already"] = true;
    writeJSON(w, 202, body, kNoStore);
    return;
  }
  if (auto check = upgrade::Eligible(machine()); !check.Can) {
    writeJSON(w, 409, Json{{"error", check.Why}, {"why", check.Why}, {"detail", check.Detail}});
    return;
  }
  int64_t now = nowMs();
  std::vector<int64_t> kept;
  for (int64_t t : cur.Starts)
    if (now - t < kHour) kept.push_back(t);
  int64_t wait = 0;
  if (!kept.empty()) {
    // Two waits apply and the longer wins. A start 10 s ago leaves 30 - 10 = 20 s; with six starts
    // in the last hour, the oldest 50 minutes ago, it is 10 minutes.
    wait = kApart - (now - *std::max_element(kept.begin(), kept.end()));
    if (int(kept.size()) >= kPerHour) wait = std::max(wait, kHour - (now - *std::min_element(kept.begin(), kept.end())));
  }
  if (wait > 0) {
    // Rounds up so that the caller never returns too early or is told 0: 500 ms gives 1, 20,000 ms
    // gives 21.
    int64_t seconds = wait / 1000 + 1;
    writeJSON(w, 429, Json{{"error", "too many upgrades; try again later"}, {"retryAfter", seconds}},
              {{"retry-after", std::to_string(seconds)}});
    return;
  }
  upgrade::Status fresh;
  fresh.ID = random_hex(8);
  fresh.State = "checking";
  fresh.From = o_.Version;
  fresh.StartedAt = now;
  fresh.Starts = kept;
  fresh.Starts.push_back(now);
  // Stored before the process starts, because that process may move the record on and a later
  // write from here would set it back.
  if (auto wr = upgrade::Write(fresh); !wr) {
    writeJSON(w, 500, Json{{"error", wr.error().message()}});
    return;
  }
  // Begins as a failure, so that an absent Start takes the same path as one that fails.
  Result<> started = fail("no way to start an upgrade here");
  if (o_.Start) started = o_.Start(fresh.ID);
  if (!started) {
    fresh.State = "failed";
    fresh.Reason = "Could not start the upgrade: " + started.error().message();
    fresh.FinishedAt = nowMs();
    // Nothing was replaced, so the old version still runs. The attempt stays in Starts and counts
    // towards the limits.
    fresh.RolledBack = true;
    fresh.Version = o_.Version;
    (void)upgrade::Write(fresh);
    writeJSON(w, 500, statusBody(fresh));
    return;
  }
  // The upgrade process may have moved the record on already.
  writeJSON(w, 202, statusBody(upgrade::Read()), kNoStore);
}

Json Admin::hooksBody(const std::vector<HookResult>* results) const {
  hooks::Env e = env();
  Json sets = Json::object();
  for (const auto& [id, set] : hooks::Sets(e)) sets[id] = set.toJson();
  Json j;
  j["hookSets"] = sets;
  // The stored choice, true when none was made; autoOn beside it is what hooks::AutoOn reports.
  j["auto"] = hooks::ReadPrefs(e).autoOn.value_or(true);
  j["autoOn"] = hooks::AutoOn(e);
  if (results) {
    Json list = Json::array();
    bool restart = false;
    for (const auto& res : *results) {
      list.push_back(res.to_json());
      restart = restart || res.changed;
    }
    j["results"] = list;
    j["restartNeeded"] = restart;
  }
  return j;
}

void Admin::installHooks(ResponseWriter& w, Request& r) {
  if (!sameSite(w, r)) return;
  std::set<std::string> names;
  if (auto b = bodyObject(r); b && b->contains("agents") && (*b)["agents"].is_array()) {
    // Gathered apart and taken over only when every entry is a string: ["a", 3] leaves names
    // empty, which below means no choice was made.
    std::set<std::string> got;
    bool good = true;
    for (const auto& n : (*b)["agents"]) {
      if (!n.is_string()) {
        good = false;
        break;
      }
      got.insert(to_lower(n.get<std::string>()));
    }
    // A list that does not decode names no agent, like a body that does not.
    if (good) names = std::move(got);
  }
  hooks::Env e = env();
  std::vector<HookResult> results;
  bool matched = false, anyOK = false;
  for (const auto& a : hooks::Agents()) {
    // Without names, the agents found or already partly hooked are taken. A named agent is
    // installed without asking whether it was found.
    if (!a.Hookable()) continue;
    if (names.empty()) {
      // Partly there already counts as found: the rest of the set belongs with it.
      if (!a.Found(e) && a.Info(e).state == "none") continue;
    } else if (!names.count(a.ID)) {
      continue;
    }
    matched = true;
    hooks::Outcome out = a.Install(e);
    HookResult res{a.ID, a.Name, out.res.File, out.res.Changed, out.res.Backup, out.res.Note, ""};
    if (out.err) res.error = out.err->message();
    else anyOK = true;
    results.push_back(std::move(res));
  }
  // One known name is enough to go on, and unknown ones beside it are passed over. With no names
  // and no agent found, the answer is 200 with an empty list.
  if (!names.empty() && !matched) {
    writeJSON(w, 400, Json{{"error", "no agent kelm can hook by that name"}});
    return;
  }
  // Consent is recorded only once at least one install succeeded.
  if (anyOK) (void)hooks::RecordConsent(e);
  if (o_.HooksChanged) o_.HooksChanged();
  writeJSON(w, 200, hooksBody(&results), kNoStore);
}

void Admin::setAuto(ResponseWriter& w, Request& r) {
  if (!sameSite(w, r)) return;
  auto b = bodyObject(r);
  // Only a JSON boolean will do; "true" as a string or 1 is refused, and nothing is stored.
  if (!b || !b->contains("auto") || !(*b)["auto"].is_boolean()) {
    writeJSON(w, 400, Json{{"error", "send {\"auto\": true} or {\"auto\": false}"}});
    return;
  }
  if (auto set = hooks::SetAuto(env(), (*b)["auto"].get<bool>()); !set) {
    writeJSON(w, 500, Json{{"error", set.error().message()}});
    return;
  }
  // The body reads the settings again, so it shows what was stored, not what was asked for.
  writeJSON(w, 200, hooksBody(nullptr), kNoStore);
}

}  // namespace kelm::admin

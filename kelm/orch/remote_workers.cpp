// The worker's side of workers for other machines: the accept-remote switch,
// the worker paths and the report of a worker.

#include "kelm/orch/remote_workers.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "kelm/base/format.hpp"
#include "kelm/docs/rules.hpp"
#include "kelm/orch/copies.hpp"
#include "kelm/base/jsonfields.hpp"
#include "kelm/orch/membership_internal.hpp"
#include "kelm/orch/questions.hpp"

namespace kelm::orch {

using fields::get;
using fields::put;

namespace {

constexpr std::size_t kStartBody = 262144, kSendBody = 2162688, kAdoptBody = 8192, kSmallBody = 4096;

void remoteWorkersNotAllowed(ResponseWriter& w) { orch::writeJSON(w, 405, Json{{"error", "method not allowed"}}); }

// One JSON value from at most limit bytes of the body; a value cut short by
// the limit does not decode.
std::optional<Json> decodeUpTo(const Request& r, std::size_t limit) {
  std::string_view body(r.body);
  if (body.size() > limit) body = body.substr(0, limit);
  Json out;
  nlohmann::detail::json_sax_dom_parser<Json> dom(out, false);
  bool ok = Json::sax_parse(body.begin(), body.end(), &dom, nlohmann::detail::input_format_t::json, false);
  if (!ok || out.is_discarded()) return std::nullopt;
  return out;
}

std::string localNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s(buf, n);
  if (s.size() >= 5) s.insert(s.size() - 2, ":");  // +0100 → +01:00
  return s;
}

int64_t remoteWorkersNumber(const std::string& s) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && p == s.data() + s.size() ? n : 0;
}

void notYours(ResponseWriter& w, const Request& r, const Pane& p) {
  std::string from = r.header.get("X-Kelm-From");
  orch::writeJSON(w, 409, Json{{"error", p.ID + " is not a worker of " + from + " now (it works for " + p.Parent + ")"},
                               {"reason", "not-your-worker"}});
}

Context requestContext(const Request& r) {
  Context c;
  c.ctx = mux::Ctx().with_timeout(std::chrono::seconds(240));
  c.by = callerMachine(r).value_or("");
  return c;
}

std::string remoteWorkersWords(const std::string& s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out += (out.empty() ? "" : " ") + s.substr(i, j - i);
    i = j;
  }
  return out;
}

}  // namespace

// --- the switch ----------------------------------------------------------------

std::string AcceptRemotePath() { return Dir() + "/accept-remote"; }

bool AcceptRemote() {
  struct stat st {};
  return ::stat(AcceptRemotePath().c_str(), &st) == 0;
}

namespace {
std::atomic<uint64_t> acceptRemoteWrites{0};
}

uint64_t AcceptRemoteWrites() { return acceptRemoteWrites.load(); }

Result<> SetAcceptRemote(bool on) {
  // Counted whether it worked or not: a failure may still have changed the file.
  struct Count {
    ~Count() { ++acceptRemoteWrites; }
  } count;
  if (!on) {
    if (::unlink(AcceptRemotePath().c_str()) != 0 && errno != ENOENT)
      return fail("remove " + AcceptRemotePath() + ": " + std::strerror(errno));
    return {};
  }
  if (auto r = makePrivateDir(Dir()); !r) return r;
  return write_file_atomic(AcceptRemotePath(), localNow() + "\n", 0600);
}

// --- wire records ----------------------------------------------------------------

Json ToJSON(const RemoteStartRequest& r) {
  Json j{{"agent", r.Agent}, {"task", r.Task}};
  put(j, "name", r.Name);
  j["parent"] = r.Parent;
  j["run"] = r.Run;
  put(j, "cwd", r.Cwd);
  put(j, "session", r.Session);
  if (!r.Owns.empty()) j["owns"] = r.Owns;
  if (r.Worktree) j["worktree"] = true;
  if (r.AnySize) j["anySize"] = true;
  put(j, "fan", r.Fan);
  if (r.Depth) j["depth"] = r.Depth;
  if (r.Chain) j["chain"] = r.Chain;
  return j;
}

std::optional<RemoteStartRequest> RemoteStartRequestFromJSON(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  RemoteStartRequest r;
  if (!(get(j, "agent", r.Agent) && get(j, "task", r.Task) && get(j, "name", r.Name) && get(j, "parent", r.Parent) &&
        get(j, "run", r.Run) && get(j, "cwd", r.Cwd) && get(j, "session", r.Session) && get(j, "owns", r.Owns) &&
        get(j, "worktree", r.Worktree) && get(j, "anySize", r.AnySize) && get(j, "fan", r.Fan) &&
        get(j, "depth", r.Depth) && get(j, "chain", r.Chain)))
    return std::nullopt;
  return r;
}

Json ToJSON(const remoteAdoptRequest& r) {
  Json j{{"parent", r.Parent}, {"run", r.Run}};
  put(j, "parentName", r.ParentName);
  put(j, "parentMachine", r.ParentMachine);
  if (r.Tell) j["tell"] = *r.Tell;
  if (r.Depth) j["depth"] = r.Depth;
  put(j, "about", r.About);
  if (r.NoBrief) j["noBrief"] = true;
  return j;
}

std::optional<remoteAdoptRequest> remoteAdoptRequestFromJSON(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  remoteAdoptRequest r;
  if (!(get(j, "parent", r.Parent) && get(j, "run", r.Run) && get(j, "parentName", r.ParentName) &&
        get(j, "parentMachine", r.ParentMachine) && get(j, "tell", r.Tell) && get(j, "depth", r.Depth) &&
        get(j, "about", r.About) && get(j, "noBrief", r.NoBrief)))
    return std::nullopt;
  return r;
}

// --- who asks ------------------------------------------------------------------

std::optional<std::string> callerMachine(const Request& r) {
  // Only a token the router verified makes a caller local: a login cookie
  // proves the account, not the machine, and a header proves nothing.
  if (r.owner) return std::nullopt;
  return std::string(trim(r.header.get("X-Kelm-From")));
}

std::optional<Error> remoteAllowed(const Request& r) {
  if (!callerMachine(r)) return std::nullopt;
  if (AcceptRemote()) return std::nullopt;
  return refuse(ErrorKind::Refused, "not-accepting",
                "this machine does not take workers from other machines: kelm orch accept-remote on");
}

bool fromParent(const Request& r, const Pane& p) {
  auto from = callerMachine(r);
  if (!from) return true;
  return !from->empty() && p.Parent.starts_with(*from + "/");
}

bool sameMachine(const std::string& a, const std::string& b) {
  std::size_t i = a.find('/'), j = b.find('/');
  return i != std::string::npos && j != std::string::npos && a.substr(0, i) == b.substr(0, j);
}

void writeAdopt(ResponseWriter& w, const OpResult<AdoptResult>& res) {
  if (!res) return writeError(w, res.error());
  orch::writeJSON(w, 200, res->reply());
}

std::size_t RemoteBodyLimit(const Request& r) {
  if (r.path.starts_with("/api/orch/workers/") && r.path.ends_with("/send")) return kSendBody;
  return 0;
}

// --- the report -------------------------------------------------------------------

Result<RemoteWorker> Adopter::Report(const mux::Ctx& ctx, const std::string& pane) {
  std::shared_ptr<remoteStart> rec;
  orch::RemoteWorker w;
  w.ID = pane;
  w.Stage = "started";
  {
    std::lock_guard lk(mu_);
    if (auto it = starting.find(pane); it != starting.end()) {
      rec = it->second;
      w.Stage = rec->stage;
      w.Error = rec->err;
    }
  }
  auto p = remotePane(ctx, pane);
  if (!p) {
    // A pane that is still listed has not exited, even one started here:
    // released since, it is no one's worker from another machine now.
    bool listed = p.error().text() == notRemoteWorker(pane);
    if ((rec && !listed) || p.error().text().starts_with("no pane")) {
      w.Exited = true;
      return w;
    }
    return fail(p.error().text());
  }
  w.Name = p->Name;
  w.Parent = p->Parent;
  w.Window = p->Window;
  w.Run = p->Run;
  if (!p->InRun.empty()) {
    w.Run = p->InRun;
    if (auto t = panes(ctx); t) w.Team = teamOf(*t, pane);
  }
  w.Key = tmuxOpt(ctx, pane, "@kelm-key");
  w.Done = tmuxOpt(ctx, pane, "@kelm-done") == "1";
  w.Summary = tmuxOpt(ctx, pane, "@kelm-summary");
  w.Outcome = tmuxOpt(ctx, pane, "@kelm-outcome");
  w.Task = tmuxOpt(ctx, pane, "@kelm-task");
  w.Branch = tmuxOpt(ctx, pane, "@kelm-worktree");
  w.Sent = remoteWorkersNumber(tmuxOpt(ctx, pane, "@kelm-sent"));
  w.About = tmuxOpt(ctx, pane, "@kelm-about");
  w.Brief = replaceAll(tmuxOpt(ctx, pane, "@kelm-brief"), "\\n", "\n");
  w.BriefState = tmuxOpt(ctx, pane, "@kelm-brief-state");
  w.BriefAt = remoteWorkersNumber(tmuxOpt(ctx, pane, "@kelm-brief-at"));
  if (o_.Agents) {
    auto agents = o_.Agents();
    if (auto it = agents.find(pane); it != agents.end()) w.Agent = it->second;
  }
  if (o_.State) {
    auto [state, since] = o_.State(pane);
    w.State = state;
    w.Since = since;
    std::string source = o_.Source ? o_.Source(pane) : "";
    if (!w.Done && (state == "done" || state == "error" || (state == "idle" && source == "interrupt"))) {
      auto j = stopOf(ctx, pane, state);
      w.StopReason = j.reason;
      w.StopWhy = j.why;
      w.ResetsAt = j.resetsAt;
    }
  }
  return w;
}

// --- the paths ------------------------------------------------------------------

RemoteMembers::RemoteMembers(Adopter& a) : a_(a) {}

// The pane and the action a worker path names: "/api/orch/workers/%3/send".
static std::pair<std::string, std::string> workerRef(const Request& r);

void RemoteMembers::routes(httpd::Table& t) {
  // Every method is refused as the service would: a caller not let in is
  // told so first, then a bad pane.
  auto refusal = [](bool paneFirst) {
    return [paneFirst](ResponseWriter& w, const Request& r) {
      if (auto refused = remoteAllowed(r)) return writeError(w, OpError(*refused));
      if (paneFirst && !ValidPaneID(workerRef(r).first)) return orch::writeJSON(w, 400, Json{{"error", "bad pane"}});
      remoteWorkersNotAllowed(w);
    };
  };
  t.add(httpd::refusing(httpd::exact("orch", "POST", "/api/orch/workers", KELM_HANDLER(RemoteMembers::start)),
                        refusal(false)));
  // What is sent to a worker carries a brief and its files; its entries go
  // first, as the rest of the worker paths would take it too.
  for (const char* suffix : {"/send", ""}) {
    httpd::Route byKey = httpd::prefix("orch", "GET", "/api/orch/workers/by-key/", KELM_HANDLER(RemoteMembers::byKey));
    byKey.suffix = suffix;
    if (*suffix) byKey.rules.bodyLimit = kSendBody;
    t.add(httpd::refusing(std::move(byKey), refusal(false)));
  }
  httpd::Route send = httpd::prefix("orch", "POST", "/api/orch/workers/", KELM_HANDLER(RemoteMembers::worker));
  send.suffix = "/send";
  send.rules.bodyLimit = kSendBody;
  t.add(httpd::refusing(std::move(send), refusal(true)));
  t.add(httpd::refusing(httpd::prefix("orch", "GET POST", "/api/orch/workers/", KELM_HANDLER(RemoteMembers::worker)),
                        refusal(true)));
}

Json RemoteMembers::levels() const { return Json{{"remoteWorkers", 1}, {"acceptRemote", AcceptRemote()}}; }

OpResult<AdoptResult> RemoteMembers::adopt(Context& c, const std::string& parent, const std::string& ref, bool tell,
                                           const std::string& about, bool noBrief) {
  return AdoptRemote(a_, c, parent, ref, tell, about, noBrief);
}

OpResult<AdoptResult> RemoteMembers::release(Context& c, const std::string& ref, bool tell) {
  return ReleaseRemote(a_, c, ref, tell);
}

OpResult<> RemoteMembers::reparent(Context& c, const std::string& run, const std::string& ref,
                                   const std::string& parent) {
  return Reparent(a_, c, run, ref, parent);
}

static std::pair<std::string, std::string> workerRef(const Request& r) {
  static const std::string prefix = "/api/orch/workers/";
  std::string rest = r.path.substr(std::min(r.path.size(), prefix.size()));
  std::size_t slash = rest.find('/');
  return {rest.substr(0, slash), slash == std::string::npos ? "" : rest.substr(slash + 1)};
}

void RemoteMembers::start(ResponseWriter& w, Request& r) {
  if (auto refusal = remoteAllowed(r)) return writeError(w, OpError(*refusal));
  mux::Ctx ctx = mux::Ctx().with_timeout(std::chrono::seconds(240));
  auto body = decodeUpTo(r, kStartBody);
  auto req = body ? RemoteStartRequestFromJSON(*body) : std::nullopt;
  if (!req) return orch::writeJSON(w, 400, Json{{"error", "bad body"}});
  auto res = a_.StartRemote(ctx, *req);
  if (!res) return httpd::writeError(w, res.error(), {{"cache-control", "no-store"}});
  orch::writeJSON(w, 200, ToJSON(*res));
}

void RemoteMembers::byKey(ResponseWriter& w, Request& r) {
  if (auto refusal = remoteAllowed(r)) return writeError(w, OpError(*refusal));
  static const std::string prefix = "/api/orch/workers/by-key/";
  // The key as sent: the path is decoded once more by the key lookup.
  std::string raw = r.raw_path.substr(std::min(r.raw_path.size(), std::string("/api/orch/workers/").size()));
  a_.serveByKey(w, r, raw.starts_with("by-key/") ? raw.substr(7) : r.path.substr(prefix.size()));
}

bool RemoteMembers::worker(ResponseWriter& w, Request& r) {
  const AdoptOptions& o = a_.options();
  if (auto refusal = remoteAllowed(r)) {
    writeError(w, OpError(*refusal));
    return true;
  }
  mux::Ctx ctx = mux::Ctx().with_timeout(std::chrono::seconds(240));
  auto [pane, action] = workerRef(r);
  if (!ValidPaneID(pane)) return orch::writeJSON(w, 400, Json{{"error", "bad pane"}}), true;
  if (action.empty() && r.method == "GET") {
    auto rep = a_.Report(ctx, pane);
    if (!rep) return orch::writeJSON(w, 404, Json{{"error", rep.error().message()}}), true;
    orch::writeJSON(w, 200, ToJSON(*rep));
    return true;
  }
  if (r.method != "POST") return remoteWorkersNotAllowed(w), true;
  auto workerPane = [&](const char* reason) -> std::optional<Pane> {
    auto p = a_.remotePane(ctx, pane);
    if (!p) {
      Json e{{"error", p.error().text()}};
      if (reason) e["reason"] = reason;
      orch::writeJSON(w, 404, e);
      return std::nullopt;
    }
    return *p;
  };

  if (action == "send") {
    auto body = decodeUpTo(r, kSendBody);
    std::string text;
    std::optional<remoteDoc> doc;
    bool ok = body && body->is_object() && get(*body, "text", text);
    if (ok)
      if (auto it = body->find("doc"); it != body->end() && !it->is_null()) {
        remoteDoc d;
        ok = it->is_object() && get(*it, "title", d.Title) && get(*it, "content", d.Content) &&
             get(*it, "from", d.From) && get(*it, "note", d.Note);
        if (ok) doc = std::move(d);
      }
    if (!ok || (trim(text).empty() && !doc)) return orch::writeJSON(w, 400, Json{{"error", "no text"}}), true;
    if (doc)
      if (auto bad = docs::Check(doc->Content))
        return orch::writeJSON(w, 400, Json{{"error", "doc: " + *bad}}), true;
    auto p = workerPane(nullptr);
    if (!p) return true;
    if (!fromParent(r, *p)) return notYours(w, r, *p), true;
    std::string line = text, kept;
    if (doc) {
      auto file = WriteSent(p->Run, p->Name, doc->Content, std::chrono::system_clock::now());
      if (!file) return orch::writeJSON(w, 500, Json{{"error", "keep the copy: " + file.error().message()}}), true;
      kept = *file;
      std::string sender = remoteWorkersWords(doc->From);
      if (std::string from = r.header.get("X-Kelm-From"); !from.empty())
        sender = std::string(trim(sender + " on " + from));
      std::string folder;
      if (o.Tmux)
        if (auto out = o.Tmux->Run(ctx, {"display-message", "-p", "-t", pane, "#{pane_current_path}"}))
          folder = std::string(trim(*out));
      std::string base = kept.substr(kept.rfind('/') + 1);
      std::string copy = folder.empty() ? "" : ProjectCopy(folder, p->Run, "sent/" + base, doc->Content);
      std::string title = trim(doc->Title).empty() ? docs::TitleFor(doc->Content, "") : doc->Title;
      line = SentLine(sender, copy.empty() ? kept : copy, title, int64_t(doc->Content.size()), doc->Note);
    }
    int64_t at = unix_millis();
    auto answer = o.Deliver ? o.Deliver(ctx, pane, line)
                            : Result<Json>(fail(Error(ErrorKind::NotBuilt, "this kelm cannot type into panes")));
    if (answer) {
      if (o.Tmux) (void)o.Tmux->Run(ctx, {"set-option", "-pu", "-t", pane, "@kelm-done"});
      (void)a_.set(ctx, pane, {"@kelm-sent", std::to_string(at)});
      Json out{{"ok", true}, {"id", pane}, {"result", *answer}};
      if (doc) out["file"] = kept;
      orch::writeJSON(w, 200, out);
      return true;
    }
    Json out = httpd::errorBody(answer.error());
    if (doc) out["file"] = kept;
    orch::writeJSON(w, httpd::statusOf(answer.error().kind()), out);
    return true;
  }
  if (action == "about") {
    auto body = decodeUpTo(r, kSmallBody);
    std::string about;
    if (!body || !body->is_object() || !get(*body, "about", about))
      return orch::writeJSON(w, 400, Json{{"error", "bad body"}}), true;
    auto p = workerPane(nullptr);
    if (!p) return true;
    if (!fromParent(r, *p)) return notYours(w, r, *p), true;
    std::string cleaned = CleanAbout(about);
    if (!cleaned.empty()) (void)a_.set(ctx, pane, {"@kelm-about", cleaned});
    else if (o.Tmux) (void)o.Tmux->Run(ctx, {"set-option", "-pu", "-t", pane, "@kelm-about"});
    orch::writeJSON(w, 200, Json{{"ok", true}, {"id", pane}, {"about", cleaned}});
    return true;
  }
  if (action == "release") {
    auto body = decodeUpTo(r, kSmallBody);
    std::optional<bool> tell;
    if (body && body->is_object()) (void)get(*body, "tell", tell);
    auto p = workerPane("not-remote-worker");
    if (!p) return true;
    // The login cookie proves the account, not the machine: a release, like
    // a message, comes from the worker's own coordinating machine.
    if (!fromParent(r, *p)) return notYours(w, r, *p), true;
    Context c = requestContext(r);
    auto res = Release(a_, c, pane, tell.value_or(true));
    writeAdopt(w, res);
    return true;
  }
  if (action == "adopt") {
    auto body = decodeUpTo(r, kAdoptBody);
    auto req = body ? remoteAdoptRequestFromJSON(*body) : std::nullopt;
    if (!req) return orch::writeJSON(w, 400, Json{{"error", "bad body"}}), true;
    Context c = requestContext(r);
    writeAdopt(w, adoptFor(a_, c, pane, *req, callerMachine(r)));
    return true;
  }
  if (action == "name") {
    auto body = decodeUpTo(r, kSmallBody);
    std::string name;
    if (!body || !body->is_object() || !get(*body, "name", name))
      return orch::writeJSON(w, 400, Json{{"error", "bad body"}}), true;
    auto p = workerPane(nullptr);
    if (!p) return true;
    if (!fromParent(r, *p)) return notYours(w, r, *p), true;
    Context c;
    c.ctx = ctx;
    auto res = SetName(a_, c, pane, name);
    if (!res) {
      if (res.error().refusal) writeError(w, res.error());
      else orch::writeJSON(w, 502, Json{{"error", res.error().text()}});
      return true;
    }
    orch::writeJSON(w, 200, Json{{"ok", true}, {"id", res->id}, {"name", res->name}, {"was", res->was}});
    return true;
  }
  if (action == "stop") {
    auto p = workerPane(nullptr);
    if (!p) return true;
    if (!fromParent(r, *p)) return notYours(w, r, *p), true;
    auto k = o.Tmux ? o.Tmux->Run(ctx, {"kill-pane", "-t", pane}) : Result<std::string>(fail("no tmux"));
    if (!k) return orch::writeJSON(w, 500, Json{{"error", k.error().message()}}), true;
    orch::writeJSON(w, 200, Json{{"ok", true}, {"id", pane}});
    return true;
  }
  remoteWorkersNotAllowed(w);
  return true;
}

}  // namespace kelm::orch

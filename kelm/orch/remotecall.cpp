#include "kelm/orch/remotecall.hpp"

#include <re2/re2.h>

#include "kelm/base/format.hpp"
#include "kelm/orch/adopter.hpp"
#include "kelm/base/jsonfields.hpp"

namespace kelm::orch {

using fields::get;
using fields::put;

Json ToJSON(const TeamInfo& t) { return Json{{"run", t.Run}, {"members", t.Members}}; }

Json ToJSON(const RemoteWorker& w) {
  Json j = Json::object();
  j["id"] = w.ID;
  j["name"] = w.Name;
  j["run"] = w.Run;
  j["parent"] = w.Parent;
  j["agent"] = w.Agent;
  j["window"] = w.Window;
  put(j, "key", w.Key);
  j["stage"] = w.Stage;
  put(j, "error", w.Error);
  j["state"] = w.State;
  j["since"] = w.Since;
  j["done"] = w.Done;
  put(j, "outcome", w.Outcome);
  put(j, "stopReason", w.StopReason);
  put(j, "stopWhy", w.StopWhy);
  put(j, "resetsAt", w.ResetsAt);
  put(j, "summary", w.Summary);
  put(j, "sent", w.Sent);
  put(j, "task", w.Task);
  put(j, "branch", w.Branch);
  put(j, "exited", w.Exited);
  if (w.Team) j["team"] = ToJSON(*w.Team);
  put(j, "about", w.About);
  put(j, "brief", w.Brief);
  put(j, "briefState", w.BriefState);
  put(j, "briefAt", w.BriefAt);
  return j;
}

std::optional<RemoteWorker> RemoteWorkerFromJSON(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  RemoteWorker w;
  bool ok = get(j, "id", w.ID) && get(j, "name", w.Name) && get(j, "run", w.Run) && get(j, "parent", w.Parent) &&
            get(j, "agent", w.Agent) && get(j, "window", w.Window) && get(j, "key", w.Key) &&
            get(j, "stage", w.Stage) && get(j, "error", w.Error) && get(j, "state", w.State) &&
            get(j, "since", w.Since) && get(j, "done", w.Done) && get(j, "outcome", w.Outcome) &&
            get(j, "stopReason", w.StopReason) && get(j, "stopWhy", w.StopWhy) && get(j, "resetsAt", w.ResetsAt) &&
            get(j, "summary", w.Summary) && get(j, "sent", w.Sent) && get(j, "task", w.Task) &&
            get(j, "branch", w.Branch) && get(j, "exited", w.Exited) && get(j, "about", w.About) &&
            get(j, "brief", w.Brief) && get(j, "briefState", w.BriefState) && get(j, "briefAt", w.BriefAt);
  if (!ok) return std::nullopt;
  if (auto it = j.find("team"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    TeamInfo t;
    if (!get(*it, "run", t.Run) || !get(*it, "members", t.Members)) return std::nullopt;
    w.Team = t;
  }
  return w;
}

bool ValidWorkerRef(std::string_view ref) {
  static const RE2 re("^[a-z0-9-]{1,64}/%[0-9]{1,9}$");
  return RE2::FullMatch(re2::StringPiece(ref.data(), ref.size()), re);
}

std::optional<std::pair<std::string, std::string>> remoteChild(std::string_view ref) {
  if (!ValidWorkerRef(ref)) return std::nullopt;
  std::size_t slash = ref.find('/');
  return std::pair{std::string(ref.substr(0, slash)), std::string(ref.substr(slash + 1))};
}

bool askedByParent(const httpd::Request& r, const Pane& p) {
  if (!r.header.has("X-Kelm-From")) return true;
  return p.Parent.starts_with(r.header.get("X-Kelm-From") + "/");
}

std::string Adopter::machineLabel(const std::string& slug) const {
  if (!o_.MachineName) return slug;
  std::string name = o_.MachineName(slug);
  if (name.empty() || name == slug) return slug;
  return name + " (" + slug + ")";
}

OpResult<> Adopter::remoteCall(const mux::Ctx& ctx, const std::string& slug, const std::string& method,
                               const std::string& path, const std::optional<Json>& body, Json* answer) {
  if (!o_.Remote || !o_.Self || o_.Self().empty())
    return std::unexpected(OpError(
        refuse(ErrorKind::NotBuilt, "no-account",
               "this machine is not on an account, so it cannot reach other machines (kelm login)")));
  auto res = o_.Remote(ctx, slug, method, path, body);
  if (!res)
    return std::unexpected(
        OpError(refuse(ErrorKind::Upstream, "unreachable", "could not reach " + slug + ": " + res.error().message())));
  auto [status, text] = *res;
  Json j = Json::parse(text, nullptr, false);
  if (status == 200) {
    if (answer && !j.is_discarded()) *answer = std::move(j);
    return {};
  }
  std::string err, reason;
  if (j.is_object()) {
    (void)get(j, "error", err);
    (void)get(j, "reason", reason);
  }
  if (status == 404 && reason.empty() && err.find("pane") == std::string::npos)
    return std::unexpected(OpError(
        refuse(ErrorKind::NotBuilt, "too-old",
               slug + "'s kelm does not take workers from other machines yet: kelm upgrade there")));
  if (reason == "not-accepting")
    return std::unexpected(OpError(
        refuse(ErrorKind::Refused, "not-accepting",
               slug + " does not take workers from other machines. On it: kelm orch accept-remote on")));
  // The other agent's refusal stands as its own; a status no kind of ours
  // tells of (its gate's 401, a relay's 504) is that machine failing us.
  ErrorKind kind = httpd::kindOf(status);
  if (kind == ErrorKind::Other && status != 500) kind = ErrorKind::Upstream;
  return std::unexpected(OpError(refuse(kind, reason.empty() ? "remote" : reason,
                                        slug + ": " + (err.empty() ? "HTTP " + std::to_string(status) : err))));
}

std::string notRemoteWorker(const std::string& pane) { return pane + " is not a worker for another machine"; }

OpResult<Pane> Adopter::remotePane(const mux::Ctx& ctx, const std::string& pane) const {
  auto t = panes(ctx);
  if (!t) return std::unexpected(OpError(t.error()));
  auto it = t->find(pane);
  if (it == t->end()) return std::unexpected(OpError(Error("no pane " + pane)));
  if (it->second.Role != "worker" || !ValidWorkerRef(it->second.Parent))
    return std::unexpected(OpError(Error(notRemoteWorker(pane))));
  return it->second;
}

}  // namespace kelm::orch

// The paths of membership: adopt and release, about lines, names and a pane's
// parent status.

#include "kelm/orch/membership.hpp"

#include "kelm/orch/membership_internal.hpp"
#include "kelm/orch/rebind.hpp"
#include "kelm/orch/remote_workers.hpp"

namespace kelm::orch {

namespace {

void notAllowed(ResponseWriter& w) { orch::writeJSON(w, 405, Json{{"error", "method not allowed"}}); }

// The request body's text fields; false when one of them is not a text.
bool texts(const Json& body, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  if (!body.is_object()) return false;
  for (auto& [k, out] : fields) {
    auto it = body.find(k);
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
  }
  return true;
}

void answerFailure(ResponseWriter& w, const OpError& e) {
  if (e.refusal) writeError(w, e);
  else orch::writeJSON(w, 502, Json{{"error", e.text()}});
}

bool remoteRef(const std::string& pane) { return pane.find('/') != std::string::npos; }

}  // namespace

Membership::Membership(Adopter& a, RemoteMembers& remote) : a_(a), remote_(remote) {}

void Membership::routes(httpd::Table& t) {
  httpd::addPaths(t, "orch", {"/api/orch/adopt", "/api/orch/release", "/api/orch/about", "/api/orch/name"}, self());
  t.add(httpd::prefix("orch", "", "/api/orch/parents/", self()));
}

Json Membership::levels() const { return Json{{"adopt", 1}, {"parents", 1}, {"adoptBrief", 1}, {"rename", 1}}; }

OpResult<AdoptResult> Membership::adopt(Context& c, const std::string& parent, const std::string& child, bool tell,
                                        const std::string& about, bool noBrief) {
  if (remoteRef(child)) return remote_.adopt(c, parent, child, tell, about, noBrief);
  return Adopt(a_, c, parent, child, tell, about, noBrief);
}

OpResult<AdoptResult> Membership::release(Context& c, const std::string& pane, bool tell) {
  if (remoteRef(pane)) return remote_.release(c, pane, tell);
  return Release(a_, c, pane, tell);
}

OpResult<std::string> Membership::about(Context& c, const std::string& pane, const std::string& text) {
  return SetAbout(a_, c, pane, text);
}

OpResult<RenameResult> Membership::rename(Context& c, const std::string& id, const std::string& name) {
  return SetName(a_, c, id, name);
}

OpResult<> Membership::reparent(Context& c, const std::string& run, const std::string& child,
                                const std::string& parent) {
  return remote_.reparent(c, run, child, parent);
}

bool Membership::ServeHTTP(ResponseWriter& w, Request& r) {
  const std::string& p = r.path;
  if (p == "/api/orch/adopt" || p == "/api/orch/release") return serveChange(w, r), true;
  bool aboutLine = p == "/api/orch/about";
  if (aboutLine || p == "/api/orch/name") {
    if (r.method != "POST") return notAllowed(w), true;
    auto body = decodeSmall(r);
    std::string pane, text, by;
    if (!body || !texts(*body, {{"pane", &pane}, {aboutLine ? "about" : "name", &text}, {"by", &by}}))
      return orch::writeJSON(w, 400, Json{{"error", "bad body"}}), true;
    Context c;
    c.by = by;
    if (aboutLine) {
      auto res = about(c, pane, text);
      if (!res) return answerFailure(w, res.error()), true;
      orch::writeJSON(w, 200, Json{{"ok", true}, {"pane", pane}, {"about", *res}});
      return true;
    }
    auto res = rename(c, pane, text);
    if (!res) return answerFailure(w, res.error()), true;
    orch::writeJSON(w, 200, Json{{"ok", true}, {"id", res->id}, {"name", res->name}, {"was", res->was}});
    return true;
  }
  return serveParent(a_, w, r);
}

void Membership::serveChange(ResponseWriter& w, Request& r) {
  bool adopting = r.path == "/api/orch/adopt";
  if (r.method != "POST") return notAllowed(w);
  auto body = decodeSmall(r);
  if (!body || !body->is_object()) return orch::writeJSON(w, 400, Json{{"error", "bad body"}});
  auto flag = [&](const char* k, std::optional<bool>& out) {
    auto it = body->find(k);
    if (it == body->end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  std::string parent, child, pane, about, by;
  std::optional<bool> tell, noBrief;
  if (!(texts(*body, {{"parent", &parent}, {"child", &child}, {"pane", &pane}, {"about", &about}, {"by", &by}}) &&
        flag("tell", tell) && flag("noBrief", noBrief)))
    return orch::writeJSON(w, 400, Json{{"error", "bad body"}});
  Context c;
  c.by = by;
  bool t = tell.value_or(true);
  auto res = adopting ? adopt(c, parent, child, t, about, noBrief.value_or(false)) : release(c, pane, t);
  if (!res) writeError(w, res.error());
  else orch::writeJSON(w, 200, res->reply());
}

}  // namespace kelm::orch

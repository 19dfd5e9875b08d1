// The paths of membership: adopt and release (through the router's own
// handler), about lines, names and a pane's parent status.

#include "kelm/orch/membership.hpp"

#include "kelm/orch/membership_internal.hpp"
#include "kelm/orch/rebind.hpp"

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

}  // namespace

void MountMembership(Adopter& a) {
  auto& m = a.membership;
  m.Adopt = [&a](Context& c, const std::string& parent, const std::string& child, bool tell, const std::string& about,
                 bool noBrief) -> OpResult<Json> {
    auto r = Adopt(a, c, parent, child, tell, about, noBrief);
    if (!r) return std::unexpected(r.error());
    return r->reply();
  };
  m.Release = [&a](Context& c, const std::string& pane, bool tell) -> OpResult<Json> {
    auto r = Release(a, c, pane, tell);
    if (!r) return std::unexpected(r.error());
    return r->reply();
  };
  // Workers on other machines are adopted and released by the remote side.
  if (!m.AdoptRemote)
    m.AdoptRemote = [](Context&, const std::string&, const std::string&, bool, const std::string&,
                       bool) -> OpResult<Json> {
      return std::unexpected(AdoptError{501, "no-account", "workers on other machines cannot be adopted from here"});
    };
  if (!m.ReleaseRemote)
    m.ReleaseRemote = [](Context&, const std::string&, bool) -> OpResult<Json> {
      return std::unexpected(AdoptError{501, "no-account", "workers on other machines cannot be released from here"});
    };

  a.paths.push_back([&a](ResponseWriter& w, Request& r) {
    if (r.path != "/api/orch/about") return false;
    if (r.method != "POST") return notAllowed(w), true;
    auto body = decodeSmall(r);
    std::string pane, about, by;
    if (!body || !texts(*body, {{"pane", &pane}, {"about", &about}, {"by", &by}}))
      return orch::writeJSON(w, 400, Json{{"error", "bad body"}}), true;
    Context c;
    c.by = by;
    auto res = SetAbout(a, c, pane, about);
    if (!res) return answerFailure(w, res.error()), true;
    orch::writeJSON(w, 200, Json{{"ok", true}, {"pane", pane}, {"about", *res}});
    return true;
  });
  a.paths.push_back([&a](ResponseWriter& w, Request& r) {
    if (r.path != "/api/orch/name") return false;
    if (r.method != "POST") return notAllowed(w), true;
    auto body = decodeSmall(r);
    std::string pane, name, by;
    if (!body || !texts(*body, {{"pane", &pane}, {"name", &name}, {"by", &by}}))
      return orch::writeJSON(w, 400, Json{{"error", "bad body"}}), true;
    Context c;
    c.by = by;
    auto res = SetName(a, c, pane, name);
    if (!res) return answerFailure(w, res.error()), true;
    orch::writeJSON(w, 200, Json{{"ok", true}, {"id", res->id}, {"name", res->name}, {"was", res->was}});
    return true;
  });
  a.paths.push_back([&a](ResponseWriter& w, Request& r) { return serveParent(a, w, r); });
  for (const char* level : {"adopt", "parents", "adoptBrief", "rename"}) a.levels[level] = 1;
}

}  // namespace kelm::orch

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

// A refusal is answered by writeError. An error without one is answered as 502 with its text.
void answerFailure(ResponseWriter& w, const OpError& e) {
  if (e.refusal) writeError(w, e);
  else orch::writeJSON(w, 502, Json{{"error", e.text()}});
}

// A pane id of this machine such as "%4" has no slash; "pc/%9" names a pane on another machine.
bool remoteRef(const std::string& pane) { return pane.find('/') != std::string::npos; }

}  // namespace

Membership::Membership(Adopter& a, RemoteMembers& remote) : a_(a), remote_(remote) {}

// Each path is registered for one method, with notAllowed as its refusal. The parent path is a
// prefix, since the pane is the rest of the path.
void Membership::routes(httpd::Table& t) {
  t.add(httpd::refusing(httpd::exact("orch", "POST", "/api/orch/adopt", KELM_HANDLER(Membership::serveAdopt)), notAllowed));
  t.add(httpd::refusing(httpd::exact("orch", "POST", "/api/orch/release", KELM_HANDLER(Membership::serveRelease)),
                        notAllowed));
  t.add(httpd::refusing(httpd::exact("orch", "POST", "/api/orch/about", KELM_HANDLER(Membership::serveAbout)), notAllowed));
  t.add(httpd::refusing(httpd::exact("orch", "POST", "/api/orch/name", KELM_HANDLER(Membership::serveName)), notAllowed));
  t.add(httpd::refusing(httpd::prefix("orch", "GET", "/api/orch/parents/", "serveParent",
                                      [this](ResponseWriter& w, Request& r) { return serveParent(a_, w, r); }),
                        notAllowed));
}

Json Membership::levels() const { return Json{{"adopt", 1}, {"parents", 1}, {"adoptBrief", 1}, {"rename", 1}}; }

// Only the child decides where the work is done; the parent is passed on as it came.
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

void Membership::serveAdopt(ResponseWriter& w, Request& r) { serveChange(w, r, true); }

void Membership::serveRelease(ResponseWriter& w, Request& r) { serveChange(w, r, false); }

void Membership::serveAbout(ResponseWriter& w, Request& r) { serveLine(w, r, true); }

void Membership::serveName(ResponseWriter& w, Request& r) { serveLine(w, r, false); }

// About lines and names share one handler, since the bodies differ only in the key of the text. An
// absent pane or text is not refused here but goes on as an empty string.
void Membership::serveLine(ResponseWriter& w, Request& r, bool aboutLine) {
  {
    auto body = decodeSmall(r);
    std::string pane, text, by;
    if (!body || !texts(*body, {{"pane", &pane}, {aboutLine ? "about" : "name", &text}, {"by", &by}}))
      return orch::writeJSON(w, 400, Json{{"error", "bad body"}});
    Context c;
    c.by = by;
    // The work holds its own copies of the context and texts, because the lane may run it apart
    // from this call's locals. It is mutable since about and rename take the context by non-const
    // reference.
    auto act = [this, aboutLine, c, pane, text](ResponseWriter& lw) mutable {
      if (aboutLine) {
        auto res = about(c, pane, text);
        if (!res) return answerFailure(lw, res.error());
        return orch::writeJSON(lw, 200, Json{{"ok", true}, {"pane", pane}, {"about", *res}});
      }
      auto res = rename(c, pane, text);
      if (!res) return answerFailure(lw, res.error());
      orch::writeJSON(lw, 200, Json{{"ok", true}, {"id", res->id}, {"name", res->name}, {"was", res->was}});
    };
    // The same work runs either way; only the place differs. A reference with a slash goes to the
    // lane, a local pane is handled right here.
    if (remoteRef(pane)) return elsewhere(w, r, std::move(act));
    act(w);
  }
}

// Adopting and releasing share one body reader: an adoption uses parent, child, about and noBrief,
// a release uses pane, and both use tell and by.
void Membership::serveChange(ResponseWriter& w, Request& r, bool adopting) {
  auto body = decodeSmall(r);
  if (!body || !body->is_object()) return orch::writeJSON(w, 400, Json{{"error", "bad body"}});
  // Returns false only for a value that is present, not null and not a boolean. An absent flag
  // stays unset, so its default can be chosen later.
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
  // Both sides are told unless the body says otherwise, and a brief is asked for unless noBrief is
  // true. So {"tell": null} still tells, {"tell": false} is quiet, and {"tell": "no"} has already
  // been answered with 400.
  auto act = [this, adopting, c, parent, child, pane, about, t = tell.value_or(true),
              quiet = noBrief.value_or(false)](ResponseWriter& lw) mutable {
    auto res = adopting ? adopt(c, parent, child, t, about, quiet) : release(c, pane, t);
    if (!res) writeError(lw, res.error());
    else orch::writeJSON(lw, 200, res->reply());
  };
  // The test must look at the same field the work will use: child for an adoption, pane for a
  // release. Looking at the other one would let a call to another machine run outside the lane.
  if (remoteRef(adopting ? child : pane)) return elsewhere(w, r, std::move(act));
  act(w);
}

void Membership::elsewhere(ResponseWriter& w, Request& r, std::function<void(ResponseWriter&)> work) {
  // Longer than the calls of one change take together (an adopt may release
  // a stale claim and ask again), so only a queue that does not move ends here.
  lane_.serve(
      w, r, std::chrono::seconds(150), [work = std::move(work)](ResponseWriter& lw, Request&) { work(lw); },
      [](ResponseWriter& lw) {
        orch::writeJSON(lw, 503, Json{{"error", "other machines are slow to answer: try again in a moment"}});
      });
}

}  // namespace kelm::orch

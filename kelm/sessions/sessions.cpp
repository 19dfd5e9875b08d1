#include "kelm/sessions/sessions.hpp"

#include <thread>

#include <re2/re2.h>

#include "kelm/httpd/table.hpp"
#include "kelm/mux/tmux.hpp"
#include "kelm/terminal/terminal.hpp"
#include "kelm/views/views.hpp"

namespace kelm::sessions {
namespace {

using httpd::text;
using httpd::writeJSON;

const RE2& clientPath() {
  static const RE2 re("^/api/clients/([A-Za-z0-9-]+)$");
  return re;
}
const RE2& sessionPath() {
  static const RE2 re("^/api/sessions/([^/]+)$");
  return re;
}

}  // namespace

void Sessions::routes(httpd::Table& t) {
  auto clients = httpd::exact("sessions", "GET", "/api/clients", KELM_HANDLER(Sessions::clients));
  clients.io = true;
  t.add(std::move(clients));
  t.add(httpd::exact("sessions", "GET", "/api/windows", KELM_HANDLER(Sessions::windows)));
  // A new session's name and what it starts with.
  auto notAllowed = [](ResponseWriter& w) { text(w, 405, "method not allowed"); };
  t.add(httpd::refusing(httpd::with(httpd::exact("sessions", "GET", "/api/sessions", KELM_HANDLER(Sessions::listSessions)),
                                    {.bodyLimit = 65536}),
                        notAllowed));
  t.add(httpd::refusing(
      httpd::with(httpd::exact("sessions", "POST", "/api/sessions", KELM_HANDLER(Sessions::createSession)),
                  {.bodyLimit = 65536}),
      notAllowed));
  t.add(httpd::prefix("sessions", "DELETE", "/api/clients/", KELM_HANDLER(Sessions::dropClient)));
  t.add(httpd::prefix("sessions", "DELETE", "/api/sessions/", KELM_HANDLER(Sessions::killSession)));
}

std::pair<std::string, bool> Sessions::session(const std::string& name) const {
  if (opts_.Mux && opts_.Mux->ID() == "none") return {opts_.DefaultSession, true};
  std::string s = name.empty() ? opts_.DefaultSession : name;
  return {s, mux::ValidName(s)};
}

void Sessions::clients(ResponseWriter& w, Request&) {
  Json list = opts_.Clients ? opts_.Clients->Clients() : Json::array();
  writeJSON(w, 200, list, {{"cache-control", "no-store"}});
}

void Sessions::listSessions(ResponseWriter& w, Request&) {
  mux::Ctx ctx;
  {
    auto list = opts_.Mux->ListSessions(ctx);
    if (opts_.PaneAgents) {
      mux::AgentSessionIcons(list, opts_.PaneAgents);
      if (auto* t = mux::as<mux::Tmux>(*opts_.Mux))
        if (auto panes = t->PanesBySession(ctx))
          for (auto& s : list) {
            s.Agents = 0;
            if (auto it = panes->find(s.Name); it != panes->end())
              for (const auto& p : it->second)
                if (!opts_.PaneAgents(p).empty()) ++s.Agents;
          }
    }
    Json out = Json::array();
    for (const auto& s : list) out.push_back(s);
    writeJSON(w, 200, out);
  }
}

void Sessions::createSession(ResponseWriter& w, Request& r) {
  mux::Ctx ctx;
  {
    std::string name, agent, prompt;
    // Bodies over the limit read as nothing, like one that does not decode.
    if (r.body.size() <= 65536)
      if (auto j = parse_json(r.body); j && j->is_object()) {
        auto str = [&](const char* k) {
          auto it = j->find(k);
          return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        name = str("name");
        agent = str("agent");
        prompt = str("prompt");
      }
    if (!mux::ValidName(name)) {
      writeJSON(w, 400, Json{{"error", "name must match [A-Za-z0-9_-]{1,64}"}});
      return;
    }
    if ((!agent.empty() && agent != "shell") || !prompt.empty()) {
      if (opts_.Starter) return opts_.Starter->sessionWithAgent(w, name, agent, prompt);
      writeJSON(w, 501, Json{{"error", "starting a coding agent in a new session is not available yet"}});
      return;
    }
    if (auto made = opts_.Mux->CreateSession(ctx, name); !made) {
      writeJSON(w, 500, Json{{"error", made.error().message()}});
      return;
    }
    if (opts_.Changed) opts_.Changed();
    writeJSON(w, 200, Json{{"ok", true}, {"name", name}});
  }
}

void Sessions::windows(ResponseWriter& w, Request& r) {
  auto [s, ok] = session(r.query.get("session"));
  if (!ok) return writeJSON(w, 400, Json{{"error", "bad session"}});
  if (r.query.has("client") && !mux::ValidClient(r.query.get("client")))
    return writeJSON(w, 400, Json{{"error", "bad client id"}});
  auto list = opts_.Mux->ListWindows(mux::Ctx(), s, r.query.get("client"));
  if (opts_.PaneAgents) mux::AgentIcons(list, opts_.PaneAgents);
  Json out = Json::array();
  for (const auto& win : list) out.push_back(win);
  writeJSON(w, 200, out);
}

bool Sessions::dropClient(ResponseWriter& w, Request& r) {
  std::string id;
  if (!RE2::FullMatch(r.path, clientPath(), &id)) return false;
  if (opts_.Clients && opts_.Clients->Drop(id)) writeJSON(w, 200, Json{{"ok", true}});
  else writeJSON(w, 404, Json{{"error", "no such client"}});
  return true;
}

bool Sessions::killSession(ResponseWriter& w, Request& r) {
  std::string seg;
  if (!RE2::FullMatch(r.raw_path, sessionPath(), &seg)) return false;
  std::string name = httpd::unescape(seg).value_or("");
  if (!mux::ValidName(name)) {
    writeJSON(w, 400, Json{{"error", "bad name"}});
    return true;
  }
  (void)opts_.Mux->KillSession(mux::Ctx(), name);
  if (opts_.Changed) opts_.Changed();
  // The keeper's look after a close may wait on tmux: never on this request.
  if (opts_.Closed) std::thread(opts_.Closed).detach();
  writeJSON(w, 200, Json{{"ok", true}});
  return true;
}

}  // namespace kelm::sessions

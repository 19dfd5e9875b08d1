// New windows and sessions with a coding agent started in them. The window
// is made at once and named in the answer; typing the agent's command and
// its first prompt runs afterwards in a task of its own.

#include <cstdio>
#include <thread>

#include "kelm/views/views.hpp"
#include "kelm/mux/tmux.hpp"

namespace kelm::views {

using httpd::writeJSON;

namespace {

// The limit in bytes for the body of a new window request, which may carry a whole prompt. It is
// checked before the body is parsed.
constexpr std::size_t kLaunchBody = 65536;
// Counted from the moment the launch is handed to its thread, and shared by everything done there:
// starting the agent, waiting for it and typing the prompt.
constexpr std::chrono::seconds kStartLimit{120};

void newwindowError(ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, Json{{"error", std::string(message)}});
}

}  // namespace

// Without a launcher the list is empty, not null, so the caller gets an array either way.
Json Views::InstalledAgents() const {
  Json out = Json::array();
  if (o_.Launch)
    for (const auto& id : o_.Launch->Current()) out.push_back(id);
  return out;
}

// None means that the launcher has no answer at this moment. No launcher at all is a known answer,
// the empty list.
std::optional<Json> Views::InstalledAgentsNow() const {
  Json out = Json::array();
  if (!o_.Launch) return out;
  auto known = o_.Launch->CurrentNow();
  if (!known) return std::nullopt;
  for (const auto& id : *known) out.push_back(id);
  return out;
}

// Both callers look at status before they touch the multiplexer: a non-zero one is the HTTP status
// to answer with error. Zero with a null agent means a plain shell.
Views::Choice Views::launchAgent(const std::string& id, const std::string& prompt) const {
  Choice c;
  // Cleaned before the checks below, so a prompt of which nothing is left counts as no prompt and
  // is fine for a shell.
  c.prompt = launch::CleanPrompt(prompt);
  if (id.empty() || id == "shell") {
    if (!c.prompt.empty()) c.error = "a prompt needs an agent", c.status = 400;
    return c;
  }
  for (const auto& a : launch::Agents())
    if (a.ID == id) c.agent = &a;
  if (!c.agent) {
    c.error = "unknown agent", c.status = 400;
    return c;
  }
  // An agent that is known but missing on this machine is a conflict, 409, while an id nobody
  // knows is a bad request, 400. The pointer is cleared so that a failed choice names no agent.
  if (!o_.Launch || !o_.Launch->Has(id)) {
    c.agent = nullptr;
    c.error = "not installed", c.status = 409;
  }
  return c;
}

void Views::startAgent(const std::string& pane, const std::string& prompt, const launch::Agent& agent) const {
  // The thread below holds its own share of the multiplexer, which keeps it alive after the
  // request has ended.
  std::shared_ptr<mux::Multiplexer> m = o_.Mux;
  std::shared_ptr<restore::Tmux> runner;
  if (o_.Runner) {
    runner = o_.Runner(*m);
  } else {
    std::vector<std::string> prefix;
    // The runner must talk to the same tmux server as the multiplexer. A named socket is therefore
    // passed on with -L; without a name tmux uses its default one.
    if (const auto* t = mux::as<mux::Tmux>(*m); t && !t->SocketName().empty()) prefix = {"-L", t->SocketName()};
    runner = std::make_shared<restore::Exec>(m->Command(), prefix);
  }
  // Not tied to the request: the client has its answer long before the
  // agent is ready for its prompt.
  std::thread([m, runner, pane, prompt, agent, deadline = mux::Ctx::Clock::now() + kStartLimit] {
    // This pointer is into *m and stays good because the thread owns a share of m. The other
    // captures are copies for the same reason: the caller's arguments may be gone by now.
    const auto* maker = mux::as<mux::WindowMaker>(*m);
    if (!maker) return;
    launch::Paste paste = [maker](const mux::Ctx& ctx, const std::string& p, const std::string& text) {
      return maker->PasteText(ctx, p, text);
    };
    auto out = launch::Start(mux::Ctx(deadline), *runner, paste, pane, prompt, agent);
    // The client was answered long ago, so the log is the one place left to tell of this. A launch
    // without a prompt has nothing to report here.
    if (!prompt.empty() && !out.prompted)
      std::fprintf(stderr, "  new window: %s started in %s, its first prompt not typed (%s)\n", agent.Name.c_str(),
                   pane.c_str(), out.reason.c_str());
  }).detach();
}

// The body, session, client and agent are all checked before the multiplexer is asked for
// anything, so a refused request leaves no window behind.
void Views::newWindow(ResponseWriter& w, Request& r) {
  std::string sessionName, agentID, prompt;
  std::optional<std::string> client;
  if (r.body.size() > kLaunchBody) return newwindowError(w, 400, "bad request");
  auto j = parse_json(r.body);
  bool good = j && j->is_object();
  // Absent or null leaves out as it was and is fine; any other type but text fails. It reads
  // through j, so it may only be called once j is known to be an object.
  auto field = [&](const char* key, std::string& out) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (good) {
    std::string c;
    good = field("session", sessionName) && field("agent", agentID) && field("prompt", prompt) && field("client", c);
    // field() cannot tell a missing client from an empty one. The second look does: "client":"" is
    // set and goes through ValidClient below, while an absent or null one skips that check.
    if (auto it = j->find("client"); good && it != j->end() && !it->is_null()) client = c;
  }
  if (!good) return newwindowError(w, 400, "bad request");
  auto [s, valid] = session(sessionName);
  if (!valid) return newwindowError(w, 400, "bad session");
  if (client && !mux::ValidClient(*client)) return newwindowError(w, 400, "bad client id");
  Choice c = launchAgent(agentID, prompt);
  if (c.status) return newwindowError(w, c.status, c.error);

  mux::Multiplexer& m = *o_.Mux;
  const mux::Ctx ctx;
  if (auto* maker = mux::as<mux::WindowMaker>(m)) {
    // Asked first so that a missing session answers 404 and not the 500 of a failed creation.
    if (!m.HasSession(ctx, s)) return newwindowError(w, 404, "no such session");
    auto made = maker->NewWindowPane(ctx, s, client.value_or(""));
    if (!made) return newwindowError(w, 500, made.error().message());
    if (c.agent) startAgent(made->pane, c.prompt, *c.agent);
    if (o_.Changed) o_.Changed();
    nlohmann::json out{{"ok", true}, {"pane", made->pane}, {"window", made->window}};
    if (c.agent) out["agent"] = c.agent->ID;
    return writeJSON(w, 200, out);
  }
  // Without WindowMaker there is no pane id to type into, so only a plain window is possible, and
  // its answer names no pane.
  if (c.agent) return newwindowError(w, 400, "this multiplexer cannot start an agent");
  (void)m.Run(ctx, s, "new-window", "", client.value_or(""));
  if (o_.Changed) o_.Changed();
  writeJSON(w, 200, nlohmann::json{{"ok", true}});
}

void Views::sessionWithAgent(ResponseWriter& w, const std::string& name, const std::string& agent,
                             const std::string& prompt) {
  // The router checked the name already; it reaches tmux, so again here.
  if (!mux::ValidName(name)) return newwindowError(w, 400, "bad session");
  Choice c = launchAgent(agent, prompt);
  if (c.status) return newwindowError(w, c.status, c.error);
  mux::Multiplexer& m = *o_.Mux;
  auto* maker = mux::as<mux::WindowMaker>(m);
  if (!maker) return newwindowError(w, 400, "this multiplexer cannot start an agent");
  const mux::Ctx ctx;
  // Creating comes only after this check, so an existing session is never given an agent by this
  // call.
  if (m.HasSession(ctx, name)) return newwindowError(w, 409, "session exists");
  if (auto made = m.CreateSession(ctx, name); !made) return newwindowError(w, 500, made.error().message());
  auto pane = maker->FirstPane(ctx, name);
  if (!pane) return newwindowError(w, 500, "no pane in the new session");
  if (c.agent) startAgent(*pane, c.prompt, *c.agent);
  if (o_.Changed) o_.Changed();
  nlohmann::json out{{"ok", true}, {"name", name}, {"pane", *pane}};
  // Here agent is present even for a plain shell, as an empty text; newWindow leaves the member
  // out instead.
  out["agent"] = c.agent ? c.agent->ID : "";
  writeJSON(w, 200, out);
}

}  // namespace kelm::views

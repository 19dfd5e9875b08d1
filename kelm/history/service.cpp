/*
 * Turns HTTP requests into lookups in the lister and, for a resume, into tmux commands. Both
 * handlers check their input step by step and stop at the first refusal, and their answers and
 * refusals go out through one helper as JSON. A resume finds the session, checks the tmux session,
 * picks a target and a folder, makes the window, and then hands the typing to a thread of its own.
 * Nothing is changed in tmux before the new-window command, so a refusal ahead of it leaves no
 * trace.
 */
#include "kelm/history/service.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "kelm/base/format.hpp"

namespace kelm::history {

namespace {

void answer(httpd::ResponseWriter& w, int status, const Json& v) {
  httpd::writeJSON(w, status, v, {{"cache-control", "no-store"}});
}

void refuse(httpd::ResponseWriter& w, int status, const std::string& text) { answer(w, status, Json{{"error", text}}); }

// Takes "/x" as well as a drive form such as "C:\work"; "C:" alone is too short and "rel" has no
// colon in second place.
bool absoluteFolder(const std::string& p) { return p.starts_with("/") || (p.size() > 2 && p[1] == ':'); }

bool serviceIsFolder(const std::string& p) {
  struct stat st{};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Service::Service(ServiceOptions o) : o_(std::move(o)) {
  // Calling an empty std::function throws, so the two validators get a refusing default and resume
  // can call them untested. The other callbacks stay empty and are tested where they are used.
  if (!o_.ValidSession) o_.ValidSession = [](const std::string&) { return false; };
  if (!o_.ValidClient) o_.ValidClient = [](const std::string&) { return false; };
}

std::shared_ptr<Service> NewService(ServiceOptions o) { return std::make_shared<Service>(std::move(o)); }

void Service::routes(httpd::Table& t) {
  auto notAllowed = [](httpd::ResponseWriter& w) { refuse(w, 405, "method not allowed"); };
  t.add(httpd::refusing(httpd::exact("history", "GET", "/api/history", KELM_HANDLER(Service::list)), notAllowed));
  t.add(httpd::refusing(httpd::exact("history", "POST", "/api/history/resume", KELM_HANDLER(Service::resume)),
                        notAllowed));
}

void Service::list(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string agent = r.query.get("agent");
  if (!agent.empty() && agent != "claude" && agent != "codex") return refuse(w, 400, "agent is claude or codex");
  int limit = 50;
  if (std::string l = r.query.get("limit"); !l.empty()) {
    long long n = 0;
    auto [end, ec] = std::from_chars(l.data(), l.data() + l.size(), n);
    // The number must take up the whole text: "10x" stops early, "ten" does not parse, and a value
    // too large for long long sets ec. The cap is applied before narrowing, so 500 becomes 200 and
    // the cast to int cannot overflow.
    if (ec != std::errc() || end != l.data() + l.size() || n <= 0) return refuse(w, 400, "bad limit");
    limit = int(std::min<long long>(n, 200));
  }
  std::string cwd = r.query.get("cwd");
  if (!cwd.empty() && !absoluteFolder(cwd)) return refuse(w, 400, "cwd is an absolute path");
  Json sessions = Json::array();
  if (o_.lister)
    for (const auto& s : o_.lister->List(agent, cwd, limit)) sessions.push_back(toJSON(s));
  answer(w, 200, Json{{"sessions", std::move(sessions)}, {"resume", Resumable()}});
}

void Service::resume(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!o_.Tmux) return refuse(w, 404, "resuming needs tmux");
  // One JSON object within the first 4096 bytes; what follows it does not count.
  Json body;
  {
    // An object that runs past the cut is incomplete and fails to parse; body then becomes null
    // and is refused as not an object.
    std::istringstream in(r.body.substr(0, 4096));
    try {
      in >> body;
    } catch (const Json::exception&) {
      body = nullptr;
    }
  }
  if (!body.is_object()) return refuse(w, 400, "bad request");
  // A missing key and a value that is not a string both read as "", so they meet the same refusals
  // as an empty text.
  auto text = [&](const char* k) {
    auto it = body.find(k);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string agent = text("agent"), id = text("id"), session = text("session"), client = text("client");
  std::string line = ResumeLine(agent, id);
  // The line is typed into a shell, so the id's form matters here: letters, digits and hyphens
  // cannot form shell syntax, and without a leading hyphen the id is not taken for an option.
  if (line.empty() || !ValidID(id)) return refuse(w, 400, "agent is claude or codex, with the session's id");
  if (!o_.ValidSession(session)) return refuse(w, 400, "bad session");
  if (!client.empty() && !o_.ValidClient(client)) return refuse(w, 400, "bad client id");
  auto found = o_.lister ? o_.lister->Find(agent, id) : std::nullopt;
  if (!found) return refuse(w, 404, "no such session");

  // The window is made even when the client goes away meanwhile.
  mux::Ctx ctx = mux::Ctx().with_timeout(std::chrono::seconds(5));
  const mux::Runner& tmux = *o_.Tmux;
  // The "=" asks tmux for an exact name; without it "mai" would match a session called "main".
  if (!tmux.Run(ctx, {"has-session", "-t", "=" + session})) return refuse(w, 404, "no such tmux session");
  std::string target = session;
  // With -d the shared session keeps its current window. A client with a view of its own gets the
  // window there without -d, so that view switches to it.
  std::vector<std::string> args = {"new-window", "-d"};
  if (!client.empty() && o_.ViewName) {
    std::string view = o_.ViewName(session, client);
    if (!view.empty() && tmux.Run(ctx, {"has-session", "-t", "=" + view})) {
      target = view;
      args = {"new-window"};
    }
  }
  std::string folder = found->Cwd;
  if (!serviceIsFolder(folder)) {
    folder = o_.Home;
    if (folder.empty())
      if (const char* h = std::getenv("HOME")) folder = h;
  }
  // Folder and name are arguments of their own: nothing here passes a shell.
  args.insert(args.end(), {"-t", target + ":", "-c", folder, "-n", agent, "-P", "-F", "#{window_index}|#{pane_id}"});
  auto out = tmux.Run(ctx, args);
  if (!out) return refuse(w, 500, out.error().message());
  std::string_view made = trim(*out);
  std::size_t bar = made.find('|');
  int window = -1;
  std::string pane;
  if (bar != std::string_view::npos) {
    std::string_view idx = made.substr(0, bar);
    auto [end, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), window);
    // from_chars stores what it read even when it stops early: "3x|%7" leaves 3 in window, so the
    // mark for failure is set again.
    if (ec != std::errc() || end != idx.data() + idx.size() || idx.empty()) window = -1;
    pane = std::string(made.substr(bar + 1));
  }
  if (window < 0 || !pane.starts_with("%")) return refuse(w, 500, "tmux did not say which window it made");
  if (o_.PaneID) pane = o_.PaneID(target, pane);
  // The thread owns copies and gets a fresh context, since the request and its five-second limit
  // may be over before the pane is ready.
  if (o_.Type) std::thread([type = o_.Type, pane, line] { type(mux::Ctx(), pane, line); }).detach();
  if (o_.Changed) o_.Changed();
  answer(w, 200,
         Json{{"ok", true}, {"session", session}, {"window", window}, {"paneId", pane}, {"line", line}, {"cwd", folder}});
}

}  // namespace kelm::history

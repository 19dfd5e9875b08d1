#include "kelm/restore/apply.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

#include <fmt/format.h>

#include "kelm/base/format.hpp"
#include "kelm/restore/typing.hpp"
#include "kelm/tmuxlayout/tmuxlayout.hpp"

namespace kelm::restore {

namespace {

using internal::fields;
using internal::toInt;

struct LiveSession {
  int64_t windows = 0;
  int64_t created = 0;
  std::string onlyCmd;
  bool restored = false;
};

struct Live {
  std::map<std::string, LiveSession> sessions;
  Server server;
};

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  text = trim(text);
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

Live live(const Ctx& ctx, const Tmux& tmux) {
  Live l;
  auto p = Probe(ctx, tmux);
  if (p.state != 1) return l;
  l.server = {p.pid, p.start};
  auto out = tmux.Run(ctx, {"list-sessions", "-F", "#{session_name}|&|#{session_windows}|&|#{session_created}"});
  if (!out) return l;
  for (const auto& line : lines(*out)) {
    auto f = fields(line, 4);
    if (f.size() != 3) continue;
    LiveSession s;
    s.windows = toInt(f[1]);
    s.created = toInt(f[2]);
    if (s.windows == 1) {
      auto panes = tmux.Run(ctx, {"list-panes", "-s", "-t", "=" + f[0] + ":", "-F",
                                  "#{pane_current_command}|&|#{@kelm_restored}"});
      if (panes) {
        auto ls = lines(*panes);
        if (ls.size() == 1) {
          auto pf = fields(ls[0], 2);
          s.onlyCmd = pf[0];
          s.restored = pf.size() > 1 && !pf[1].empty();
        }
      }
    }
    l.sessions[f[0]] = s;
  }
  return l;
}

std::vector<Session> ordered(const Snapshot& snap) {
  std::vector<Session> out = snap.sessions;
  std::stable_sort(out.begin(), out.end(),
                   [](const Session& a, const Session& b) { return a.groupOf.empty() && !b.groupOf.empty(); });
  return out;
}

struct Maker {
  const Ctx& ctx;
  const Tmux& tmux;
  const ApplyOptions& options;
  std::string stamp;
  std::vector<Typed> typed;

  // The pane's folder and start command.
  std::pair<std::string, std::string> start(const Pane& p) const {
    auto d = dir(p.cwd, options.Home);
    return {d.folder, paneCommand(d.note, p, options)};
  }

  Result<std::string> firstWindow(const std::string& name, const Window& w) {
    auto [folder, command] = start(w.panes.front());
    std::vector<std::string> args{"new-session", "-d", "-s", name, "-c", folder, "-P", "-F", "#{window_id}|&|#{pane_id}"};
    if (!w.name.empty()) args.insert(args.end(), {"-n", w.name});
    // The window is made at the layout's size only when the layout itself
    // may follow: tmux refuses a session wider or taller than it takes.
    auto size = tmuxlayout::Fault(w.layout).empty() ? tmuxlayout::Size(w.layout) : tmuxlayout::WindowSize{};
    if (size.width > 0 && size.height > 0)
      args.insert(args.end(), {"-x", std::to_string(size.width), "-y", std::to_string(size.height)});
    args.push_back(command);
    auto out = tmux.Run(ctx, args);
    if (!out) return fail(out.error());
    return panesOf(std::string(trim(*out)), name, w);
  }

  Result<std::string> addWindow(const std::string& name, const Window& w) {
    auto [folder, command] = start(w.panes.front());
    std::vector<std::string> args{"new-window", "-d", "-t", "=" + name + ":", "-c", folder, "-P", "-F",
                                  "#{window_id}|&|#{pane_id}"};
    if (!w.name.empty()) args.insert(args.end(), {"-n", w.name});
    args.push_back(command);
    auto out = tmux.Run(ctx, args);
    if (!out) return fail(out.error());
    return panesOf(std::string(trim(*out)), name, w);
  }

  // tmux 3.3a's server dies on some layouts that are not its own form, every
  // session on it with it: a snapshot's layout reaches it only in that form.
  bool sendable(const std::string& session, const Window& w) const {
    std::string fault = tmuxlayout::Fault(w.layout);
    if (fault.empty()) return true;
    if (options.Log)
      options.Log(fmt::format("restore: the layout of window {} of session {} is not one tmux takes ({}): left tiled",
                              w.index, quote(session), fault));
    return false;
  }

  std::string panesOf(const std::string& answer, const std::string& session, const Window& w) {
    auto f = fields(answer, 2);
    std::string window = f[0];
    std::vector<std::string> made{f.size() > 1 ? f[1] : ""};
    for (std::size_t i = 1; i < w.panes.size(); ++i) {
      auto [folder, command] = start(w.panes[i]);
      auto out = tmux.Run(ctx, {"split-window", "-d", "-t", window, "-c", folder, "-P", "-F", "#{pane_id}", command});
      if (!out) break;
      made.emplace_back(trim(*out));
      (void)tmux.Run(ctx, {"select-layout", "-t", window, "tiled"});
    }
    if (made.size() == w.panes.size() && !w.layout.empty() && sendable(session, w))
      (void)tmux.Run(ctx, {"select-layout", "-t", window, w.layout});
    std::string agent;
    for (std::size_t i = 0; i < made.size(); ++i) {
      const Pane& p = w.panes[i];
      if (!p.key.empty()) (void)tmux.Run(ctx, {"set-option", "-p", "-t", made[i], "@kelm-key", p.key});
      Decision d = Decide(p, options);
      if (!d.Line.empty()) {
        typed.push_back({made[i], d.Line, d.Action == "run"});
        (void)tmux.Run(ctx, {"set-option", "-p", "-t", made[i], "@kelm_resume_pane", p.agent->kind});
        if (agent.empty()) agent = p.agent->kind;
      }
      if (p.active) (void)tmux.Run(ctx, {"select-pane", "-t", made[i]});
    }
    if (!agent.empty()) (void)tmux.Run(ctx, {"set-option", "-w", "-t", window, "@kelm_restored_agent", agent});
    return window;
  }

  void finishWindow(const std::string& window, const Window& w, std::string& active) {
    (void)tmux.Run(ctx, {"set-option", "-w", "-t", window, "@kelm_restored", stamp});
    if (w.active) active = window;
  }

  Result<> session(const Session& s, bool fill) {
    if (s.windows.empty()) {
      if (fill) return {};
      auto out = tmux.Run(ctx, {"new-session", "-d", "-s", s.name});
      if (!out) return fail(out.error());
      return {};
    }
    std::string active;
    for (std::size_t i = 0; i < s.windows.size(); ++i) {
      const Window& w = s.windows[i];
      if (w.panes.empty()) continue;  // never recorded; nothing to make it from
      auto made = (i == 0 && !fill) ? firstWindow(s.name, w) : addWindow(s.name, w);
      if (!made) return fail(made.error());
      finishWindow(*made, w, active);
    }
    if (!active.empty()) (void)tmux.Run(ctx, {"select-window", "-t", active});
    return {};
  }
};

}  // namespace

namespace internal {

std::string stamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char zone[40];
  long a = off < 0 ? -off : off;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return std::string(buf) + zone;
}

}  // namespace internal

Json to_json(const Step& s) {
  Json j = Json::object();
  j["session"] = s.Session;
  j["action"] = s.Action;
  j["windows"] = s.Windows;
  j["panes"] = s.Panes;
  j["agents"] = s.Agents;
  if (!s.Err.empty()) j["err"] = s.Err;
  return j;
}

std::vector<std::string> ApplyResult::Restored() const {
  std::vector<std::string> out;
  for (const auto& s : Steps)
    if (s.Action != "skip" && s.Err.empty()) out.push_back(s.Session);
  return out;
}

std::vector<std::string> ApplyResult::Skipped() const {
  std::vector<std::string> out;
  for (const auto& s : Steps)
    if (s.Action == "skip") out.push_back(s.Session);
  return out;
}

std::vector<std::string> ApplyResult::Failed() const {
  std::vector<std::string> out;
  for (const auto& s : Steps)
    if (!s.Err.empty()) out.push_back(s.Session);
  return out;
}

Marker RestoredMarker(const Snapshot& snap, const ApplyResult& res, const Server& into, int64_t at, bool automatic) {
  Marker m;
  m.at = at;
  m.stoppedAt = snap.taken;
  m.from = snap.id;
  m.into = into;
  m.sessions = res.Restored();
  m.windows = res.Windows;
  m.panes = res.Panes;
  m.agents = res.Agents;
  m.resumed = res.Counts.Resumes;
  m.waiting = res.Counts.Typed;
  m.noRecord = res.Counts.NoRecord;
  m.skipped = res.Skipped();
  m.autoRestore = automatic;
  m.shown = !automatic;
  return m;
}

std::vector<Step> Plan(const Ctx& ctx, const Tmux& tmux, const Snapshot& snap,
                       std::chrono::system_clock::time_point now) {
  Live l = live(ctx, tmux);
  int64_t nowSec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::vector<Step> steps;
  for (const auto& s : ordered(snap)) {
    Step st;
    st.Session = s.name;
    for (const auto& w : s.windows) {
      ++st.Windows;
      for (const auto& p : w.panes) {
        ++st.Panes;
        if (p.agent) ++st.Agents;
      }
    }
    auto it = l.sessions.find(s.name);
    if (it == l.sessions.end()) {
      st.Action = s.groupOf.empty() ? "create" : "group";
    } else {
      const LiveSession& ls = it->second;
      bool fill = s.groupOf.empty() && ls.windows == 1 && IsShell(ls.onlyCmd) && !ls.restored &&
                  ls.created >= l.server.start && nowSec - ls.created < 900 && !snap.server.Same(l.server);
      st.Action = fill ? "fill" : "skip";
    }
    steps.push_back(std::move(st));
  }
  return steps;
}

std::pair<ApplyResult, std::optional<Error>> Apply(const Ctx& ctx, const Tmux& tmux, const Snapshot& given,
                                                   ApplyOptions options) {
  if (options.Now == std::chrono::system_clock::time_point{}) options.Now = std::chrono::system_clock::now();
  if (options.Home.empty()) options.Home = internal::userHome();
  Snapshot snap = given.WithKeys(options.Keys, options.HasRecord);
  ApplyResult res;
  res.Steps = Plan(ctx, tmux, snap, options.Now);
  std::map<std::string, const Session*> byName;
  for (const auto& s : snap.sessions) byName.emplace(s.name, &s);

  if (options.DryRun) {
    std::set<std::string> making;
    for (const auto& st : res.Steps) {
      if (st.Action == "skip") continue;
      res.Windows += st.Windows;
      res.Panes += st.Panes;
      res.Agents += st.Agents;
      if (st.Action == "create" || st.Action == "fill") making.insert(st.Session);
    }
    res.Counts = CountPanes(snap, &making, options);
    return {std::move(res), std::nullopt};
  }

  Maker maker{ctx, tmux, options, internal::stamp(options.Now), {}};
  std::optional<Error> first;
  std::set<std::string> made;
  for (auto& st : res.Steps) {
    const Session& s = *byName.at(st.Session);
    Result<> done;
    if (st.Action == "create") done = maker.session(s, false);
    else if (st.Action == "fill") done = maker.session(s, true);
    else if (st.Action == "group") {
      // tmux takes a -t that names no session for a new group of that name:
      // without its leader the follower would sit in a group of its own.
      auto leader = tmux.Run(ctx, {"has-session", "-t", "=" + s.groupOf + ":"});
      auto out = leader ? tmux.Run(ctx, {"new-session", "-d", "-s", s.name, "-t", "=" + s.groupOf}) : leader;
      if (!out) done = fail(out.error());
    } else
      continue;
    if (!done) {
      st.Err = done.error().message();
      if (!first) first = Error::wrap(st.Session, done.error());
      continue;
    }
    if (st.Action == "group") continue;
    res.Windows += st.Windows;
    res.Panes += st.Panes;
    res.Agents += st.Agents;
    made.insert(st.Session);
  }
  res.Counts = CountPanes(snap, &made, options);
  typeWhenReady(ctx, tmux, maker.typed);
  return {std::move(res), first};
}

}  // namespace kelm::restore

#include "kelm/tui/records.hpp"

#include <functional>

#include "kelm/base/format.hpp"

namespace kelm::tui {
namespace {

// Thrown inside this file only, caught by the decoder that started.
struct Bad {
  std::string key;
};

const Json* at(const Json& j, const char* key) {
  if (!j.is_object()) throw Bad{key};
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

void get(const Json& j, const char* key, std::string& out) {
  if (auto v = at(j, key)) {
    if (!v->is_string()) throw Bad{key};
    out = v->get<std::string>();
  }
}
void get(const Json& j, const char* key, int64_t& out) {
  if (auto v = at(j, key)) {
    if (!v->is_number_integer()) throw Bad{key};
    out = v->get<int64_t>();
  }
}
void get(const Json& j, const char* key, double& out) {
  if (auto v = at(j, key)) {
    if (!v->is_number()) throw Bad{key};
    out = v->get<double>();
  }
}
void get(const Json& j, const char* key, bool& out) {
  if (auto v = at(j, key)) {
    if (!v->is_boolean()) throw Bad{key};
    out = v->get<bool>();
  }
}
// An object under key, handed to f; nothing when absent.
bool object(const Json& j, const char* key, const std::function<void(const Json&)>& f) {
  auto v = at(j, key);
  if (!v) return false;
  if (!v->is_object()) throw Bad{key};
  f(*v);
  return true;
}
template <typename T>
void list(const Json& j, const char* key, std::vector<T>& out, const std::function<T(const Json&)>& f) {
  auto v = at(j, key);
  if (!v) return;
  if (!v->is_array()) throw Bad{key};
  for (const auto& e : *v) out.push_back(f(e));
}
template <typename T>
std::vector<T> array(const Json& j, const std::function<T(const Json&)>& f) {
  std::vector<T> out;
  if (j.is_null()) return out;
  if (!j.is_array()) throw Bad{"list"};
  for (const auto& e : j) out.push_back(f(e));
  return out;
}

template <typename F>
auto guarded(F f) -> Result<decltype(f())> {
  try {
    return f();
  } catch (const Bad& b) {
    return fail("json: cannot decode the value of " + quote(b.key));
  }
}

Session session(const Json& j) {
  Session s;
  if (auto bad = record::read(j, s)) throw Bad{*bad};
  return s;
}

Window window(const Json& j) {
  Window w;
  get(j, "index", w.index);
  get(j, "id", w.id);
  get(j, "name", w.name);
  get(j, "active", w.active);
  get(j, "panes", w.panes);
  get(j, "command", w.command);
  get(j, "repo", w.repo);
  return w;
}

Pane pane(const Json& j) {
  Pane p;
  get(j, "window", p.window);
  get(j, "windowId", p.windowId);
  get(j, "windowName", p.windowName);
  get(j, "index", p.index);
  get(j, "id", p.id);
  get(j, "active", p.active);
  get(j, "command", p.command);
  return p;
}

AgentPane agentPane(const Json& j) {
  AgentPane p;
  get(j, "id", p.id);
  get(j, "session", p.session);
  get(j, "window", p.window);
  get(j, "windowName", p.windowName);
  get(j, "pane", p.pane);
  get(j, "agent", p.agent);
  get(j, "command", p.command);
  get(j, "state", p.state);
  get(j, "source", p.source);
  get(j, "since", p.since);
  object(j, "turn", [&](const Json& t) {
    int64_t v = 0;
    get(t, "startedAt", v);
    p.turnStartedAt = v;
  });
  object(j, "subagents", [&](const Json& s) { get(s, "running", p.subagentsRunning); });
  get(j, "title", p.title);
  object(j, "orch", [&](const Json& o) {
    OrchInfo i;
    get(o, "run", i.run);
    get(o, "role", i.role);
    get(o, "parent", i.parent);
    get(o, "name", i.name);
    get(o, "done", i.done);
    get(o, "adopted", i.adopted);
    get(o, "summary", i.summary);
    get(o, "brief", i.brief);
    p.orch = i;
  });
  return p;
}

Machine machine(const Json& j) {
  Machine m;
  get(j, "slug", m.slug);
  get(j, "name", m.name);
  get(j, "hostname", m.hostname);
  get(j, "online", m.online);
  get(j, "seen", m.seen);
  object(j, "os", [&](const Json& o) { get(o, "pretty", m.osPretty); });
  get(j, "kelm", m.kelm);
  get(j, "muxName", m.muxName);
  list<RemoteSession>(j, "sessions", m.sessions, [](const Json& s) {
    RemoteSession r;
    get(s, "name", r.name);
    get(s, "windows", r.windows);
    get(s, "attached", r.attached);
    object(s, "agents", [&](const Json& a) {
      RemoteAgents ra;
      get(a, "state", ra.state);
      get(a, "working", ra.working);
      get(a, "waiting", ra.waiting);
      get(a, "idle", ra.idle);
      r.agents = ra;
    });
    list<RemoteWindow>(s, "windowList", r.windowList, [](const Json& w) {
      RemoteWindow rw;
      get(w, "name", rw.name);
      get(w, "index", rw.index);
      get(w, "active", rw.active);
      get(w, "command", rw.command);
      list<RemoteWindowAgent>(w, "agents", rw.agents, [](const Json& a) {
        RemoteWindowAgent x;
        get(a, "id", x.id);
        get(a, "agent", x.agent);
        get(a, "state", x.state);
        return x;
      });
      return rw;
    });
    return r;
  });
  object(j, "metrics", [&](const Json& mm) {
    object(mm, "latest", [&](const Json& l) {
      get(l, "cpu", m.latest.cpu);
      get(l, "load1", m.latest.load1);
      get(l, "memUsed", m.latest.memUsed);
      get(l, "memTotal", m.latest.memTotal);
      get(l, "swapUsed", m.latest.swapUsed);
      get(l, "swapTotal", m.latest.swapTotal);
    });
  });
  return m;
}

CiRun ciRun(const Json& j) {
  CiRun r;
  get(j, "id", r.id);
  get(j, "workflow", r.workflow);
  get(j, "title", r.title);
  get(j, "branch", r.branch);
  get(j, "event", r.event);
  get(j, "status", r.status);
  get(j, "conclusion", r.conclusion);
  get(j, "createdAt", r.createdAt);
  get(j, "startedAt", r.startedAt);
  get(j, "updatedAt", r.updatedAt);
  get(j, "url", r.url);
  return r;
}

}  // namespace

Result<Version> decodeVersion(const Json& j) {
  return guarded([&] {
    Version v;
    get(j, "hostname", v.hostname);
    get(j, "mux", v.mux);
    get(j, "slug", v.slug);
    get(j, "version", v.version);
    object(j, "os", [&](const Json& o) { get(o, "pretty", v.osPretty); });
    return v;
  });
}

Result<std::vector<Session>> decodeSessions(const Json& j) {
  return guarded([&] { return array<Session>(j, session); });
}

Result<std::vector<Window>> decodeWindows(const Json& j) {
  return guarded([&] { return array<Window>(j, window); });
}

Result<std::vector<Pane>> decodePanes(const Json& j) {
  return guarded([&] { return array<Pane>(j, pane); });
}

Result<AgentPane> decodeAgentPane(const Json& j) {
  return guarded([&] { return agentPane(j); });
}

Result<Agents> decodeAgents(const Json& j) {
  return guarded([&] {
    Agents a;
    list<AgentSession>(j, "sessions", a.sessions, [](const Json& s) {
      AgentSession x;
      get(s, "name", x.name);
      get(s, "state", x.state);
      get(s, "working", x.working);
      get(s, "waiting", x.waiting);
      get(s, "delegated", x.delegated);
      get(s, "error", x.error);
      get(s, "idle", x.idle);
      get(s, "teamEnded", x.teamEnded);
      return x;
    });
    list<AgentPane>(j, "panes", a.panes, agentPane);
    return a;
  });
}

Result<Usage> decodeUsage(const Json& j) {
  return guarded([&] {
    Usage u;
    list<UsageAgent>(j, "agents", u.agents, [](const Json& a) {
      UsageAgent x;
      get(a, "agent", x.agent);
      get(a, "state", x.state);
      get(a, "plan", x.plan);
      list<UsageWindow>(a, "windows", x.windows, [](const Json& w) {
        UsageWindow y;
        get(w, "id", y.id);
        get(w, "kind", y.kind);
        get(w, "label", y.label);
        get(w, "minutes", y.minutes);
        get(w, "usedPercent", y.usedPercent);
        get(w, "resetsAt", y.resetsAt);
        return y;
      });
      object(a, "account", [&](const Json& acc) {
        std::string label;
        get(acc, "label", label);
        x.accountLabel = label;
      });
      return x;
    });
    object(j, "guard", [&](const Json& g) {
      get(g, "on", u.guardOn);
      list<GuardAgent>(g, "agents", u.guardAgents, [](const Json& a) {
        GuardAgent x;
        get(a, "agent", x.agent);
        get(a, "state", x.state);
        get(a, "reason", x.reason);
        return x;
      });
    });
    return u;
  });
}

Result<Metrics> decodeMetrics(const Json& j) {
  return guarded([&] {
    Metrics m;
    object(j, "machine", [&](const Json& x) {
      get(x, "os", m.os);
      get(x, "cpus", m.cpus);
      get(x, "memTotal", m.memTotal);
      get(x, "swapTotal", m.swapTotal);
    });
    list<Sample>(j, "samples", m.samples, [](const Json& s) {
      Sample x;
      get(s, "at", x.at);
      get(s, "cpu", x.cpu);
      get(s, "load1", x.load1);
      get(s, "memUsed", x.memUsed);
      get(s, "swapUsed", x.swapUsed);
      get(s, "kelmRss", x.kelmRss);
      get(s, "kelmProcs", x.kelmProcs);
      get(s, "kelmCpu", x.kelmCpu);
      return x;
    });
    return m;
  });
}

Result<std::vector<Machine>> decodeMachines(const Json& j) {
  return guarded([&] { return array<Machine>(j, machine); });
}

Result<std::vector<ElseMachine>> decodeElsewhere(const Json& j) {
  return guarded([&] {
    std::vector<ElseMachine> out;
    list<ElseMachine>(j, "machines", out, [](const Json& m) {
      ElseMachine e;
      get(m, "slug", e.slug);
      get(m, "name", e.name);
      get(m, "online", e.online);
      list<AgentPane>(m, "panes", e.panes, agentPane);
      return e;
    });
    return out;
  });
}

Result<CiCheckout> decodeCiCheckout(const Json& j) {
  return guarded([&] {
    CiCheckout c;
    get(j, "state", c.state);
    get(j, "repo", c.repo);
    get(j, "branch", c.branch);
    get(j, "url", c.url);
    list<CiRun>(j, "runs", c.runs, ciRun);
    return c;
  });
}

Result<std::vector<VaultEntry>> decodeVault(const Json& j) {
  return guarded([&] {
    std::vector<VaultEntry> out;
    list<VaultEntry>(j, "entries", out, [](const Json& e) {
      VaultEntry v;
      get(e, "path", v.path);
      get(e, "folder", v.folder);
      get(e, "mtime", v.mtime);
      get(e, "size", v.size);
      return v;
    });
    return out;
  });
}

}  // namespace kelm::tui

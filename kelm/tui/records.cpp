/*
 * Decodes JSON replies into the records that the views read. Each public decoder runs its work
 * inside guarded(), and the helpers below throw Bad with the key that has the wrong type, which
 * guarded() turns into a failed Result. A missing or null key is no error and leaves the field at
 * its default. One bad element fails the whole reply, so callers never get a partly filled list.
 */
#include "kelm/tui/records.hpp"

#include <functional>

#include "kelm/base/format.hpp"

namespace kelm::tui {
namespace {

// Thrown inside this file only, caught by the decoder that started.
struct Bad {
  // The innermost key that failed, without the path to it.
  std::string key;
};

// Null means the key is absent or holds JSON null, which callers treat alike. If j is not an
// object at all, the key asked for is the one reported.
const Json* at(const Json& j, const char* key) {
  if (!j.is_object()) throw Bad{key};
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// The type of out selects the overload and with it the type check. Without a value out is not
// touched, so defaults set in the record stay.
void get(const Json& j, const char* key, std::string& out) {
  if (auto v = at(j, key)) {
    if (!v->is_string()) throw Bad{key};
    out = v->get<std::string>();
  }
}
void get(const Json& j, const char* key, int64_t& out) {
  if (auto v = at(j, key)) {
    // Only JSON integers pass: 3 is accepted, while 3.0 and "3" are refused.
    if (!v->is_number_integer()) throw Bad{key};
    out = v->get<int64_t>();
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
// T has to be written out in calls with a lambda, because it cannot be deduced through
// std::function. Elements are appended to out, and a missing list adds none.
template <typename T>
void list(const Json& j, const char* key, std::vector<T>& out, const std::function<T(const Json&)>& f) {
  auto v = at(j, key);
  if (!v) return;
  if (!v->is_array()) throw Bad{key};
  for (const auto& e : *v) out.push_back(f(e));
}
// For replies that are a list at the top level. Null gives an empty list, and as there is no key
// to name, any other type is reported as "list".
template <typename T>
std::vector<T> array(const Json& j, const std::function<T(const Json&)>& f) {
  std::vector<T> out;
  if (j.is_null()) return out;
  if (!j.is_array()) throw Bad{"list"};
  for (const auto& e : j) out.push_back(f(e));
  return out;
}

// Only Bad is caught; any other exception passes through to the caller.
template <typename F>
auto guarded(F f) -> Result<decltype(f())> {
  try {
    return f();
  } catch (const Bad& b) {
    return fail("json: cannot decode the value of " + quote(b.key));
  }
}

// A record read by its table, failing with the key that did not decode.
template <typename T>
T described(const Json& j) {
  // record::read returns the key that failed, or nothing on success. Throwing it as Bad lets a
  // nested record fail the same way as a plain field.
  T x;
  if (auto bad = record::read(j, x)) throw Bad{*bad};
  return x;
}

Session session(const Json& j) { return described<Session>(j); }

Window window(const Json& j) { return described<Window>(j); }

Pane pane(const Json& j) { return described<Pane>(j); }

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
  // The start time is set whenever "turn" is an object, to 0 if it has no startedAt, so a pane
  // without a turn stays distinct from one whose start is unknown.
  object(j, "turn", [&](const Json& t) {
    int64_t v = 0;
    get(t, "startedAt", v);
    p.turnStartedAt = v;
  });
  object(j, "subagents", [&](const Json& s) { get(s, "running", p.subagentsRunning); });
  get(j, "title", p.title);
  object(j, "orch", [&](const Json& o) { p.orch = described<OrchInfo>(o); });
  return p;
}

// Reads one machine with its sessions, their windows and the agents in those, each level by its
// own lambda.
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
    // r.agents is set only when the object is there. The views rely on this to tell a session
    // without agent data from one whose counts are zero.
    object(s, "agents", [&](const Json& a) { r.agents = described<RemoteAgents>(a); });
    list<RemoteWindow>(s, "windowList", r.windowList, [](const Json& w) {
      RemoteWindow rw;
      get(w, "name", rw.name);
      get(w, "index", rw.index);
      get(w, "active", rw.active);
      get(w, "command", rw.command);
      list<RemoteWindowAgent>(w, "agents", rw.agents, described<RemoteWindowAgent>);
      return rw;
    });
    return r;
  });
  // Both levels may be missing; m.latest then keeps its defaults.
  object(j, "metrics", [&](const Json& mm) {
    object(mm, "latest", [&](const Json& l) { m.latest = described<MachineLatest>(l); });
  });
  return m;
}

CiRun ciRun(const Json& j) { return described<CiRun>(j); }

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

// Decodes a single pane with the same function that the lists in decodeAgents and decodeElsewhere
// use, so a new pane field is added in one place.
Result<AgentPane> decodeAgentPane(const Json& j) {
  return guarded([&] { return agentPane(j); });
}

Result<Agents> decodeAgents(const Json& j) {
  return guarded([&] {
    Agents a;
    list<AgentSession>(j, "sessions", a.sessions, described<AgentSession>);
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
      list<UsageWindow>(a, "windows", x.windows, described<UsageWindow>);
      // As with a turn, an account object without a label gives an empty label, while no account
      // leaves accountLabel as it was.
      object(a, "account", [&](const Json& acc) {
        std::string label;
        get(acc, "label", label);
        x.accountLabel = label;
      });
      return x;
    });
    // Without a guard object both the switch and the agent list keep their defaults.
    object(j, "guard", [&](const Json& g) {
      get(g, "on", u.guardOn);
      list<GuardAgent>(g, "agents", u.guardAgents, described<GuardAgent>);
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
    list<Sample>(j, "samples", m.samples, described<Sample>);
    return m;
  });
}

Result<std::vector<Machine>> decodeMachines(const Json& j) {
  return guarded([&] { return array<Machine>(j, machine); });
}

// The machines sit under a "machines" key here, unlike in decodeMachines, which takes a bare list.
// An object without that key gives an empty result.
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

// The entries are read from the "entries" key of an object, so a bare list fails with that key
// named.
Result<std::vector<VaultEntry>> decodeVault(const Json& j) {
  return guarded([&] {
    std::vector<VaultEntry> out;
    list<VaultEntry>(j, "entries", out, described<VaultEntry>);
    return out;
  });
}

}  // namespace kelm::tui

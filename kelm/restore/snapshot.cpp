#include "kelm/restore/snapshot.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "kelm/base/format.hpp"
#include "kelm/base/record.hpp"
#include "kelm/base/subprocess.hpp"

// The snapshot's records in the order the file is written in; a key marked
// when_set is written only when it holds something.
template <>
struct kelm::record::Decl<kelm::restore::Server> {
  using S = kelm::restore::Server;
  static constexpr auto fields = std::tuple{field("pid", &S::pid), field("start", &S::start)};
};

template <>
struct kelm::record::Decl<kelm::restore::Agent> {
  using S = kelm::restore::Agent;
  static constexpr auto fields = std::tuple{field("kind", &S::kind), field("id", &S::id, when_set)};
};

template <>
struct kelm::record::Decl<kelm::restore::Pane> {
  using S = kelm::restore::Pane;
  static constexpr auto fields = std::tuple{field("index", &S::index),
                                            field("id", &S::id),
                                            field("active", &S::active),
                                            field("cwd", &S::cwd),
                                            field("command", &S::command),
                                            field("args", &S::args, when_set),
                                            field("title", &S::title, when_set),
                                            field("agent", &S::agent, when_set),
                                            field("scrollback", &S::scrollback, when_set),
                                            field("key", &S::key, when_set)};
};

template <>
struct kelm::record::Decl<kelm::restore::Window> {
  using S = kelm::restore::Window;
  static constexpr auto fields =
      std::tuple{field("index", &S::index),   field("name", &S::name),   field("layout", &S::layout),
                 field("active", &S::active), field("panes", &S::panes), field("restored", &S::restored, when_set)};
};

template <>
struct kelm::record::Decl<kelm::restore::Session> {
  using S = kelm::restore::Session;
  static constexpr auto fields = std::tuple{field("name", &S::name), field("created", &S::created),
                                            field("groupOf", &S::groupOf, when_set), field("windows", &S::windows)};
};

template <>
struct kelm::record::Decl<kelm::restore::Snapshot> {
  using S = kelm::restore::Snapshot;
  static constexpr auto fields =
      std::tuple{field("v", &S::v),           field("id", &S::id),         field("taken", &S::taken),
                 field("first", &S::first),   field("server", &S::server), field("socket", &S::socket, when_set),
                 field("sessions", &S::sessions)};
};

namespace kelm::restore {

namespace {

constexpr std::string_view kSep = "|&|";

// Reads a key that may be absent or null; a value of another type is an error.
template <typename T>
void field(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<T>();
}

// Reads a record's plain members by its table, in the table's order, and
// hands each other member's key to nested, which reads it in its own way.
template <typename S, typename F>
void read_table(const Json& j, S& s, F nested) {
  auto one = [&](const auto& f) {
    using T = std::remove_cvref_t<decltype(s.*(f.member))>;
    if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) field(j, f.key, s.*(f.member));
    else nested(std::string_view(f.key));
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, record::Decl<S>::fields);
}

Pane paneFrom(const Json& j) {
  Pane p;
  read_table(j, p, [&](std::string_view) {
    if (auto it = j.find("agent"); it != j.end() && !it->is_null()) {
      Agent a;
      read_table(*it, a, [](std::string_view) {});
      p.agent = a;
    }
  });
  return p;
}

Window windowFrom(const Json& j) {
  Window w;
  read_table(j, w, [&](std::string_view) {
    if (auto it = j.find("panes"); it != j.end() && !it->is_null())
      for (const auto& p : it->get_ref<const Json::array_t&>()) w.panes.push_back(paneFrom(p));
  });
  return w;
}

Session sessionFrom(const Json& o) {
  Session se;
  read_table(o, se, [&](std::string_view) {
    if (auto w = o.find("windows"); w != o.end() && !w->is_null())
      for (const auto& wj : w->get_ref<const Json::array_t&>()) se.windows.push_back(windowFrom(wj));
  });
  return se;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

namespace internal {

std::vector<std::string> fields(std::string_view line, std::size_t n) {
  std::vector<std::string> out;
  while (out.size() + 1 < n) {
    auto at = line.find(kSep);
    if (at == std::string_view::npos) break;
    out.emplace_back(line.substr(0, at));
    line.remove_prefix(at + kSep.size());
  }
  out.emplace_back(line);
  return out;
}

int64_t toInt(std::string_view s) {
  s = trim(s);
  if (s.empty()) return 0;
  bool neg = s[0] == '-';
  if (s[0] == '-' || s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    if (v > (INT64_MAX - (c - '0')) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

}  // namespace internal

using internal::fields;
using internal::toInt;

bool Server::Same(const Server& o) const {
  if (start != 0 && o.start != 0) return pid == o.pid && start == o.start;
  return pid != 0 && pid == o.pid;
}

Json to_json(const Server& s) { return record::write(s); }

Server serverFrom(const Json& j) {
  Server s;
  if (!j.is_object()) return s;
  read_table(j, s, [](std::string_view) {});
  return s;
}

Json to_json(const Snapshot& s) {
  Json j = record::write(s);
  // Empty lists are written as null, as the first snapshots were.
  if (s.sessions.empty()) j["sessions"] = nullptr;
  for (auto& se : j["sessions"]) {
    if (se["windows"].empty()) se["windows"] = nullptr;
    for (auto& w : se["windows"])
      if (w["panes"].empty()) w["panes"] = nullptr;
  }
  return j;
}

Result<Snapshot> snapshotFrom(const Json& j) {
  if (!j.is_object()) return fail("json: cannot read a snapshot from " + std::string(j.type_name()));
  // Thrown where the server is not an object, to stop the reading there.
  struct ServerNotObject {};
  try {
    Snapshot s;
    read_table(j, s, [&](std::string_view key) {
      if (key == "server") {
        if (auto it = j.find("server"); it != j.end() && !it->is_null()) {
          if (!it->is_object()) throw ServerNotObject{};
          s.server = serverFrom(*it);
        }
      } else if (auto it = j.find("sessions"); it != j.end() && !it->is_null()) {
        for (const auto& o : it->get_ref<const Json::array_t&>()) s.sessions.push_back(sessionFrom(o));
      }
    });
    return s;
  } catch (const ServerNotObject&) {
    return fail("json: server is not an object");
  } catch (const Json::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

void Snapshot::Attach(const std::map<std::string, Agent>& agents) {
  for (auto& se : sessions)
    for (auto& w : se.windows)
      for (auto& p : w.panes) {
        auto it = agents.find(p.id);
        if (it != agents.end() && !it->second.kind.empty())
          p.agent = Agent{it->second.kind, it->second.id};
        else if (p.command == "claude" || p.command == "codex" || p.command == "gemini")
          p.agent = Agent{p.command, ""};
      }
}

std::string Snapshot::fingerprint() const {
  Snapshot c = *this;
  c.id.clear();
  c.taken = c.first = 0;
  c.server = {};
  c.socket.clear();
  for (auto& se : c.sessions) {
    se.created = 0;
    for (auto& w : se.windows)
      for (auto& p : w.panes) {
        p.id.clear();
        p.title.clear();
        p.scrollback.clear();
      }
  }
  std::string text = to_json(c).dump(-1, ' ', false, Json::error_handler_t::replace);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), d, &len, EVP_sha256(), nullptr);
  return hex(std::string_view(reinterpret_cast<const char*>(d), 8));
}

SnapshotCounts Snapshot::Counts() const {
  SnapshotCounts c;
  c.sessions = int(sessions.size());
  for (const auto& se : sessions)
    for (const auto& w : se.windows) {
      ++c.windows;
      c.panes += int(w.panes.size());
    }
  return c;
}

bool unsure(const Ctx& ctx, const Error& err) {
  if (ctx.done()) return true;
  const std::string& m = err.message();
  // Our runner reports its own time limit as "timed out".
  return contains(m, "signal: killed") || contains(m, "deadline exceeded") || contains(m, "timed out");
}

ProbeResult Probe(const Ctx& ctx, const Tmux& tmux) {
  auto out = tmux.Run(ctx, {"list-sessions", "-F", "#{pid}|&|#{start_time}"});
  if (!out) return {0, 0, unsure(ctx, out.error()) ? 2 : 0};
  std::string_view text = trim(*out);
  std::string_view first = text.substr(0, text.find('\n'));
  auto parts = fields(trim(first), 3);
  if (parts.size() != 2) return {0, 0, 2};
  int64_t pid = toInt(parts[0]), start = toInt(parts[1]);
  if (pid != 0 && start != 0) return {pid, start, 1};
  return {0, 0, 2};
}

std::pair<Server, bool> ServerOf(const Ctx& ctx, const Tmux& tmux) {
  auto p = Probe(ctx, tmux);
  return {Server{p.pid, p.start}, p.state == 1};
}

bool IsShell(std::string_view command) {
  static const std::set<std::string, std::less<>> shells = {"bash", "zsh", "fish", "sh",   "dash",   "ksh",  "mksh",
                                                            "tcsh", "csh", "nu",   "xonsh", "elvish", "pwsh", "login"};
  auto slash = command.rfind('/');
  std::string_view last = slash == std::string_view::npos ? command : command.substr(slash + 1);
  if (last.starts_with('-')) last.remove_prefix(1);
  return shells.contains(last);
}

namespace {

struct ArgsEntry {
  std::string args;
  std::chrono::steady_clock::time_point at;
};
std::mutex cacheMu;
std::map<std::string, ArgsEntry>& cache() {
  static std::map<std::string, ArgsEntry> table;
  return table;
}

}  // namespace

namespace internal {
void clearForegroundCache() {
  std::lock_guard lock(cacheMu);
  cache().clear();
}
}  // namespace internal

std::string psForeground(const Ctx& ctx, const std::string& tty) {
  std::string t = tty;
  if (t.starts_with("/dev/")) t.erase(0, 5);
  auto limit = ctx.bound(std::chrono::seconds(2));
  if (limit.count() <= 0) return "";
  RunOptions o;
  o.argv = {"ps", "-t", t, "-o", "stat=,args="};
  o.timeout = limit;
  auto r = run(o);
  if (!r || !r->ok()) return "";
  std::string candidate;
  std::string_view all = r->out;
  while (!all.empty()) {
    auto nl = all.find('\n');
    std::string_view line = trim(all.substr(0, nl));
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    if (!contains(line.substr(0, sp), "+")) continue;
    std::string_view rest = trim(line.substr(sp + 1));
    if (rest.empty()) continue;
    if (!IsShell(rest.substr(0, rest.find(' ')))) candidate = std::string(rest);
  }
  if (candidate.size() > 300) candidate.resize(300);
  return candidate;
}

std::string foregroundArgs(const Ctx& ctx, const std::string& tty, const std::string& command) {
  if (tty.empty() || command.empty() || IsShell(command)) return "";
  std::string key = tty + '\0' + command;
  auto now = std::chrono::steady_clock::now();
  std::optional<ArgsEntry> found;
  {
    std::lock_guard lock(cacheMu);
    auto& table = cache();
    if (auto it = table.find(key); it != table.end()) found = it->second;
    if (table.size() > 500) table.clear();
  }
  if (found && now - found->at < std::chrono::seconds(60)) return found->args;
  std::string args = psForeground(ctx, tty);
  std::lock_guard lock(cacheMu);
  cache()[key] = {args, std::chrono::steady_clock::now()};
  return args;
}

std::optional<Snapshot> Capture(const Ctx& ctx, const Tmux& tmux, const ViewTest& isView) {
  auto [server, up] = ServerOf(ctx, tmux);
  if (!up) return std::nullopt;
  static const char* const kFormats[] = {"#{session_name}",   "#{session_group}",        "#{session_created}",
                                         "#{window_index}",   "#{window_active}",        "#{window_layout}",
                                         "#{pane_index}",     "#{pane_id}",              "#{pane_active}",
                                         "#{pane_tty}",       "#{pane_current_command}", "#{@kelm_restored}",
                                         "#{@kelm-key}",      "#{window_name}",          "#{pane_current_path}",
                                         "#{pane_title}"};
  std::string format;
  for (const char* f : kFormats) format += (format.empty() ? "" : std::string(kSep)) + f;
  auto out = tmux.Run(ctx, {"list-panes", "-a", "-F", format});
  if (!out) return std::nullopt;

  std::vector<std::vector<std::string>> rows;
  std::map<std::string, std::vector<std::string>> groups;
  std::string_view all = *out;
  while (!all.empty() && all.back() == '\n') all.remove_suffix(1);
  while (!all.empty()) {
    auto nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    if (line.empty()) continue;
    auto f = fields(line, 16);
    if (f.size() < 16) continue;
    if (!f[1].empty()) {
      auto& names = groups[f[1]];
      if (std::find(names.begin(), names.end(), f[0]) == names.end()) names.push_back(f[0]);
    }
    rows.push_back(std::move(f));
  }
  auto leftOut = [&](const std::string& name, const std::string& group) {
    if (!isView) return false;
    static const std::vector<std::string> none;
    auto it = groups.find(group);
    return isView(name, group, group.empty() || it == groups.end() ? none : it->second);
  };

  Snapshot snap;
  snap.server = server;
  std::map<std::string, std::string> leader;
  for (const auto& f : rows) {
    if (f[1].empty() || leftOut(f[0], f[1])) continue;
    auto it = leader.find(f[1]);
    if (it == leader.end()) leader[f[1]] = f[0];
    else if (it->second != f[1] && (f[0] == f[1] || f[0] < it->second)) it->second = f[0];
  }
  std::map<std::string, std::size_t> at;
  for (const auto& f : rows) {
    if (leftOut(f[0], f[1])) continue;
    auto it = at.find(f[0]);
    if (it == at.end()) {
      Session se;
      se.name = f[0];
      se.created = toInt(f[2]);
      if (!f[1].empty())
        if (auto l = leader.find(f[1]); l != leader.end() && l->second != f[0]) se.groupOf = l->second;
      it = at.emplace(f[0], snap.sessions.size()).first;
      snap.sessions.push_back(std::move(se));
    }
    Session& se = snap.sessions[it->second];
    if (!se.groupOf.empty()) continue;
    int wi = int(toInt(f[3]));
    auto w = std::find_if(se.windows.begin(), se.windows.end(), [&](const Window& x) { return x.index == wi; });
    if (w == se.windows.end()) {
      Window nw;
      nw.index = wi;
      nw.active = f[4] == "1";
      nw.layout = f[5];
      nw.name = f[13];
      nw.restored = f[11];
      se.windows.push_back(std::move(nw));
      w = se.windows.end() - 1;
    }
    Pane p;
    p.index = int(toInt(f[6]));
    p.id = f[7];
    p.active = f[8] == "1";
    p.command = f[10];
    p.cwd = f[14];
    p.title = f[15];
    p.key = f[12];
    p.args = foregroundArgs(ctx, f[9], f[10]);
    w->panes.push_back(std::move(p));
  }
  std::stable_sort(snap.sessions.begin(), snap.sessions.end(),
                   [](const Session& a, const Session& b) { return a.name < b.name; });
  for (auto& se : snap.sessions) {
    std::stable_sort(se.windows.begin(), se.windows.end(),
                     [](const Window& a, const Window& b) { return a.index < b.index; });
    for (auto& w : se.windows)
      std::stable_sort(w.panes.begin(), w.panes.end(), [](const Pane& a, const Pane& b) { return a.index < b.index; });
  }
  return snap;
}

}  // namespace kelm::restore

#include "kelm/cli/sessions.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kelm/account/auth.hpp"
#include "kelm/account/control.hpp"
#include <fmt/format.h>

#include "kelm/base/format.hpp"
#include "kelm/base/printable.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/cli/browse.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/helpers.hpp"
#include "kelm/cli/remote_attach.hpp"
#include "kelm/cli/require.hpp"
#include "kelm/cli/restore.hpp"
#include "kelm/cli/hooks.hpp"
#include "kelm/mux/formats.hpp"
#include "kelm/mux/tmux.hpp"

namespace kelm::cli {
namespace {


std::string lineStart(bool selected) { return selected ? C + "❯" + R + " " : "  "; }

// The socket arguments a backend puts before its own words.
std::vector<std::string> socketArgs(const mux::Multiplexer& m) {
  auto a = m.AttachArgs("x", "local");
  auto at = std::find(a.begin(), a.end(), "new-session");
  return std::vector<std::string>(a.begin(), at);
}

std::string tmuxServer(std::string v) {
  auto cut = [&] {
    auto c = v.rfind(',');
    if (c != std::string::npos) v.erase(c);
  };
  if (std::count(v.begin(), v.end(), ',') >= 2) {
    cut();
    cut();
  } else {
    cut();
  }
  return v;
}

[[noreturn]] void exitWith(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

}  // namespace

std::vector<Line> tableLines(const std::vector<MuxSession>& sessions) {
  std::vector<Line> out;
  for (int i = 0; i < int(sessions.size()); ++i) {
    out.push_back({i, -1});
    for (int d = 0; d < int(sessions[std::size_t(i)].Devices.size()); ++d) out.push_back({i, d});
  }
  return out;
}

std::vector<MuxSession> arrangeSessions(std::vector<MuxSession> sessions, std::vector<Row> rows, const Json& agents,
                                        const std::string& mux, const std::string& shared) {
  if (agents.is_object() && agents.contains("sessions") && agents["sessions"].is_array())
    for (const auto& s : agents["sessions"]) {
      if (!s.is_object()) continue;
      std::string name = str(s, "name");
      for (auto& ms : sessions)
        if (ms.Name == name) ms.TeamEnded = num(s, "teamEnded");
    }
  if (mux == "none") sessions.clear();
  for (auto& r : rows) {
    auto it = std::find_if(sessions.begin(), sessions.end(), [&](const MuxSession& s) { return s.Name == r.Session; });
    if (it == sessions.end()) {
      MuxSession only;
      only.Name = r.Session;
      sessions.push_back(std::move(only));
      it = sessions.end() - 1;
    }
    it->Devices.push_back(std::move(r));
  }
  for (auto& s : sessions)
    std::stable_sort(s.Devices.begin(), s.Devices.end(), [](const Row& a, const Row& b) { return a.Since < b.Since; });
  std::stable_partition(sessions.begin(), sessions.end(), [&](const MuxSession& s) { return s.Name == shared; });
  return sessions;
}

std::pair<std::vector<MuxSession>, std::string> fetchSessions(const state::Agent& a) {
  Json v, list, agents;
  api(a, "GET", "/api/version", &v);
  std::string mux = v.is_object() ? str(v, "mux") : "";
  api(a, "GET", "/api/sessions", &list);
  std::vector<MuxSession> sessions;
  if (list.is_array())
    for (const auto& s : list) {
      if (!s.is_object()) continue;
      MuxSession ms;
      ms.Name = str(s, "name");
      ms.Windows = num(s, "windows");
      ms.Created = num(s, "created");
      ms.CurrentWindow = str(s, "currentWindow");
      ms.Agents = num(s, "agents");
      sessions.push_back(std::move(ms));
    }
  auto rows = fetchRows(a);
  api(a, "GET", "/api/agents", &agents);
  return {arrangeSessions(std::move(sessions), std::move(rows), agents, mux, a.session), mux};
}

std::string renderSessions(const std::vector<MuxSession>& sessions, int cursor, const std::string& shared,
                           const std::string& mux, bool interactive) {
  if (sessions.empty()) {
    std::string out = "\n  " + D + "No sessions running." + R + "\n";
    if (interactive) out += "\n  " + D + "enter start " + shared + " here   q quit" + R + "\n";
    return out;
  }
  std::vector<std::string> lines{""};
  lines.push_back("  " + D + "  " + pad("SESSION", 26) + pad("WINDOWS", 9) + pad("AGENTS", 8) + pad("DEVICES", 9) +
                  pad("UP", 6) + "WINDOW" + R);
  auto table = tableLines(sessions);
  for (int i = 0; i < int(table.size()); ++i) {
    bool sel = interactive && i == cursor;
    const auto& s = sessions[std::size_t(table[std::size_t(i)].session)];
    std::string name = printable(s.Name);
    if (table[std::size_t(i)].device < 0) {
      std::string l = lineStart(sel) + (s.Name == shared ? C + "*" + R : " ") + " ";
      l += sel ? B + pad(name, 26) + R : pad(name, 26);
      l += s.Windows > 0 ? pad(std::to_string(s.Windows), 9) : std::string(9, ' ');
      l += s.Agents > 0 ? G + pad(std::to_string(s.Agents), 8) + R : std::string(8, ' ');
      l += !s.Devices.empty() ? G + pad(std::to_string(s.Devices.size()), 9) + R : D + pad("0", 9) + R;
      l += s.Created > 0 ? pad(since(s.Created * 1000), 6) : std::string(6, ' ');
      std::string w = printable(s.CurrentWindow);
      if (codePoints(w) > 24) w = firstPoints(w, 23) + "…";
      if (s.TeamEnded > 0) l += pad(w, 25) + Y + "team ended" + R;
      else l += w;
      lines.push_back(std::move(l));
    } else {
      const Row& r = s.Devices[std::size_t(table[std::size_t(i)].device)];
      std::string label = pad(deviceLabel(r), 26);
      std::string l = lineStart(sel) + "    " + D + "└ " + R + (sel ? B + label + R : label) + std::string(8, ' ');
      l += pad(r.Address.empty() ? "—" : printable(r.Address), 18);
      l += D + pad(since(r.Since), 6) + printable(r.ID) + R;
      lines.push_back(std::move(l));
    }
  }
  lines.push_back("");
  if (interactive) {
    lines.push_back("  " + D +
                    (mux == "none" ? "↑↓/jk move   d disconnect   q quit      (no multiplexer: nothing to attach to)"
                                   : "↑↓/jk move   enter attach (Ctrl-b d leaves)   d disconnect   q quit") +
                    R);
    lines.push_back("  " + D + "* the session kelm is sharing · d on a session disconnects all of its devices" + R);
    lines.push_back("");
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::vector<Other> otherMachines() {
  if (!account::Read()) return {};
  std::string here = hereSlug();
  std::vector<Other> out;
  for (const auto& m : account::Machines()) {
    if (m.slug == here) continue;
    Other line;
    line.slug = m.slug;
    line.machine = m.name;
    line.online = m.online;
    line.seen = m.seen;
    out.push_back(std::move(line));
    if (!m.online) continue;
    for (const auto& s : m.sessions)
      out.push_back(
          Other{.slug = m.slug, .machine = m.name, .session = s.name, .windows = s.windows, .attached = s.attached});
  }
  return out;
}

std::string renderOthers(const std::vector<Other>& others, int selected) {
  if (others.empty()) return "";
  std::string out = "\n  " + D + "OTHER MACHINES" + R;
  int n = 0;
  for (const auto& o : others) {
    if (o.session.empty()) {
      out += "\n  " + B + printable(o.machine) + R;
      if (!o.online) {
        out += D + "  offline";
        if (o.seen > 0) out += ", last seen " + since(o.seen) + " ago";
        out += R;
      }
      continue;
    }
    bool sel = n++ == selected;
    std::string name = pad(printable(o.session), 24);
    out += "\n" + lineStart(sel) + "  " + (sel ? B + name + R : name) + D + pad(plural(o.windows, "window"), 12);
    if (o.attached > 0) out += fmt::format("{} on it", o.attached);
    out += R;
  }
  out += "\n\n  " + D + "kelm attach <machine>/<session>, or enter on one; ~. leaves" + R + "\n";
  return out;
}

int windowFlag(const Args& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--window") continue;
    const std::string& v = args[i + 1];
    int n = -1;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 0) {
      std::fprintf(stderr, "  --window takes a window number: %s\n", printable(v).c_str());
      exitWith(1);
    }
    return n;
  }
  return -1;
}

bool samePath(const std::string& a, const std::string& b) {
  auto resolved = [](const std::string& p) {
    std::error_code ec;
    auto r = std::filesystem::canonical(p, ec);
    return ec ? std::filesystem::path(p).lexically_normal().string() : r.string();
  };
  return resolved(a) == resolved(b);
}

Plan planAttach(const mux::Multiplexer& m, const std::string& session, const char* tmuxEnv,
                const std::function<std::string()>& socket) {
  Plan p;
  p.lines.push_back(m.AttachArgs(session, "local"));
  auto* t = mux::as<mux::Tmux>(m);
  if (!t || m.ID() != "tmux" || !tmuxEnv || !*tmuxEnv) return p;
  std::string here = tmuxServer(tmuxEnv);
  std::string shared = socket ? socket() : "";
  if (!shared.empty() && samePath(shared, here)) {
    p.lines = t->SwitchArgs(session, "local");
    return p;
  }
  p.lines.clear();
  p.refusal = fmt::format(
      "  this terminal is inside another tmux server ({}), not the one kelm shares ({}).\n{}  Detach from it first "
      "(prefix d, or tmux detach) and run kelm attach again,\n  or run TMUX= kelm attach to open it nested inside "
      "this one on purpose.{}\n",
      here, shared.empty() ? "kelm's" : shared, D, R);
  return p;
}

CommandLines withWindow(const mux::Multiplexer& m, const std::string& session, CommandLines plan, int window) {
  auto* t = mux::as<mux::Tmux>(m);
  if (window < 0 || !t || m.ID() != "tmux" || plan.empty()) return plan;
  std::string target = t->Grouped() ? mux::ViewNameFor(session, "local") : session;
  auto prefix = socketArgs(m);
  auto line = [&](std::vector<std::string> command) {
    auto words = mux::literalArgs(std::move(command));
    words.insert(words.begin(), prefix.begin(), prefix.end());
    return words;
  };
  CommandLines out(plan.begin(), plan.end() - 1);
  if (t->Grouped()) out.push_back(line({"new-session", "-d", "-s", target, "-t", session}));
  out.push_back(line({"select-window", "-t", "=" + target + ":" + std::to_string(window)}));
  out.push_back(plan.back());
  return out;
}

void attachTo(const state::Agent& a, const std::string& session, int window) {
  if (!mux::ValidName(session)) {
    std::fprintf(stderr, "  not a session name: %s\n", printable(session).c_str());
    exitWith(1);
  }
  Json v;
  api(a, "GET", "/api/version", &v);
  std::string muxName = v.is_object() ? str(v, "mux") : "";
  std::string muxSocket = v.is_object() ? str(v, "muxSocket") : "";
  if (muxName.empty() || muxName == "none") {
    std::fputs("  running without a multiplexer -- there is no session to attach to.\n", stderr);
    std::fprintf(stderr, "%s  Start again with %s to get one.%s\n", D.c_str(), "--mux tmux or --mux zellij", R.c_str());
    exitWith(1);
  }
  const char* shell = std::getenv("SHELL");
  auto m = mux::Resolve(mux::Ctx().with_timeout(std::chrono::seconds(30)), muxName, shell && *shell ? shell : "sh");
  if (!m) {
    std::fprintf(stderr, "%s\n", m.error().message().c_str());
    exitWith(1);
  }
  const mux::Multiplexer& mx = **m;
  auto socket = [&]() -> std::string {
    if (!muxSocket.empty()) return muxSocket;
    if (auto* t = mux::as<mux::Tmux>(mx)) return t->OutsideSocket(mux::Ctx().with_timeout(std::chrono::seconds(3)));
    return "";
  };
  Plan plan = planAttach(mx, session, std::getenv("TMUX"), socket);
  if (!plan.refusal.empty()) {
    std::fputs(plan.refusal.c_str(), stderr);
    exitWith(1);
  }
  CommandLines lines = withWindow(mx, session, plan.lines, window);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    RunOptions o;
    o.argv = lines[i];
    o.argv.insert(o.argv.begin(), mx.Command());
    (void)run(o);
  }
  std::vector<std::string> last = lines.back();
  last.insert(last.begin(), mx.Command());
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& s : last) argv.push_back(s.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    std::fprintf(stderr, "%s: %s\n", last[0].c_str(), std::strerror(errno));
    ::_exit(127);
  }
  if (pid < 0) {
    std::fprintf(stderr, "%s\n", std::strerror(errno));
    exitWith(1);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) exitWith(WEXITSTATUS(st));
  exitWith(255);
}

int list(const Args& args) {
  state::Agent a = requireAgent();
  bool plain = std::find(args.begin(), args.end(), "--plain") != args.end();
  if (isTTY(stdout) && !plain) {
    std::string pick = browse(a);
    if (pick.empty()) return 0;
    if (auto target = remoteTarget(pick)) return attachRemote(target->first, target->second, -1);
    attachTo(a, pick, -1);
  }
  auto [sessions, mux] = fetchSessions(a);
  std::string out = restoreNotice();
  out += tunnelHeader(a, liveTunnel(a));
  out += partialHooksNotice();
  if (std::string w = unwell(a); !w.empty()) out += "\n  " + std::string(trim(w)) + "\n";
  out += renderSessions(sessions, 0, a.session, mux, false);
  out += renderOthers(otherMachines(), -1);
  std::fputs(out.c_str(), stdout);
  return 0;
}

int attach(const Args& args) {
  auto at = std::find(args.begin(), args.end(), "attach");
  std::string target = at != args.end() && at + 1 != args.end() ? *(at + 1) : "";
  if (auto remote = remoteTarget(target)) return attachRemote(remote->first, remote->second, windowFlag(args));
  state::Agent a = requireAgent();
  std::string session = !target.empty() && !target.starts_with("-") ? target : a.session;
  if (std::string note = restoreNotice(); !note.empty()) {
    std::fputs(note.c_str(), stdout);
    std::fflush(stdout);
    // Time to read it before the session takes the screen.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  attachTo(a, session, windowFlag(args));
}

}  // namespace kelm::cli

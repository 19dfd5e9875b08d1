/*
 * Drives a tmux or psmux server by building argument lists, running them and parsing what they
 * print. Commands pass through run, which tries the control client when there is one and otherwise
 * starts a process. The parsers in internal take plain text and do no I/O, so the rules for views,
 * reaping and killing stand apart from the server. With tmux each client gets its own view session
 * grouped with the base, and the listings hide these again. CreateSession remembers which server
 * it has prepared, under preparedMu_, to skip repeated set-up.
 */
#include "kelm/mux/tmux.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/mux/connect_gate.hpp"
#include "kelm/mux/control.hpp"
#include "kelm/mux/formats.hpp"
#include "kelm/mux/icon.hpp"

namespace kelm::mux {

using internal::atoiOr0;
using internal::lines;
using internal::splitN;

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// An empty or missing path is simply not a folder, so CreateSession leaves out -c and does not
// fail on it.
bool isDir(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Tells a program that lacks the command from a command that failed, which CreateSession needs in
// order to suggest another multiplexer.
bool notACommand(std::string_view err) {
  std::string e = to_lower(err);
  return e.find("unknown command") != std::string::npos || e.find("unsupported command") != std::string::npos;
}

// Whether name is a view of base: base-mobile, or base__<client id>.
bool viewOf(std::string_view name, std::string_view base) {
  if (name == base) return false;
  // The 7 is the length of "-mobile". The "__" form below needs at least one character after it,
  // and those must pass ValidClient.
  if (name.size() == base.size() + 7 && name.starts_with(base) && name.substr(base.size()) == "-mobile") return true;
  if (name.size() > base.size() + 2 && name.starts_with(base) && name.substr(base.size(), 2) == "__")
    return ValidClient(name.substr(base.size() + 2));
  return false;
}

}  // namespace

namespace internal {

std::string cleanPath(std::string_view p) { return clean_path(p); }

// Walks PATH as a shell would, but steps over the shim folders. Empty entries are skipped, and a
// candidate must be a non-folder with some execute bit. When nothing is found the runtime path is
// used if given.
std::string lookTmux(std::string_view path, const std::string& runtime, const std::string& shimDir,
                     const std::string& home) {
  // A folder is a shim when it equals shimDir, or when it is named kShimFolder and lies directly
  // in home's kShimHidden folder. Both sides are cleaned first, so a trailing slash does not hide
  // a match.
  auto isShim = [&](std::string_view dir) {
    std::string d = cleanPath(dir);
    if (!shimDir.empty() && d == cleanPath(shimDir)) return true;
    if (home.empty()) return false;
    auto slash = d.rfind('/');
    if (slash == std::string::npos || d.substr(slash + 1) != kShimFolder) return false;
    std::string hidden = cleanPath(home + "/" + std::string(kShimHidden));
    return (slash == 0 ? std::string("/") : d.substr(0, slash)) == hidden;
  };
  bool passed = false;
  while (true) {
    auto colon = path.find(':');
    std::string_view entry = path.substr(0, colon);
    if (!entry.empty()) {
      std::string cand = std::string(entry) + (entry.back() == '/' ? "tmux" : "/tmux");
      struct stat st {};
      if (::stat(cand.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111)) {
        if (!isShim(entry)) return cand;
        passed = true;
      }
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  if (!runtime.empty()) return runtime;
  // "" says that a shim was the only tmux on the way, so the bare name would lead back to it. With
  // no shim met, the bare name is left for the start of the process to find.
  return passed ? "" : "tmux";
}

// Needs two passes: a view can be listed before its base, so the groups must be complete before a
// row can be judged.
std::vector<SessionInfo> parseSessions(std::string_view out, bool qualifyPanes) {
  std::vector<std::vector<std::string>> rows;
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& line : lines(out)) {
    auto f = splitN(line, '|', 9);
    // Short rows are padded with empty fields, which makes the fixed indexes below valid.
    f.resize(9);
    if (!f[1].empty()) groups[f[1]].push_back(f[0]);
    rows.push_back(std::move(f));
  }
  std::vector<SessionInfo> list;
  for (auto& f : rows) {
    static const std::vector<std::string> none;
    auto g = groups.find(f[1]);
    if (IsInternalView(f[0], f[1], g == groups.end() ? none : g->second)) continue;
    SessionInfo s;
    s.Name = f[0];
    s.Windows = atoiOr0(f[2]);
    s.Attached = atoiOr0(f[3]);
    s.Created = atoiOr0(f[4]);
    s.CurrentWindow = f[8];
    s.Pane = f[6];
    s.proc = f[5];
    auto icon = resolve(f[5], f[7]);
    s.Icon = std::move(icon.icon);
    s.Command = std::move(icon.command);
    // Done for psmux only: pane %3 of session work becomes work:%3.
    if (qualifyPanes && s.Pane.starts_with('%')) s.Pane = s.Name + ":" + s.Pane;
    list.push_back(std::move(s));
  }
  std::stable_sort(list.begin(), list.end(), [](const SessionInfo& a, const SessionInfo& b) {
    // Letter case is ignored at first; names that differ in case alone are then ordered by their
    // exact bytes, so the order does not depend on the server's.
    std::string la = to_lower(a.Name), lb = to_lower(b.Name);
    if (la != lb) return la < lb;
    return a.Name < b.Name;
  });
  return list;
}

// Picks views that nobody is attached to and that have been idle for the limit or longer. With a
// limit of 600 and now at 10000, activity at 9400 is reaped and 9401 is kept.
std::vector<std::string> viewsToReap(std::string_view out, long long now, long long limitSeconds) {
  struct Row {
    std::string name, group;
    long long attached, activity;
  };
  std::vector<Row> rows;
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& line : lines(out)) {
    auto f = splitN(line, '|', 4);
    // Name, attached count and activity are required; a row without a group is padded, and its
    // empty group then keeps it from being reaped.
    if (f.size() < 3) continue;
    f.resize(4);
    if (!f[3].empty()) groups[f[3]].push_back(f[0]);
    rows.push_back({f[0], f[3], atoiOr0(f[1]), atoiOr0(f[2])});
  }
  std::vector<std::string> doomed;
  for (const auto& r : rows) {
    if (r.name.find("__") == std::string::npos || r.attached > 0 || now - r.activity < limitSeconds) continue;
    // Only a view by name that is also in its base's group: a session of the
    // user's own that merely has "__" in its name stays.
    if (!IsInternalView(r.name, r.group, groups[r.group])) continue;
    doomed.push_back(r.name);
  }
  return doomed;
}

// Collects the session and its views, so that no grouped session is left to keep the windows
// alive.
std::vector<std::string> sessionsToKill(std::string_view out, const std::string& name) {
  std::vector<std::pair<std::string, std::string>> rows;
  // Starts as the session's name and is replaced by the listed group. If work is in group dev,
  // work__a in dev goes and work__a in another group stays. When work itself is not listed, views
  // in a group called work still match.
  std::string baseGroup = name;
  for (const auto& line : lines(out)) {
    auto f = splitN(trim(line), '|', 2);
    f.resize(2);
    if (f[0] == name && !f[1].empty()) baseGroup = f[1];
    rows.emplace_back(std::move(f[0]), std::move(f[1]));
  }
  std::vector<std::string> doomed;
  // The group is compared in a second pass because the session's own row may come after its views.
  for (const auto& [n, g] : rows) {
    // A name that merely starts with name__ but lives outside the session's
    // group is somebody else's session.
    if (n == name || (n.starts_with(name + "__") && g == baseGroup)) doomed.push_back(n);
  }
  return doomed;
}

// Chooses the session the control client attaches to: the preferred one if it is listed, otherwise
// the first that is not a view, or "" when there is none.
std::string controlSession(std::string_view out, const std::string& prefer) {
  std::vector<std::pair<std::string, std::string>> rows;
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& line : lines(out)) {
    auto f = splitN(trim(line), '|', 2);
    f.resize(2);
    if (f[0].empty()) continue;
    // Returns before the groups are complete, which is fine as the preferred name is not checked
    // for being a view.
    if (!prefer.empty() && f[0] == prefer) return prefer;
    if (!f[1].empty()) groups[f[1]].push_back(f[0]);
    rows.emplace_back(std::move(f[0]), std::move(f[1]));
  }
  for (const auto& [name, group] : rows)
    if (!IsInternalView(name, group, groups[group])) return name;
  return "";
}

}  // namespace internal

// Session work and client ab give work__ab, if ab passes ValidClient. Clients that do not pass
// share one view of the session, work__anon.
std::string ViewNameFor(std::string_view session, std::string_view client) {
  return std::string(session) + "__" + (ValidClient(client) ? std::string(client) : std::string("anon"));
}

// The base is the group's name and others are the sessions in it. Both are tried because a group
// need not carry the name of the session its views were made from. Without a group nothing counts
// as a view, whatever its name.
bool IsInternalView(std::string_view name, std::string_view base, const std::vector<std::string>& others) {
  if (base.empty()) return false;
  if (viewOf(name, base)) return true;
  for (const auto& o : others)
    if (!o.empty() && viewOf(name, o)) return true;
  return false;
}

// Counts, per session, the control clients that ignore size or take no output. ListSessions
// subtracts them so that a watcher does not look like a person.
std::map<std::string, long long> WatcherClients(std::string_view text) {
  std::map<std::string, long long> counts;
  for (const auto& line : lines(text)) {
    auto bar = line.find('|');
    if (bar == std::string::npos) continue;
    // Commas at both ends let the first and last flag match as whole words:
    // "control-mode,no-output|work" adds one to work.
    std::string flags = "," + line.substr(0, bar) + ",";
    if (flags.find(",control-mode,") != std::string::npos &&
        (flags.find(",ignore-size,") != std::string::npos || flags.find(",no-output,") != std::string::npos))
      ++counts[line.substr(bar + 1)];
  }
  return counts;
}

// The listing keeps a pointer to this object for its calls, so a Tmux must stay at one address;
// NewTmux builds it in place.
Tmux::Tmux(std::string bin, std::string startDir, TmuxOptions opts)
    : bin_(std::move(bin)),
      id_(opts.psmux ? "psmux" : "tmux"),
      grouped_(!opts.psmux),
      startDir_(std::move(startDir)),
      socket_(std::move(opts.socket_name)),
      listing_(std::make_unique<PaneListing>([this](const Ctx& ctx, const std::vector<std::string>& args) {
        return Call(ctx, std::chrono::seconds(5), args);
      })) {}

Tmux::~Tmux() = default;

// Prepares the control client without connecting it, and does nothing for psmux or an empty
// program. The pointer is set without a lock, so call this before other threads use the object.
void Tmux::UseControl(std::string session) {
  if (bin_.empty() || !grouped_) return;
  internal::Control::Options o;
  o.bin = bin_;
  o.server = withSocket({});
  o.pick = [session = std::move(session)](std::string_view out) { return internal::controlSession(out, session); };
  control_ = std::make_unique<internal::Control>(std::move(o));
}

int Tmux::ControlPID() const { return control_ ? control_->pid() : 0; }

void Tmux::ConnectControl() {
  if (control_) control_->connect();
}

// The one way to the server for most commands. An empty answer from the control client means it
// did not take the command, and a process runs it instead.
internal::Ran Tmux::run(const Ctx& ctx, std::chrono::milliseconds timeout, const std::vector<std::string>& args) const {
  // Lives to the end of the function, so a changing command is covered on both paths. The wait is
  // kept between zero and the gate's own limit.
  ConnectGate::Hold change;
  if (ConnectGate::Changes(args))
    change = ConnectGate::Get().Changing(std::clamp(ctx.bound(timeout), std::chrono::milliseconds(0), ConnectGate::kLimit));
  auto literal = literalArgs(args);
  if (control_)
    if (auto r = control_->run(ctx, timeout, literal)) return std::move(*r);
  return internal::runEnv(ctx, timeout, {}, bin_, withSocket(literal));
}

Result<std::string> Tmux::Call(const Ctx& ctx, std::chrono::milliseconds timeout,
                               const std::vector<std::string>& args) const {
  return internal::answer(args, run(ctx, timeout, args));
}

std::shared_ptr<Tmux> NewTmux(TmuxOptions opts) {
  const std::string runtime = envOr("VARLITH_TMUX_BIN");
  std::string bin = internal::preferPack(
      internal::lookTmux(envOr("PATH"), runtime, envOr(std::string(internal::kShimDirVar).c_str()), envOr("HOME")),
      runtime, internal::tmuxVersion);
  std::string tmpdir = envOr("TMUX_TMPDIR");
  struct stat st {};
  // tmux makes its socket folder inside TMUX_TMPDIR but not TMUX_TMPDIR itself. Created only when
  // it is missing, and readable by its owner alone.
  if (!tmpdir.empty() && ::stat(tmpdir.c_str(), &st) != 0 && errno == ENOENT) (void)make_dirs(tmpdir, 0700);
  return std::make_shared<Tmux>(std::move(bin), envOr("VARLITH_START_DIR"), std::move(opts));
}

// Puts -L in front, as tmux takes it as an option of the program and not of the command.
std::vector<std::string> Tmux::withSocket(const std::vector<std::string>& args) const {
  if (socket_.empty()) return args;
  std::vector<std::string> out{"-L", socket_};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// For calls whose failure text is of no use; shErr keeps it for those that report it.
internal::Ran Tmux::sh(const Ctx& ctx, const std::vector<std::string>& args) const {
  internal::Ran r = run(ctx, internal::kRunTimeout, args);
  r.err.clear();
  return r;
}

internal::Ran Tmux::shErr(const Ctx& ctx, const std::vector<std::string>& args) const {
  return run(ctx, internal::kRunTimeout, args);
}

// A failed call and a blank value both give nullopt, so callers cannot tell them apart.
std::optional<std::string> Tmux::ask(const Ctx& ctx, const std::string& target, const std::string& format) const {
  auto r = run(ctx, internal::kQuickTimeout, {"display-message", "-p", "-t", target, format});
  std::string v(trim(r.out));
  if (!r.ok || v.empty()) return std::nullopt;
  return v;
}

std::vector<Action> Tmux::Actions() const {
  std::vector<Action> out;
  for (const auto& a : AllActions())
    if (grouped_ || a != "detach") out.push_back(a);
  return out;
}

bool Tmux::Available() const { return internal::installed(bin_); }

// -A attaches when the session exists and makes it otherwise. With tmux the client gets its own
// view in the group, which shares the windows but keeps its own current one. The "=" asks for an
// exact name; without it tmux would also accept a prefix.
std::vector<std::string> Tmux::AttachArgs(const std::string& session, const std::string& client) const {
  if (!grouped_) return withSocket(literalArgs({"new-session", "-A", "-s", session}));
  return withSocket(literalArgs({"new-session", "-A", "-s", ViewNameFor(session, client), "-t", "=" + session}));
}

// The view is made detached first, since switch-client can only go to a session that exists. psmux
// has no views and switches to the session itself.
std::vector<std::vector<std::string>> Tmux::SwitchArgs(const std::string& session, const std::string& client) const {
  if (!grouped_) return {withSocket({"switch-client", "-t", "=" + session})};
  std::string view = ViewNameFor(session, client);
  return {withSocket(literalArgs({"new-session", "-d", "-s", view, "-t", "=" + session})),
          withSocket({"switch-client", "-t", "=" + view})};
}

bool Tmux::HasSession(const Ctx& ctx, const std::string& name) const {
  return sh(ctx, {"has-session", "-t", "=" + name}).ok;
}

// Makes sure the session exists and its server has the options kelm relies on. tmux is asked first
// and leaves through prepare or an early return; psmux goes straight to new-session and sets the
// options one by one at the end.
Result<> Tmux::CreateSession(const Ctx& ctx, const std::string& name) const {
  if (!ValidName(name)) return fail("invalid session name: " + name);
  // Asked on every terminal that opens: one program when the session is
  // there and its server was prepared already. The server is known by its
  // pid and start time, so a new server is prepared again.
  const bool tmux = id_ == "tmux";
  static constexpr std::string_view kServer = "#{pid}:#{start_time}";
  std::string server;
  if (tmux) {
    // tmux drops the rest of the line when has-session fails, so success with an id means that the
    // session is there.
    auto there = sh(ctx, {"has-session", "-t", "=" + name, ";", "display-message", "-p", std::string(kServer)});
    if (there.ok) {
      server = std::string(trim(there.out));
      std::lock_guard lk(preparedMu_);
      if (!server.empty() && server == prepared_) return {};
    }
  }
  // Without an id, either the session was not found or this is psmux. A session that exists
  // already makes new-session fail too, and that failure passes on to the options below.
  if (server.empty()) {
    std::vector<std::string> args{"new-session", "-d", "-s", name};
    if (isDir(startDir_)) args.insert(args.end(), {"-c", internal::literalArg(startDir_)});
    args.insert(args.end(), {"--", std::string(internal::kSessionShell)});
    if (tmux) args.insert(args.end(), {";", "display-message", "-p", std::string(kServer)});
    auto made = shErr(ctx, args);
    if (!made.ok && notACommand(made.err))
      return fail(fmt::format("{} cannot make a session ({}) -- try --mux zellij", bin_, trim(made.err)));
    if (made.ok) {
      if (tmux) server = std::string(trim(made.out));
      bool prepared = false;
      {
        std::lock_guard lk(preparedMu_);
        prepared = !server.empty() && server == prepared_;
      }
      // A new session on a new server: prepare also gives it the shell, in the same command line.
      if (tmux && !prepared) return prepare(ctx, name, server, true);
      // The server needs no more set-up here, but the default command is set per session, so a new
      // session still wants its own.
      auto dc = sh(ctx, {"show-options", "-gv", "default-command"});
      if (trim(dc.out).empty())
        sh(ctx, {"set-option", "-t", "=" + name + ":", "default-command", std::string(internal::kSessionShell)});
      if (prepared) return {};
    }
  }
  // The session was there before, so made is false and its default command is left alone.
  if (tmux) return prepare(ctx, name, server, false);
  // Shared windows follow the client that used them last, links stay
  // clickable and copying reaches the client's clipboard. tmux has no
  // per-session form of these: the window options are inherited only from
  // the global ones, and the other two belong to the server.
  sh(ctx, {"set-option", "-g", "window-size", "latest"});
  sh(ctx, {"set-window-option", "-g", "aggressive-resize", "on"});
  // Asked first because -a appends, and each call would otherwise add the entry once more.
  if (sh(ctx, {"show-options", "-s", "terminal-features"}).out.find("hyperlinks") == std::string::npos)
    sh(ctx, {"set-option", "-as", "terminal-features", ",xterm*:hyperlinks"});
  // Other values are left as they are, so a user who turned the clipboard off keeps it off.
  if (trim(sh(ctx, {"show-options", "-sv", "set-clipboard"}).out) == "external")
    sh(ctx, {"set-option", "-s", "set-clipboard", "on"});
  if (!server.empty()) {
    std::lock_guard lk(preparedMu_);
    prepared_ = server;
  }
  return {};
}

// Does the set-up for a tmux server in two runs, one to ask and one to set, then remembers the
// server's id. made says whether the session is new and may be given a default command.
Result<> Tmux::prepare(const Ctx& ctx, const std::string& name, const std::string& server, bool made) const {
  // One question and one command line, as each tmux run costs a few
  // milliseconds of the share's start: the server's default command (new
  // sessions get our shell when it has none), its terminal features and its
  // clipboard setting.
  auto asked = sh(ctx, {"show-options", "-gv", "default-command", ";", "show-options", "-s", "terminal-features", ";",
                        "show-options", "-sv", "set-clipboard"});
  // The first line is the default command, blank when unset, the last is the clipboard setting,
  // and the terminal features fill the lines between. Blank lines must be kept, or the first
  // answer would be taken from the wrong line.
  std::vector<std::string_view> said;
  for (std::string_view rest = asked.out; !rest.empty();) {
    auto nl = rest.find('\n');
    said.push_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  bool shellKnown = !said.empty() && !trim(said.front()).empty();
  bool hyperlinks = asked.out.find("hyperlinks") != std::string::npos;
  bool external = said.size() > 1 && trim(said.back()) == "external";
  // Shared windows follow the client that used them last, links stay
  // clickable and copying reaches the client's clipboard. tmux has no
  // per-session form of these: the window options are inherited only from
  // the global ones, and the other two belong to the server.
  std::vector<std::string> set{"set-option", "-g", "window-size", "latest", ";",
                               "set-window-option", "-g", "aggressive-resize", "on"};
  // Checks asked.ok as well, since a failed question prints nothing and would look like a server
  // without a default command.
  if (made && asked.ok && !shellKnown)
    set.insert(set.end(), {";", "set-option", "-t", "=" + name + ":", "default-command",
                           internal::literalArg(internal::kSessionShell)});
  if (!hyperlinks) set.insert(set.end(), {";", "set-option", "-as", "terminal-features", ",xterm*:hyperlinks"});
  if (external) set.insert(set.end(), {";", "set-option", "-s", "set-clipboard", "on"});
  sh(ctx, set);
  // An empty id is not stored, so a server that could not be told apart is prepared again next
  // time.
  if (!server.empty()) {
    std::lock_guard lk(preparedMu_);
    prepared_ = server;
  }
  return {};
}

// Kills the session together with its views, because grouped sessions share their windows and one
// survivor would keep the programs running.
Result<> Tmux::KillSession(const Ctx& ctx, const std::string& name) const {
  if (!ValidName(name)) return fail("invalid session name: " + name);
  auto r = sh(ctx, {"list-sessions", "-F", "#{session_name}|#{session_group}"});
  // A failed listing counts as done: with no server there is no session to end.
  if (!r.ok) return {};
  for (const auto& n : internal::sessionsToKill(r.out, name)) sh(ctx, {"kill-session", "-t", "=" + n});
  return {};
}

void Tmux::reapViews(const Ctx& ctx, std::chrono::seconds limit) const {
  // Wall-clock time, as session_activity is given in Unix seconds.
  long long now = std::time(nullptr);
  auto r = sh(ctx, {"list-sessions", "-F", "#{session_name}|#{session_attached}|#{session_activity}|#{session_group}"});
  if (!r.ok) return;
  for (const auto& n : internal::viewsToReap(r.out, now, limit.count())) sh(ctx, {"kill-session", "-t", "=" + n});
}

std::vector<SessionInfo> Tmux::ListSessions(const Ctx& ctx) const {
  // Stale views go before the listing is taken, at ten minutes (600 s) without activity.
  if (grouped_) reapViews(ctx, std::chrono::minutes(10));
  auto r = sh(ctx, {"list-sessions", "-F", std::string(internal::kSessionFormat)});
  if (!r.ok) return {};
  auto list = internal::parseSessions(r.out, !grouped_);
  auto c = sh(ctx, {"list-clients", "-F", "#{client_flags}|#{session_name}"});
  // The sessions are still worth showing when the clients cannot be listed; the attached counts
  // then include the watchers.
  if (!c.ok) return list;
  auto watchers = WatcherClients(c.out);
  for (auto& s : list) {
    auto it = watchers.find(s.Name);
    // The two listings are taken one after the other, so a watcher may have joined in between; 0
    // attached less 1 watcher stays 0.
    if (it != watchers.end()) s.Attached = std::max(0LL, s.Attached - it->second);
  }
  return list;
}

// Gives the path of the server's socket, or "" when no server answers. list-sessions does not
// start a server, and its lines repeat the same path, so the first is enough.
std::string Tmux::firstLine(const Ctx& ctx, const std::vector<std::string>& env) const {
  if (bin_.empty()) return "";
  std::vector<std::string> args{"list-sessions", "-F", "#{socket_path}"};
  // The server another environment reaches is asked by a process in it.
  auto r = env.empty() ? run(ctx, internal::kQuickTimeout, args)
                       : internal::runEnv(ctx, internal::kQuickTimeout, env, bin_, withSocket(args));
  if (!r.ok) return "";
  auto ls = lines(r.out);
  return ls.empty() ? "" : std::string(trim(ls[0]));
}

std::string Tmux::ServerSocket(const Ctx& ctx) const { return firstLine(ctx, {}); }

int Tmux::ServerPID(const Ctx& ctx) const {
  if (bin_.empty()) return 0;
  auto r = run(ctx, internal::kQuickTimeout, {"display-message", "-p", "#{pid}"});
  auto pid = r.ok ? internal::parseInt(trim(r.out)) : std::nullopt;
  // The upper bound is the largest int, so the cast cannot change the number; 0 stands for no
  // answer.
  return pid && *pid > 0 && *pid <= 0x7fffffff ? int(*pid) : 0;
}

// Inside a tmux pane, TMUX points clients at that pane's server. Without it the program picks the
// server it would reach from an ordinary terminal.
std::string Tmux::OutsideSocket(const Ctx& ctx) const {
  return firstLine(ctx, internal::environWithout({"TMUX", "TMUX_PANE"}));
}

// nullopt means the question failed, while an empty map means that no panes were listed.
std::optional<std::map<std::string, std::vector<std::string>>> Tmux::PanesBySession(const Ctx& ctx) const {
  auto r = sh(ctx, {"list-panes", "-a", "-F", "#{session_name}|#{pane_id}"});
  if (!r.ok) return std::nullopt;
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& raw : lines(r.out)) {
    std::string_view line = trim(raw);
    // The last bar is the separator, since a session name may hold one and a pane id does not.
    auto bar = line.rfind('|');
    if (bar == std::string_view::npos) continue;
    std::string name(line.substr(0, bar)), id(line.substr(bar + 1));
    if (name.empty() || id.empty()) continue;
    // The same session:pane form that parseSessions gives for psmux, so ids from the two can be
    // compared.
    if (!grouped_ && id.starts_with('%')) id = name + ":" + id;
    out[name].push_back(std::move(id));
  }
  return out;
}

}  // namespace kelm::mux

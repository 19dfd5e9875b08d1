// Opening and closing windows on tmux, the panes a close would end, the
// windows of many sessions at once, and typing text into a pane as a paste.

#include <sys/random.h>

#include <cerrno>

#include "kelm/base/format.hpp"
#include "kelm/mux/icon.hpp"
#include "kelm/mux/tmux.hpp"

namespace kelm::mux {

using internal::atoiOr0;
using internal::lines;
using internal::splitN;

namespace {

// Takes an index such as "3" or an id such as "@3". A lone "@" fails because no digits are left,
// and nine digits at most keep the number within 32 bits.
bool validWindow(std::string_view w) {
  std::string_view digits = w.starts_with('@') ? w.substr(1) : w;
  return !digits.empty() && digits.size() <= 9 && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

namespace internal {

// Reads one pane per line. The window name is the seventh and last field, so the split limit
// leaves any "|" inside it alone.
std::vector<PaneInfo> parsePanes(std::string_view out) {
  std::vector<PaneInfo> list;
  for (const auto& line : lines(out)) {
    auto f = splitN(line, '|', 7);
    // A short line is padded with empty fields, so the indexing below stays in range; a missing
    // index then reads as 0.
    f.resize(7);
    PaneInfo p;
    p.Window = f[0];
    p.WindowIndex = atoiOr0(f[1]);
    p.ID = f[2];
    p.Proc = f[3];
    p.Dead = f[5] == "1";
    p.WindowName = f[6];
    // A dead pane or an idle shell keeps an empty Command, which is how a close preview can tell
    // that nothing would be interrupted.
    if (!p.Dead && !IsShell(p.Proc)) {
      auto icon = resolve(p.Proc, f[4]);
      p.Icon = std::move(icon.icon);
      p.Command = std::move(icon.command);
    }
    list.push_back(std::move(p));
  }
  return list;
}

// Groups a listing of all sessions by the name before the first "|". "work|0|80|1" and
// "work|1|80|0" become one entry, "work", holding "0|80|1" and "1|80|0" on two lines, the form
// parseWindows takes for a single session.
std::map<std::string, std::string> parseAllWindows(std::string_view out) {
  std::map<std::string, std::string> by;
  for (const auto& line : lines(out)) {
    auto bar = line.find('|');
    // A line without a bar, or with nothing before it, names no session and is skipped.
    if (bar == std::string::npos || bar == 0) continue;
    std::string& text = by[line.substr(0, bar)];
    if (!text.empty()) text += '\n';
    text += line.substr(bar + 1);
  }
  return by;
}

// Compares whole trimmed lines, not substrings: "@3" must not be found in "@30", since callers use
// this to decide whether a window or pane belongs to a session.
bool containsLine(std::string_view out, std::string_view want) {
  for (const auto& line : lines(out))
    if (trim(line) == want) return true;
  return false;
}

// Six random bytes written as twelve hex digits, so that pastes running at the same time do not
// overwrite or delete each other's buffer.
std::string pasteBufferName() {
  unsigned char b[6] = {};
  std::size_t got = 0;
  while (got < sizeof b) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from the bytes it already has.
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the kernel's source has no failure mode we can recover from
    got += std::size_t(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string name = "kelm-paste-";
  for (unsigned char c : b) {
    // High half first, then low half: the byte 0xaf gives "a" and "f".
    name += hex[c >> 4];
    name += hex[c & 15];
  }
  return name;
}

}  // namespace internal

Result<> Tmux::KillWindow(const Ctx& ctx, const std::string& session, const std::string& window) const {
  // validWindow also lets a plain index through, so the "@" is required on top: an index can come
  // to mean another window, an id cannot.
  if (!ValidName(session) || !validWindow(window) || !window.starts_with('@')) return fail(ErrNoSuchWindow());
  // Only a window of this session: an id alone would reach any session's.
  auto r = sh(ctx, {"list-windows", "-t", "=" + session + ":", "-F", "#{window_id}"});
  if (!r.ok || !internal::containsLine(r.out, window)) return fail(ErrNoSuchWindow());
  // Window ids are unique across the server, so once membership is checked the id alone is a
  // sufficient target.
  if (!sh(ctx, {"kill-window", "-t", window}).ok) return fail("tmux would not close the window");
  return {};
}

std::optional<SessionPanes> Tmux::Panes(const Ctx& ctx, const std::string& session) const {
  if (!ValidName(session)) return std::nullopt;
  auto r = sh(ctx, {"list-panes", "-s", "-t", "=" + session + ":", "-F",
                    "#{window_id}|#{window_index}|#{pane_id}|#{pane_current_command}|#{pane_tty}|#{pane_dead}|"
                    "#{window_name}"});
  if (!r.ok) return std::nullopt;
  SessionPanes out{internal::parsePanes(r.out), grouped_};
  // Without grouped sessions a bare pane id is not enough to find the pane again, so the session
  // is put in front, as paneOut does for single panes.
  if (!grouped_)
    for (auto& p : out.panes) p.ID = QualifyPane(session, p.ID);
  return out;
}

// A session target resolves to the active pane of its current window. The id is checked because
// tmux can answer with blank text for a target it does not find.
std::optional<std::string> Tmux::FirstPane(const Ctx& ctx, const std::string& session) const {
  auto id = ask(ctx, "=" + session + ":", "#{pane_id}");
  if (!id || !ValidPaneID(*id)) return std::nullopt;
  return paneOut(session, *id);
}

Result<NewPane> Tmux::NewWindowPane(const Ctx& ctx, const std::string& session, const std::string& client) const {
  if (bin_.empty()) return fail("no tmux");
  std::vector<std::string> targets;
  // The client's view is tried before the session, so the new window becomes current for this
  // client while the others stay where they are. The session is the fallback when the view does
  // not exist.
  if (grouped_ && ValidClient(client)) targets.push_back(ViewNameFor(session, client));
  targets.push_back(session);
  for (const auto& target : targets) {
    auto r = sh(ctx, {"new-window", "-t", "=" + target + ":", "-P", "-F", "#{pane_id}|#{window_index}"});
    if (!r.ok) continue;
    auto f = splitN(trim(r.out), '|', 3);
    if (f.size() != 2 || !ValidPaneID(f[0])) continue;
    return NewPane{paneOut(target, f[0]), atoiOr0(f[1])};
  }
  return fail("could not open a window in " + session);
}

// Works in two steps, filling a private buffer and pasting it into the pane. Each failure path
// drops the buffer; on success paste-buffer deletes it itself.
Result<> Tmux::PasteText(const Ctx& ctx, const std::string& pane, const std::string& text) const {
  if (!ValidPaneID(pane)) return fail("bad pane");
  if (bin_.empty()) return fail("no tmux");
  const std::string buffer = internal::pasteBufferName();
  // The buffer goes whatever happened to the caller's context: a paste that
  // was cut short must not leave the text behind in tmux.
  auto drop = [&] { sh(Ctx().with_timeout(internal::kQuickTimeout), {"delete-buffer", "-b", buffer}); };
  // "--": a text that starts with "-" is still the text, not options.
  if (!sh(ctx, {"set-buffer", "-b", buffer, "--", internal::literalArg(text)}).ok) {
    drop();
    return fail("could not set a buffer");
  }
  // -p: bracketed when the program asked for it; -d: the buffer goes with the paste.
  if (sh(ctx, {"paste-buffer", "-p", "-d", "-b", buffer, "-t", paneTarget("", pane)}).ok) return {};
  drop();
  return fail(ErrNoSuchPane());
}

Result<OpenedWindow> Tmux::NamedWindow(const Ctx& ctx, const std::string& pane, const std::string& name,
                                       const std::string& key, const std::string& dir,
                                       const std::vector<std::string>& argv) const {
  if (bin_.empty()) return fail("no tmux");
  if (!ValidPaneID(pane) || name.empty() || argv.empty()) return fail("bad window");
  auto owner = ask(ctx, paneTarget("", pane), "#{session_name}|#{session_group}");
  if (!owner) return fail(ErrNoSuchPane());
  auto f = splitN(*owner, '|', 2);
  f.resize(2);
  // display-message answers a pane it cannot find with the format's bare
  // text: no session name means no such pane.
  if (f[0].empty()) return fail(ErrNoSuchPane());
  // A pane reached through a client's view reports the view as its session. The group name is the
  // base session, so work__ab12 in group work yields work, and the window is looked up and opened
  // there.
  const std::string target = IsInternalView(f[0], f[1], {}) ? f[1] : f[0];

  auto listed = sh(ctx, {"list-windows", "-t", "=" + target + ":", "-F",
                         "#{window_id}|#{window_index}|#{@kelm-window-key}|#{window_name}"});
  if (listed.ok) {
    for (const auto& line : lines(trim(listed.out))) {
      auto w = splitN(line, '|', 4);
      // Both name and key must match for a window to be reused; the same name under another key is
      // a different window. tmux escapes some characters in names it prints, hence unvis before
      // comparing.
      if (w.size() == 4 && internal::unvis(w[3]) == name && w[2] == key) return OpenedWindow{target, atoiOr0(w[1])};
    }
  }

  // "-d" leaves the current window as it is, and "--" ends the options so that argv is taken as
  // the command even if it starts with a dash.
  std::vector<std::string> args{"new-window",
                                "-d",
                                "-t",
                                "=" + target + ":",
                                "-n",
                                internal::literalArg(name),
                                "-c",
                                internal::literalArg(dir),
                                "-P",
                                "-F",
                                "#{window_id}|#{window_index}",
                                "--"};
  args.insert(args.end(), argv.begin(), argv.end());
  auto made = sh(ctx, args);
  if (!made.ok) return fail("could not open a window in " + target);
  auto w = splitN(trim(made.out), '|', 2);
  w.resize(2);
  // This tag is what the lookup above matches on a later call. It is set through the window id,
  // which stays the same when indexes move.
  sh(ctx, {"set-option", "-w", "-t", w[0], "@kelm-window-key", key});
  return OpenedWindow{target, atoiOr0(w[1])};
}

// Sessions without windows are absent from the map, and so are all of them when the single tmux
// listing fails. The limit n applies only to backends asked session by session.
std::map<std::string, std::vector<WindowInfo>> AllWindows(const Ctx& ctx, const Multiplexer& m,
                                                          const std::vector<SessionInfo>& sessions, std::size_t n) {
  std::map<std::string, std::vector<WindowInfo>> out;
  if (sessions.empty()) return out;
  if (const auto* t = as<Tmux>(m); t && t->Grouped()) {
    // One listing for every session; the client views it also holds are
    // dropped because only the sessions asked for are kept.
    auto r = t->sh(ctx, {"list-windows", "-a", "-F", "#{session_name}|" + std::string(internal::kWindowFormat)});
    if (!r.ok) return out;
    auto by = internal::parseAllWindows(r.out);
    for (const auto& s : sessions) {
      auto it = by.find(s.Name);
      if (it == by.end()) continue;
      auto ws = internal::parseWindows(it->second);
      if (!ws.empty()) out[s.Name] = std::move(ws);
    }
    return out;
  }
  // Here every session costs its own ListWindows call, so at most the first n are asked.
  for (std::size_t i = 0; i < sessions.size() && i < n; ++i) {
    auto ws = m.ListWindows(ctx, sessions[i].Name, "");
    if (!ws.empty()) out[sessions[i].Name] = std::move(ws);
  }
  return out;
}

}  // namespace kelm::mux

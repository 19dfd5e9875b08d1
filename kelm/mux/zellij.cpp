/*
 * Turns multiplexer operations into runs of the zellij program and reads the text it prints back
 * into session, tab and pane records. Commands for a running session go through action(), while
 * ending one names the session as a plain argument. Nothing about sessions is kept between calls,
 * so each query asks zellij again, and a failed query mostly comes back as an empty or zero
 * answer. What does last for the whole process is the path of the written configuration, used when
 * the environment names none.
 */
#include "kelm/mux/zellij.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/home/home.hpp"

namespace kelm::mux {

using internal::lines;

namespace {

std::string zellijEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

constexpr std::string_view kConfig =
    "// On a phone there is no way to dismiss a modal that has taken the keyboard,\n"
    "// and zellij's first-run popup does exactly that: it swallows every keystroke,\n"
    "// so the shell never sees any input. Both notices are turned off.\n"
    "show_startup_tips false\n"
    "show_release_notes false\n";

// The written configuration: made once per process, even when the write
// failed (then there is none, and attaching goes without --config).
std::string writtenConfig() {
  static std::once_flag once;
  static std::string path;
  std::call_once(once, [] { path = internal::writeConfig(home::Dir()); });
  return path;
}

// A scroll of more lines than any scrollback holds still ends: each step is
// one program run.
constexpr long long kMaxScroll = 10000;

}  // namespace

namespace internal {

// An empty path is how failure travels on: NewZellij stores it and AttachArgs then leaves out
// --config.
std::string writeConfig(const std::string& dir) {
  if (!make_dirs(dir, 0755)) return "";
  std::string path = dir + "/zellij.kdl";
  if (!write_file_atomic(path, kConfig, 0644)) return "";
  return path;
}

// The first line is dropped whatever it holds, and lines that do not match the row pattern are
// skipped. The row "7 0 logs" becomes ID "7", Index 1, Name "logs".
std::vector<WindowInfo> parseTabs(std::string_view out) {
  static const RE2 row(R"(^(\d+)\s+(\d+)\s+(.*)$)");
  std::vector<WindowInfo> tabs;
  bool header = true;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    // A last line without a newline must empty out here: npos + 1 wraps to 0, and the loop would
    // read the same text forever.
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    std::string id, position, name;
    if (!RE2::FullMatch(trim(line), row, &id, &position, &name)) continue;
    WindowInfo w;
    w.ID = id;
    w.Index = atoiOr0(position) + 1;
    w.Name = std::string(trim(name));
    tabs.push_back(std::move(w));
  }
  return tabs;
}

std::vector<std::string> scrollSteps(const std::string& direction, long long count) {
  // Counts below 2 become 1, so a scroll of zero or of a negative number still moves one line.
  count = std::min(count < 2 ? 1 : count, kMaxScroll);
  std::vector<std::string> steps;
  // With 40 lines, two pages take 30, a half page takes 7 and three single lines finish. At the
  // cap of 10000 it is 666 pages, one half page and three lines, which makes 670 program runs.
  for (; count >= 15; count -= 15) steps.push_back("page-scroll-" + direction);
  if (count >= 7) {
    steps.push_back("half-page-scroll-" + direction);
    count -= 7;
  }
  for (; count > 0; --count) steps.push_back("scroll-" + direction);
  return steps;
}

}  // namespace internal

std::shared_ptr<Zellij> NewZellij() {
  std::string bin = zellijEnv("VARLITH_ZELLIJ_BIN");
  if (bin.empty()) bin = "zellij";
  std::string config = zellijEnv("VARLITH_ZELLIJ_CONFIG");
  if (config.empty()) config = writtenConfig();
  return std::make_shared<Zellij>(std::move(bin), std::move(config));
}

// Leaves out three actions Run has no command for; Run would accept them and do nothing.
std::vector<Action> Zellij::Actions() const {
  std::vector<Action> out;
  for (const auto& a : AllActions())
    if (a != "zoom-pane" && a != "select-pane" && a != "unzoom") out.push_back(a);
  return out;
}

std::vector<std::string> Zellij::AttachArgs(const std::string& session, const std::string&) const {
  std::vector<std::string> args;
  if (!config_.empty()) args = {"--config", config_};
  args.insert(args.end(), {"attach", "-c", session});
  return args;
}

bool Zellij::Available() const { return internal::installed(bin_); }

internal::Ran Zellij::action(const Ctx& ctx, const std::string& session, std::vector<std::string> command) const {
  std::vector<std::string> args{"-s", session, "action"};
  args.insert(args.end(), command.begin(), command.end());
  return internal::sh(ctx, bin_, args);
}

Result<> Zellij::CreateSession(const Ctx&, const std::string& name) const {
  // zellij makes the session when the first client attaches with attach -c.
  if (!ValidName(name)) return fail("invalid session name: " + name);
  return {};
}

// Both results are ignored, so ending a session that does not exist succeeds. A killed session can
// stay listed as one to resurrect, which is why the delete follows the kill.
Result<> Zellij::KillSession(const Ctx& ctx, const std::string& name) const {
  if (!ValidName(name)) return fail("invalid session name: " + name);
  internal::sh(ctx, bin_, {"kill-session", name});
  internal::sh(ctx, bin_, {"delete-session", name});
  return {};
}

int64_t Zellij::tabCount(const Ctx& ctx, const std::string& session) const {
  auto r = action(ctx, session, {"query-tab-names"});
  if (!r.ok) return 0;
  return int64_t(lines(r.out).size());
}

// Failure counts as no clients. The lower bound of 0 covers output without even the header, which
// would otherwise give -1.
int64_t Zellij::clientCount(const Ctx& ctx, const std::string& session) const {
  auto r = action(ctx, session, {"list-clients"});
  if (!r.ok) return 0;
  // The first line is a header.
  return std::max<int64_t>(0, int64_t(lines(r.out).size()) - 1);
}

// Takes the rest of the line after "name:" in any letter case; output without such a label falls
// back to its first line, trimmed.
std::string Zellij::currentTab(const Ctx& ctx, const std::string& session) const {
  static const RE2 name(R"((?i)name:\s*(.+))");
  auto r = action(ctx, session, {"current-tab-info"});
  if (!r.ok) return "";
  std::string found;
  if (RE2::PartialMatch(r.out, name, &found)) return std::string(trim(found));
  auto ls = lines(r.out);
  return ls.empty() ? "" : std::string(trim(ls[0]));
}

std::vector<SessionInfo> Zellij::ListSessions(const Ctx& ctx) const {
  auto r = internal::sh(ctx, bin_, {"list-sessions", "-s"});
  if (!r.ok) return {};
  std::vector<SessionInfo> list;
  for (const auto& line : lines(r.out)) {
    SessionInfo s;
    s.Name = std::string(trim(line));
    list.push_back(std::move(s));
  }
  {
    // One task per session; each fills only its own slot.
    std::vector<std::jthread> tasks;
    tasks.reserve(list.size());
    // The tasks hold references into list, so it must not grow while they run. The jthreads join
    // when this block ends, which has every slot filled before list is returned.
    for (auto& s : list)
      tasks.emplace_back([&ctx, &s, this] {
        s.Windows = tabCount(ctx, s.Name);
        s.Attached = clientCount(ctx, s.Name);
        s.CurrentWindow = currentTab(ctx, s.Name);
      });
  }
  return list;
}

bool Zellij::HasSession(const Ctx& ctx, const std::string& name) const {
  for (const auto& s : ListSessions(ctx))
    if (s.Name == name) return true;
  return false;
}

std::vector<WindowInfo> Zellij::ListWindows(const Ctx& ctx, const std::string& session, const std::string&) const {
  auto r = action(ctx, session, {"list-tabs"});
  if (!r.ok) return {};
  return internal::parseTabs(r.out);
}

void Zellij::scroll(const Ctx& ctx, const std::string& session, const std::string& direction, long long count) const {
  for (const auto& step : internal::scrollSteps(direction, count)) {
    // Stops between steps once the caller has given up, as a long scroll can take hundreds of
    // program runs.
    if (ctx.done()) return;
    action(ctx, session, {step});
  }
}

Result<> Zellij::Run(const Ctx& ctx, const std::string& session, const Action& a, const std::string& arg,
                     const std::string&) const {
  auto one = [&](std::vector<std::string> command) -> Result<> {
    if (action(ctx, session, command).ok) return {};
    return fail(fmt::format("zellij {} on {} failed", command[0], session));
  };
  if (a == "next-window") return one({"go-to-next-tab"});
  if (a == "prev-window") return one({"go-to-previous-tab"});
  if (a == "new-window") return one({"new-tab"});
  if (a == "close-window") return one({"close-tab"});
  // The argument is sent as the number read from it, so "3.7" goes to tab 3.
  if (a == "goto-window") return one({"go-to-tab", std::to_string(internal::num(arg))});
  if (a == "rename-window") {
    // "--": a name that starts with "-" is the name, not an option.
    if (arg.starts_with('-')) return one({"rename-tab", "--", arg});
    return one({"rename-tab", arg});
  }
  if (a == "next-pane") return one({"focus-next-pane"});
  if (a == "zoom") return one({"toggle-fullscreen"});
  if (a == "split-right") return one({"new-pane", "-d", "right"});
  if (a == "split-down") return one({"new-pane", "-d", "down"});
  if (a == "close-pane") return one({"close-pane"});
  if (a == "scroll-up" || a == "scroll-down") {
    scroll(ctx, session, a == "scroll-up" ? "up" : "down", internal::num(arg));
    return {};
  }
  if (a == "scroll-end") {
    action(ctx, session, {"scroll-to-bottom"});
    return {};
  }
  if (a == "detach") return one({"detach"});
  // Actions without a zellij counterpart end here as a success with nothing run.
  return {};
}

Result<> Zellij::KillWindow(const Ctx& ctx, const std::string& session, const std::string& window) const {
  bool digits = !window.empty() && window.size() <= 9 && window.find_first_not_of("0123456789") == std::string::npos;
  // zellij tab ids are plain numbers; "@3" is a tmux window id.
  if (!ValidName(session) || !digits) return fail(ErrNoSuchWindow());
  bool found = false;
  // The comparison is on text, so "04" does not match tab "4". Looking the tab up first also lets
  // the failure below be blamed on the command and not on a missing tab.
  for (const auto& tab : ListWindows(ctx, session, ""))
    if (tab.ID == window) found = true;
  if (!found) return fail(ErrNoSuchWindow());
  if (!action(ctx, session, {"close-tab-by-id", window}).ok) return fail("this zellij cannot close a tab by id");
  return {};
}

// Tabs stand in for panes here: one entry per tab, with no pane ID set. It runs list-tabs itself
// because ListWindows returns an empty list on failure too, and here a failure has to be nullopt.
std::optional<SessionPanes> Zellij::Panes(const Ctx& ctx, const std::string& session) const {
  if (!ValidName(session)) return std::nullopt;
  auto r = action(ctx, session, {"list-tabs"});
  if (!r.ok) return std::nullopt;
  SessionPanes out;
  for (const auto& tab : internal::parseTabs(r.out)) {
    PaneInfo p;
    p.Window = tab.ID;
    p.WindowIndex = tab.Index;
    p.WindowName = tab.Name;
    out.panes.push_back(std::move(p));
  }
  return out;
}

}  // namespace kelm::mux

/*
 * Lists terminals that nobody holds any more and, on request, ends the shells on them. ptysCommand
 * scans and prints a header, the rows and a hint, or passes the words after "clean" to ptysClean,
 * which collects tty names and hands them to ghost::Clean. The text builders take plain data and
 * return strings, so they need no real terminals. Text that comes from other processes goes
 * through printable before it is measured or printed.
 */
#include "kelm/cli/ptys.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "kelm/base/format.hpp"
#include "kelm/base/printable.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/status.hpp"

namespace kelm::cli {
namespace {

// Printed through data() with fputs, so it must remain a literal with its terminating zero.
constexpr std::string_view kUsage =
    "kelm ptys — terminals (ptys) nobody can use any more, and ending them\n"
    "\n"
    "  kelm ptys                     the ghosts: one line per tty, oldest first\n"
    "  kelm ptys clean <tty>...      what ending those would do (nothing is ended)\n"
    "  kelm ptys clean --all         the same for every ghost\n"
    "      --yes                     end them: SIGHUP, then SIGTERM; never SIGKILL\n"
    "\n"
    "A ghost is a pty whose other end nobody holds -- no tmux or zellij pane, no\n"
    "terminal app window -- with only idle shells of yours on it and none with a\n"
    "living parent elsewhere. Ending one gives its pty back. A tty with anything\n"
    "else on it is not listed. Each process is checked again just before it is\n"
    "signalled.\n";

// A std::string copy of the reset code, so that it can be joined to other strings with +.
std::string r() { return std::string(kReset); }

int scanFailed(const Error& e) {
  std::fprintf(stderr, "  %s%s%s\n", kRed.data(), e.message().c_str(), kReset.data());
  return 1;
}

std::string ids(const std::vector<int>& pids) {
  std::string s = "[";
  for (std::size_t i = 0; i < pids.size(); ++i) s += (i ? " " : "") + std::to_string(pids[i]);
  return s + "]";
}

// The first n code points of s.
bool has(const Args& args, std::string_view flag) { return std::find(args.begin(), args.end(), flag) != args.end(); }

}  // namespace

// Rounds down to one unit: 59 seconds give "0m", 3599 give "59m", 3600 give "1h" and 90000 give
// "1d".
std::string ghostAge(int64_t s) {
  if (s >= 86400) return std::to_string(s / 86400) + "d";
  if (s < 3600) return std::to_string(s / 60) + "m";
  return std::to_string(s / 3600) + "h";
}

// Without usage figures the first line is left out and the ghost lines still appear. A full table
// shows a red "full" in place of the word for its level.
std::string ptysHeader(const std::optional<health::Ptys>& usage, const ghost::List& list) {
  std::string out;
  if (usage) {
    std::string word = usage->full ? std::string(kRed) + "full" + r() : levelWord(usage->level);
    out += "  " + usage->Say() + "  " + word + "\n";
  }
  if (!list.Rows.empty())
    out += fmt::format("  {} of them are ghosts ({} shells): ending them gives {} back\n", list.Ptys, list.Shells,
                       list.Ptys);
  else
    out += "  no ghosts\n";
  if (list.Skipped > 0)
    out += fmt::format("  {}{} more have no master but something else on them, and are left alone{}\n", kDim,
                       list.Skipped, kReset);
  return out;
}

std::string ghostRows(const ghost::List& list, const std::string& home) {
  if (list.Rows.empty()) return "";
  std::string out = "\n";
  for (const auto& row : list.Rows) {
    // Command lines and folders come from processes: no terminal controls.
    std::string argv = printable(row.Argv);
    // The column is 14 code points wide: 14 fit as they are, while 20 become the first 13 plus the
    // ellipsis. Cutting by code points keeps a multi-byte character whole.
    if (codePoints(argv) > 14) argv = firstPoints(argv, 13) + "…";
    std::string cwd = printable(row.Cwd);
    // The character after the prefix must be a slash or the end; otherwise a home of /home/al
    // would turn /home/alice into "~ice".
    if (!home.empty() && cwd.starts_with(home) && (cwd.size() == home.size() || cwd[home.size()] == '/'))
      cwd = "~" + cwd.substr(home.size());
    out += fmt::format("  {:<9} {:>5}  {}  ", printable(row.TTY), ghostAge(row.AgeSec), row.Procs);
    // Padding is counted in code points like the cut above, so a name with multi-byte characters
    // does not shift the folder column.
    out += argv + std::string(codePoints(argv) < 14 ? 14 - codePoints(argv) : 0, ' ');
    out += " " + std::string(kDim) + cwd + r() + "\n";
  }
  return out;
}

// Only ttys that were left alone or did not end get a line of their own; the rest appear just in
// the totals. A dry run words the totals as what would happen and offers --yes only if something
// would be freed.
std::string cleanLines(const ghost::Result& res) {
  std::string out;
  std::size_t pids = 0, left = 0;
  for (const auto& o : res.TTYs) {
    pids += o.PIDs.size();
    std::string tty = printable(o.TTY);
    if (o.State == "changed")
      out += "  " + std::string(kDim) + tty + " changed since it was looked at; left alone" + r() + "\n";
    else if (o.State == "not-a-ghost")
      out += "  " + std::string(kDim) + tty + " is not a ghost; left alone" + r() + "\n";
    else if (o.State == "left") {
      ++left;
      out += "  " + std::string(kYellow) + tty + ": " + ids(o.Left) + " did not end" + r() + "\n";
    }
  }
  if (res.DryRun) {
    out += fmt::format("  would end {} shells on {} ttys, giving {} ptys back\n", pids, res.Freed, res.Freed);
    if (res.Freed > 0) out += "  " + std::string(kDim) + "the same with --yes to do it" + r() + "\n";
  } else {
    out += fmt::format("  {} ptys back", res.Freed);
    if (left > 0) out += fmt::format("; {} ttys still held", left);
    out += "\n";
  }
  return out;
}

int ptysClean(const Args&, const Args& after) {
  std::vector<std::string> ttys;
  for (const auto& a : after) {
    if (a.starts_with("-")) continue;
    // Both spellings are accepted: /dev/pts/3 and pts/3 become the same name.
    ttys.push_back(a.starts_with("/dev/") ? a.substr(5) : a);
  }
  ghost::Local os;
  // The scan's ghosts are added to the ttys named on the command line, not put in their place.
  if (has(after, "--all")) {
    auto list = ghost::Scan(os);
    if (!list) return scanFailed(list.error());
    for (const auto& row : list->Rows) ttys.push_back(row.TTY);
  }
  if (ttys.empty()) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  // Without --yes this only reports what would be done.
  auto res = ghost::Clean(os, ttys, has(after, "--yes"));
  if (!res) return scanFailed(res.error());
  std::fputs(cleanLines(*res).c_str(), stdout);
  return 0;
}

int ptysCommand(const Args& args) {
  auto at = std::find(args.begin(), args.end(), "ptys");
  // Keeps the words after "ptys", wherever it stands; if it is absent, the list is empty and the
  // ghosts are shown.
  Args own(at == args.end() ? args.end() : at + 1, args.end());
  if (!own.empty() && own[0] == "clean") return ptysClean(args, Args(own.begin() + 1, own.end()));
  ghost::Local os;
  auto list = ghost::Scan(os);
  if (!list) return scanFailed(list.error());
  std::string out = ptysHeader(health::takePtys(), *list);
  // HOME may be unset; an empty string then turns off the "~" shortening.
  const char* home = std::getenv("HOME");
  out += ghostRows(*list, home ? home : "");
  if (!list->Rows.empty())
    out += "\n  " + std::string(kDim) + "kelm ptys clean --all" + r() +
           " to see what ending them would do; nothing is ended without --yes\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

}  // namespace kelm::cli

// What changed between the version that ran and the one now installed.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "kelm/base/rfc3339.hpp"
#include "kelm/cli/upkeep.hpp"
#include "kelm/termmd/termmd.hpp"
#include "kelm/upgrade/upgrade.hpp"

namespace kelm::cli {
using namespace std::chrono_literals;

namespace {

// Shown under the heading and again in the last line when releases are left out.
constexpr const char* kDownloadPage = "https://varlith.dev/kelm/changelog";

}  // namespace

// Puts a backslash before the characters that open inline markup, so "x*y" becomes "x\*y". A "]"
// can stay bare because its "[" is already escaped.
std::string escapeMD(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '*' || c == '_' || c == '`' || c == '[') out += '\\';
    out += c;
  }
  return out;
}

// Does no I/O, so tests can compare its text directly. No releases give an empty string, and
// releases appear in the order given.
std::string renderWhatsNew(const std::vector<upgrade::Release>& rs, const std::string& from, const std::string& to,
                           int width, bool colour) {
  if (rs.empty()) return "";
  auto st = [&](std::string_view code, const std::string& t) {
    return colour ? std::string(code) + t + "\x1b[0m" : t;
  };
  // The indent must end in a plain space, even after the colour reset, because barLine cuts off
  // exactly one byte.
  termmd::Options md{width, colour, colour ? std::string("  \x1b[2m\x1b[36m│\x1b[0m ") : std::string("  │ ")};
  // The bar alone, for the lines between blocks.
  std::string barLine = md.Indent.substr(0, md.Indent.size() - 1) + "\n";
  std::string s = "\n  " + st("\x1b[1m", "What's new since " + upgrade::Bare(from)) + "\n";
  s += "  " + st("\x1b[2m", (rs.size() == 1 ? std::string("1 release") : pf("%d releases", rs.size())) +
                                 " · all at " + kDownloadPage) +
       "\n";
  // At most 8 releases are drawn and the rest only counted: 11 give "… and 3 earlier", which is
  // true only if the newest come first.
  for (std::size_t i = 0; i < rs.size() && i < 8; ++i) {
    const auto& r = rs[i];
    s += "\n";
    std::string line = "  " + (colour ? "\x1b[36m\x1b[7m " + r.Version + " \x1b[0m" : "[" + r.Version + "]");
    if (upgrade::Same(r.Version, to)) line += "  " + st("\x1b[36m", "you're on this one");
    // A date that does not parse leaves the line without one. The day is in local time, so it can
    // differ from the day written in the feed.
    if (auto t = parse_rfc3339(r.Date)) {
      std::time_t tt = std::chrono::system_clock::to_time_t(*t);
      std::tm tm{};
      ::localtime_r(&tt, &tm);
      char d[16];
      std::strftime(d, sizeof d, "%Y-%m-%d", &tm);
      // Width counts cells and the date takes 10: a 29-cell line at width 60 gets 21 spaces. The
      // minimum of 2 keeps the date apart from a long line, which then runs past the width.
      int pad = std::max(2, width - termmd::Width(line) - 10);
      line += std::string(std::size_t(pad), ' ') + st("\x1b[2m", d);
    }
    s += line + "\n";
    // Titles and changes are plain text and get escaped; notes are Markdown already and go in as
    // they are.
    if (!r.Title.empty()) s += termmd::Render("**" + escapeMD(r.Title) + "**", md);
    // Notes take the place of the change list, which is then only counted.
    if (!r.Notes.empty()) {
      s += barLine + termmd::Render(r.Notes, md);
      if (!r.Changes.empty()) {
        s += barLine;
        s += md.Indent + st("\x1b[2m", pf("%d %s in this release", r.Changes.size(),
                                          r.Changes.size() == 1 ? "change" : "changes")) +
             "\n";
      }
    } else if (!r.Changes.empty()) {
      std::string list;
      for (const auto& c : r.Changes) list += "- " + escapeMD(c) + "\n";
      s += termmd::Render(list, md);
    }
  }
  if (rs.size() > 8) s += "\n  " + st("\x1b[2m", pf("… and %d earlier, at %s", rs.size() - 8, kDownloadPage)) + "\n";
  return s + "\n";
}

void whatsNew(const std::string& from, const std::string& to) {
  // Checked before the fetch, so nothing is requested when there is no difference to show.
  if (from.empty() || to.empty() || upgrade::Same(from, to)) return;
  auto feed = upgrade::FetchChangelog(5s, to);
  if (!feed) return;
  auto rs = upgrade::Between(*feed, from, to);
  winsize ws{};
  int width = 80;
  bool colour = false;
  // The ioctl fails when stdout is a file or pipe, which leaves 80 columns and no colour. An empty
  // NO_COLOR counts as unset.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 1) {
    width = std::min<int>(ws.ws_col, 88);
    const char* nc = std::getenv("NO_COLOR");
    colour = !(nc && *nc);
  }
  std::fputs(renderWhatsNew(rs, from, to, width, colour).c_str(), stdout);
}

}  // namespace kelm::cli

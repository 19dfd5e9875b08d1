// What changed between the version that ran and the one now installed.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "kelm/base/rfc3339.hpp"
#include "kelm/cli/upkeep.hpp"
#include "kelm/upgrade/upgrade.hpp"

namespace kelm::cli {
using namespace std::chrono_literals;

namespace {

constexpr const char* kDownloadPage = "https://varlith.dev/kelm/changelog";

std::size_t visible(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e && s[i] != '[')) ++i;
      continue;
    }
    if ((uint8_t(s[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::string renderWhatsNew(const std::vector<upgrade::Release>& rs, const std::string& from, const std::string& to,
                           int width, bool colour) {
  if (rs.empty()) return "";
  auto st = [&](std::string_view code, const std::string& t) {
    return colour ? std::string(code) + t + "\x1b[0m" : t;
  };
  std::string bar = colour ? std::string("  \x1b[2m\x1b[36m│\x1b[0m ") : std::string("  │ ");
  std::string s = "\n  " + st("\x1b[1m", "What's new since " + upgrade::Bare(from)) + "\n";
  s += "  " + st("\x1b[2m", (rs.size() == 1 ? std::string("1 release") : pf("%d releases", rs.size())) +
                                 " · all at " + kDownloadPage) +
       "\n";
  for (std::size_t i = 0; i < rs.size() && i < 8; ++i) {
    const auto& r = rs[i];
    s += "\n";
    std::string line = "  " + (colour ? "\x1b[36m\x1b[7m " + r.Version + " \x1b[0m" : "[" + r.Version + "]");
    if (upgrade::Same(r.Version, to)) line += "  " + st("\x1b[36m", "you're on this one");
    if (auto t = parse_rfc3339(r.Date)) {
      std::time_t tt = std::chrono::system_clock::to_time_t(*t);
      std::tm tm{};
      ::localtime_r(&tt, &tm);
      char d[16];
      std::strftime(d, sizeof d, "%Y-%m-%d", &tm);
      int pad = std::max(2, width - int(visible(line)) - 10);
      line += std::string(std::size_t(pad), ' ') + st("\x1b[2m", d);
    }
    s += line + "\n";
    if (!r.Title.empty()) s += bar + st("\x1b[1m", r.Title) + "\n";
    if (!r.Notes.empty()) {
      s += bar.substr(0, bar.size() - 1) + "\n";
      std::size_t at = 0;
      while (at <= r.Notes.size()) {
        auto nl = r.Notes.find('\n', at);
        s += bar + r.Notes.substr(at, nl == std::string::npos ? std::string::npos : nl - at) + "\n";
        if (nl == std::string::npos) break;
        at = nl + 1;
      }
      if (!r.Changes.empty()) {
        s += bar.substr(0, bar.size() - 1) + "\n";
        s += bar + st("\x1b[2m", pf("%d %s in this release", r.Changes.size(),
                                    r.Changes.size() == 1 ? "change" : "changes")) +
             "\n";
      }
    } else {
      for (const auto& c : r.Changes) s += bar + "- " + c + "\n";
    }
  }
  if (rs.size() > 8) s += "\n  " + st("\x1b[2m", pf("… and %d earlier, at %s", rs.size() - 8, kDownloadPage)) + "\n";
  return s + "\n";
}

void whatsNew(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty() || upgrade::Same(from, to)) return;
  auto feed = upgrade::FetchChangelog(5s, to);
  if (!feed) return;
  auto rs = upgrade::Between(*feed, from, to);
  winsize ws{};
  int width = 80;
  bool colour = false;
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 1) {
    width = std::min<int>(ws.ws_col, 88);
    const char* nc = std::getenv("NO_COLOR");
    colour = !(nc && *nc);
  }
  std::fputs(renderWhatsNew(rs, from, to, width, colour).c_str(), stdout);
}

}  // namespace kelm::cli

// The events the commands leave in a run's log, and kelm orch history, which
// reads them back for a person (aligned lines) or for the desktop (JSON).

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "kelm/base/format.hpp"
#include "kelm/base/utf8.hpp"
#include "kelm/cli/orch.hpp"
#include "kelm/orch/history.hpp"
#include "kelm/orch/stops.hpp"

namespace kelm::cli {
namespace {

// Writes events to a run's log and merges the logs of one or more runs into one history.
// orchHistory first settles the limit and the runs: the one named, the one this pane belongs to,
// or those of the last 30 days. JSON output leaves merging and limiting to orch::HistoryOf, while
// text output reads, sorts and cuts the events here and then formats them line by line. The
// helpers for names, runs and digests are also there for other commands.
constexpr std::string_view kHistoryUsage =
    "kelm orch history [--run r-…] [--all] [--limit N] [--json]\n"
    "  what was handed to whom, and when; whether it went in; who finished and who was told";

// Counts characters rather than bytes, because a label may end in " ✗". "send ✗" is 6 characters
// but 8 bytes, and needs 3 spaces to fill 9 columns.
std::string pad(std::string s, std::size_t width) {
  std::size_t n = utf8_length(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

// Month-day and the time of day, in local time.
std::string localStamp(int64_t ms) {
  std::time_t t = std::time_t(ms / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

// History is secondary to the command that logs it: a failed write is a warning on stderr and is
// not reported to the caller. An event that belongs to no run is skipped.
void logEvent(const orch::Event& e) {
  if (e.run.empty()) return;
  if (auto r = orch::AppendEvent(e); !r)
    std::fprintf(stderr, "  (not written to the run's history: %s)\n", r.error().message().c_str());
}

// An id not starting with "%", such as one on another machine, gives "" without asking tmux. A
// name that has been set wins over the "coordinator" role.
std::string paneName(const std::string& pane) {
  if (!pane.starts_with("%")) return "";
  std::string n = paneOpt(pane, "@kelm-name");
  if (n.empty() && paneOpt(pane, "@kelm-role") == "coordinator") return "coordinator";
  return n;
}

// The first pane that has a run decides. Ids of other machines are passed over: for "laptop/%7"
// and "%3" the answer is the run of %3.
std::string firstRun(const std::string& first, const std::string& second) {
  if (first.starts_with("%"))
    if (std::string r = workRun(first); !r.empty()) return r;
  if (second.starts_with("%")) return workRun(second);
  return "";
}

// Returns the SHA-256 digest of the text in hex; n is set by EVP_Digest to the digest's length, so
// just that part of the buffer is used.
std::string sha(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  return hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

// Puts a stop into words. A reason that matches none of the cases reads as a turn that ended
// without kelm worker done, and e.why is appended after a colon when there is one.
std::string idleWhat(const orch::Event& e) {
  std::string t;
  if (e.stopReason == "error") t = "stopped on an error";
  else if (e.stopReason == "_limit") {
    t = "stopped at its usage limit";
    // The reset time is added only if ResetsLine has something to say; otherwise the text ends at
    // "usage limit".
    if (std::string when = orch::ResetsLine(e.resetsAt, orch::zonedNow()); !when.empty()) t += " until " + when;
  } else if (e.stopReason == "cancelled") t = "was interrupted at its pane";
  else t = "ended its turn without kelm worker done";
  if (!e.why.empty()) t += ": " + e.why;
  return t;
}

int orchHistory(const Args& all, bool json) {
  int limit = 50;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] != "--limit" || i + 1 >= all.size()) continue;
    const std::string& v = all[i + 1];
    int n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole value must be a number of at least 1, so "0", "20x" and an empty value all end in
    // the usage text.
    if (ec != std::errc() || p != v.data() + v.size() || n < 1) die(json, Json::object(), std::string(kHistoryUsage));
    limit = n;
    break;
  }
  std::vector<std::string> runs;
  if (auto r = flagValue(all, "--run")) {
    runs.push_back(*r);
  } else {
    const char* pane = std::getenv("TMUX_PANE");
    // Passing "" first makes firstRun go straight to the pane. With --all, outside tmux or in a
    // pane without a run this stays empty, and the recent runs are used.
    std::string mine = pane && *pane && !hasFlag(all, "--all") ? firstRun("", pane) : "";
    if (!mine.empty()) runs.push_back(mine);
    else runs = orch::RecentRuns(std::chrono::hours(24 * 30));
  }

  if (json) {
    auto [events, facts] = orch::HistoryOf(runs, limit);
    Json evs = Json::array();
    for (const auto& h : events) evs.push_back(orch::ToJSON(h));
    Json runsJ = Json::object();
    for (const auto& [id, m] : facts) {
      Json f = Json::object();
      for (const auto& [k, v] : m) f[k] = v;
      runsJ[id] = std::move(f);
    }
    printJSON(Json{{"events", std::move(evs)}, {"runs", std::move(runsJ)}});
    return 0;
  }

  std::vector<orch::Event> evs;
  for (const auto& r : runs) {
    auto more = orch::ReadEvents(r);
    evs.insert(evs.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  // The logs were appended run after run, so they have to be merged by time. The stable sort
  // leaves events with equal times in the order they were read.
  std::stable_sort(evs.begin(), evs.end(), [](const orch::Event& a, const orch::Event& b) { return a.ts < b.ts; });
  // Cuts from the front, which after the sort holds the oldest: of 200 events with a limit of 50,
  // the first 150 go.
  if (std::size_t(limit) < evs.size()) evs.erase(evs.begin(), evs.end() - limit);
  if (evs.empty()) {
    std::printf("  nothing yet\n");
    return 0;
  }
  // Lets an event that carries just a pane id borrow the name from another event shown. Events are
  // walked in time order, so the latest name wins.
  std::map<std::string, std::string> names;
  for (const auto& e : evs) {
    if (!e.fromName.empty()) names[e.from] = e.fromName;
    if (!e.toName.empty()) names[e.to] = e.toName;
  }
  auto who = [&](const std::string& pane, const std::string& name) {
    std::string n = name;
    if (n.empty())
      if (auto it = names.find(pane); it != names.end()) n = it->second;
    return n.empty() ? pane : n + " " + pane;
  };
  // Remembers objectives so a run is loaded once, however often its heading returns. A run that
  // cannot be loaded gets an empty objective.
  std::map<std::string, std::string> objectives;
  std::string lastRun;
  bool first = true;
  std::string out;
  for (const auto& e : evs) {
    // A heading is printed whenever the run changes, so runs that overlap in time can have
    // several. The first flag is needed because an empty run id would equal the initial lastRun.
    if (first || e.run != lastRun) {
      auto it = objectives.find(e.run);
      if (it == objectives.end()) {
        auto r = orch::Load(e.run);
        it = objectives.emplace(e.run, r ? r->objective : "").first;
      }
      out += "  " + e.run + "  " + it->second + "\n";
      lastRun = e.run;
      first = false;
    }
    std::string label = e.kind, what = e.title;
    // An unset ok means that no outcome was recorded; only an explicit false earns the mark.
    if (e.ok && !*e.ok) label += " ✗";
    if (e.kind == "delivered") {
      label = "told";
      what = e.text;
    } else if (e.kind == "idle") {
      what = idleWhat(e);
    }
    // idleWhat has already worked the reason into its text, so idle is left out here to avoid
    // printing it twice.
    if (!e.why.empty() && e.kind != "idle") what = e.why + "  " + what;
    std::string sender = e.from.empty() ? e.by : who(e.from, e.fromName);
    std::string recipient = e.to.empty() ? "" : who(e.to, e.toName);
    out += "  " + localStamp(e.ts) + "  " + pad(label, 9) + " " + sender + " → " + recipient + "  " + what + "\n";
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

}  // namespace kelm::cli

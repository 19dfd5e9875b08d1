// A worker as the commands judge it: its pane options in tmux, the agent's
// view of the coding agent in it, the one status word made of the two, and
// why a worker that ended its turn without reporting stopped.

#include <charconv>
#include <set>

#include "kelm/base/format.hpp"
#include "kelm/cli/helpers.hpp"
#include "kelm/cli/orch.hpp"
#include "kelm/mux/listing.hpp"
#include "kelm/orch/stops.hpp"

namespace kelm::cli {
namespace {

// The order of these fields is the order of f[0] to f[15] in parseOrchPanes, so a new field has to
// be added in both places, ahead of the summary.
constexpr std::string_view kPaneFormat =
    "#{pane_id}\t#{@kelm-run}\t#{@kelm-role}\t#{@kelm-parent}\t#{@kelm-name}\t#{@kelm-done}\t#{window_index}\t"
    "#{@kelm-task}\t#{@kelm-sent}\t#{@kelm-in-run}\t#{@kelm-adopted}\t#{@kelm-about}\t#{@kelm-brief-state}\t"
    "#{@kelm-brief-at}\t#{@kelm-brief}\t#{@kelm-summary}";
// Two minutes in milliseconds, the time after a send in which workerStatus still takes an older
// resting state for work about to begin.
constexpr int64_t kSendGraceMs = 120000;

// The entire text has to be a number: an empty option, "3x" or a value out of range gives 0, which
// the callers treat as not set.
int64_t number(std::string_view s) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && p == s.data() + s.size() ? n : 0;
}

// Accepts fractions too and cuts them off, so 1.7 becomes 1.
int64_t whole(const Json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_number()) return 0;
  return it->is_number_float() ? int64_t(it->get<double>()) : it->get<int64_t>();
}

}  // namespace

// A failed request or an answer of another shape gives an empty map, not an error. Workers not
// marked done then read as "exited". Entries without an id are skipped.
AgentPanes agentPanes(const state::Agent& a) {
  AgentPanes out;
  Json answer;
  auto r = apiDo(a, "GET", "/api/agents", nullptr, &answer);
  if (r.error || !answer.is_object()) return out;
  auto it = answer.find("panes");
  if (it == answer.end() || !it->is_array()) return out;
  for (const auto& p : *it) {
    if (!p.is_object()) continue;
    AgentPane ap{str(p, "id"), str(p, "state"), whole(p, "since"), whole(p, "submitted"), str(p, "title")};
    if (!ap.id.empty()) out.emplace(ap.id, std::move(ap));
  }
  return out;
}

std::vector<OrchPane> parseOrchPanes(const std::string& listing) {
  std::vector<OrchPane> out;
  std::set<std::string> seen;
  // Sixteen fields: the last (the summary) keeps any tabs it holds.
  for (auto& f : mux::SplitRows(listing, 16)) {
    // Panes without a run are none of kelm's workers. The listing can name a pane more than once,
    // as tmux does for a window linked into several sessions, and only its first row counts.
    if (f[1].empty() || !seen.insert(f[0]).second) continue;
    OrchPane p;
    p.ID = f[0];
    p.Run = f[1];
    p.Role = f[2];
    p.Parent = f[3];
    p.Name = f[4];
    p.Done = f[5];
    p.Window = number(f[6]);
    p.Task = f[7];
    p.Sent = number(f[8]);
    p.InRun = f[9];
    p.Adopted = f[10] == "1";
    p.About = f[11];
    p.BriefState = f[12];
    p.BriefAt = number(f[13]);
    // The brief is kept on one line with its breaks written as a backslash and an n; this turns
    // each such pair back into a line break. Any other backslash stays as it is.
    for (std::size_t i = 0; i < f[14].size(); ++i) {
      if (f[14][i] == '\\' && i + 1 < f[14].size() && f[14][i + 1] == 'n') {
        p.Brief.push_back('\n');
        ++i;
      } else {
        p.Brief.push_back(f[14][i]);
      }
    }
    p.Summary = f[15];
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<OrchPane> orchPanes() {
  auto listing = tx({"list-panes", "-a", "-F", std::string(kPaneFormat)});
  return listing ? parseOrchPanes(*listing) : std::vector<OrchPane>{};
}

// The order of the tests is the rule: a done mark wins over whatever the agent reports, "waiting"
// comes next, and a missing pane or an empty state means "exited".
std::string workerStatus(const OrchPane* p, const AgentPane& a, int64_t nowMs) {
  if (!p) return "exited";
  if (p->Done == "1") return "done";
  if (a.state == "waiting") return "waiting";
  if (a.state == "done" || a.state == "error" || a.state == "idle") {
    // The agent has not yet shown the work just sent to it.
    if (p->Sent > 0 && a.since < p->Sent && nowMs - p->Sent < kSendGraceMs) return "working";
    return "idle";
  }
  if (!a.state.empty()) return "working";
  return "exited";
}

// Goes through a run's events in order and keeps the worker's latest idle one. A start, send or
// adopt to it, or its own done, clears that again, so an old error does not outlive new work. The
// first run that yields a reason ends the search.
void stopRow(Json& row, const std::string& id, const std::vector<std::string>& runs) {
  std::set<std::string> searched;
  for (const auto& run : runs) {
    if (run.empty() || !searched.insert(run).second) continue;
    std::optional<orch::Event> last;
    for (auto& e : orch::ReadEvents(run)) {
      if (e.kind == "idle" && e.from == id) last = e;
      else if (((e.kind == "start" || e.kind == "send" || e.kind == "adopt") && e.to == id) ||
               (e.kind == "done" && e.from == id))
        last.reset();
    }
    // An idle event without a reason says nothing, so the next run gets its turn.
    if (!last || last->stopReason.empty()) continue;
    row["stopReason"] = last->stopReason;
    if (!last->why.empty()) row["stopWhy"] = last->why;
    if (last->resetsAt > 0) row["resetsAt"] = last->resetsAt;
    return;
  }
}

void stopRows(std::vector<Json>& rows) {
  for (auto& row : rows) {
    if (str(row, "status") != "idle") continue;
    std::string id = row.contains("id") ? (row["id"].is_string() ? row["id"].get<std::string>() : row["id"].dump())
                                        : "";
    // The run in _inRun is searched before the one in run; stopRow skips empty names and repeats.
    stopRow(row, id, {str(row, "_inRun"), str(row, "run")});
  }
}

// A reason that is empty or not known here falls through to the last line, which says only that
// the turn ended without a report.
std::string idleNote(const Json& row) {
  std::string reason = str(row, "stopReason"), id = str(row, "id");
  if (reason == "error") return "  (stopped on an error: kelm worker read " + id + ")";
  if (reason == "_limit") {
    std::string when = orch::ResetsLine(whole(row, "resetsAt"), orch::zonedNow());
    if (when.empty()) return "  (at its usage limit: nothing to read)";
    return "  (at its usage limit until " + when + ": nothing to read)";
  }
  if (reason == "cancelled") return "  (interrupted at its pane: kelm worker read " + id + ")";
  return "  (ended its turn without kelm worker done: kelm worker read " + id + ")";
}

}  // namespace kelm::cli

// kelm worker wait: a coordinator blocks until its workers reach a state worth
// acting on, looking at all of them once a poll, with the waiting mark on its
// pane so that the mail loop types nothing into it meanwhile.

#include <cstdio>
#include <functional>
#include <set>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/base/utf8.hpp"
#include "kelm/cli/helpers.hpp"
#include "kelm/cli/orch.hpp"
#include "kelm/orch/inbox.hpp"
#include "kelm/remote/remote.hpp"

namespace kelm::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// How the wait ended, which decides the exit code: TimedOut and CheckedIn both give 2, Met gives 3
// if a worker is "waiting" and otherwise 0.
enum class Outcome { Met, TimedOut, CheckedIn };


// Polls until one row (with any) or all rows have a status in target. The last rows polled are
// returned with the outcome, so the caller prints the same state the decision was made on.
std::pair<std::vector<Json>, Outcome> waitLoop(const std::set<std::string>& target, bool any, Clock::time_point deadline,
                                               std::optional<Clock::time_point> checkIn, std::chrono::milliseconds period,
                                               const std::function<std::vector<Json>()>& poll) {
  // The rows are tested before the clock, so even a zero time-out gets one poll, and workers that
  // arrive in the last poll count as Met. The clock is read only between polls: the wait can pass
  // its deadline by one period plus the time a poll takes.
  while (true) {
    std::vector<Json> rows = poll();
    std::size_t reached = 0;
    for (const auto& r : rows)
      if (target.count(str(r, "status"))) ++reached;
    if ((any && reached > 0) || reached == rows.size()) return {rows, Outcome::Met};
    auto now = Clock::now();
    if (now > deadline) return {rows, Outcome::TimedOut};
    if (checkIn && now >= *checkIn) return {rows, Outcome::CheckedIn};
    std::this_thread::sleep_for(period);
  }
}

std::string checkInNote(const Json& row) {
  std::string note;
  if (auto it = row.find("forMs"); it != row.end() && it->is_number()) {
    // Rounds to the nearest second: 89500 ms gives 90000 / 1000 = 90, while 89499 gives 89.
    int64_t secs = (it->get<int64_t>() + 500) / 1000;
    note = "  (for " + duration_text(std::chrono::seconds(secs)) + ")";
  }
  if (std::string t = str(row, "title"); !t.empty()) note += "  " + t;
  return note;
}

}  // namespace

int workerWait(const Args& all, const Args& rest, bool json) {
  Here h = here(json);
  std::vector<std::string> ids = resolveArgs(rest, json);
  // The listing that found the workers serves the first poll too.
  std::optional<std::vector<OrchPane>> listed;
  if (ids.empty()) {
    listed = orchPanes();
    for (const auto& p : *listed)
      if (p.Parent == h.pane) ids.push_back(p.ID);
    // Workers on other machines of the run that still name this pane as
    // their parent there; one that cannot be asked is left out.
    if (auto run = orch::Load(paneOpt(h.pane, "@kelm-run")))
      for (const auto& w : run->Workers()) {
        if (w.machine.empty()) continue;
        auto seen = remoteWorker(w.id);
        // The slash makes the whole pane id match: a parent ending in "/%1" belongs to pane %1,
        // one ending in "/%11" does not.
        if (seen && *seen && (*seen)->pane.Parent.ends_with("/" + h.pane)) ids.push_back(w.id);
      }
    if (ids.empty()) die(json, Json::object(), "no workers of " + h.pane + " to wait for");
  }

  std::set<std::string> target = {"done", "waiting", "idle", "exited"};
  if (auto v = flagValue(all, "--for")) {
    // "exited" stays a target whatever --for names, so a worker whose pane is gone cannot hold the
    // wait open. "--for done,,idle" gives exited, done and idle; the empty piece is dropped.
    target = {"exited"};
    std::string_view s(*v);
    while (true) {
      auto comma = s.find(',');
      std::string w(trim(s.substr(0, comma)));
      if (!w.empty()) target.insert(w);
      // This must come before the cut: npos + 1 wraps to 0, so nothing would be removed and the
      // loop would not end.
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
  }
  bool brief = hasFlag(all, "--brief");
  // Replaces whatever --for asked for, since poll rewrites the statuses to these words under
  // --brief.
  if (brief) target = {"brief", "no-brief", "exited"};
  bool any = hasFlag(all, "--any");

  // Stands when --timeout is absent or does not parse; a --check-in that does not parse ends the
  // command instead.
  std::chrono::nanoseconds timeout = 15min;
  if (auto v = flagValue(all, "--timeout"))
    if (auto d = parse_duration(*v)) timeout = *d;
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  std::optional<Clock::time_point> checkIn;
  if (auto v = flagValue(all, "--check-in")) {
    auto d = parse_duration(*v);
    if (!d || d->count() < 1) die(json, Json::object(), "--check-in takes a duration (3m)");
    checkIn = Clock::now() + std::chrono::duration_cast<Clock::duration>(*d);
  }

  // Marked only after the arguments are accepted, so a usage error above leaves no mark behind.
  auto unmark = orch::Waiting(h.pane);
  auto poll = [&] {
    AgentPanes agents = agentPanes(h.agent);
    std::map<std::string, OrchPane> panes;
    for (auto& p : listed ? *listed : orchPanes()) panes.emplace(p.ID, std::move(p));
    // Dropped after the first poll, so that later polls list the panes afresh instead of seeing
    // the first snapshot again.
    listed.reset();
    int64_t now = orch::Now();
    // Keeps the remote records past the loop below, whose own copy ends with each id; the brief
    // step needs them after stopRows.
    std::map<std::string, OrchPane> remotes;
    std::vector<Json> rows;
    for (const auto& id : ids) {
      const OrchPane* rec = nullptr;
      AgentPane ag;
      OrchPane remote;
      bool remoteRec = false;
      if (id.starts_with("%")) {
        if (auto it = panes.find(id); it != panes.end()) rec = &it->second;
        if (auto it = agents.find(id); it != agents.end()) ag = it->second;
      } else if (auto seen = remoteWorker(id); !seen) {
        // A machine that cannot be asked: the worker is waited for until
        // the time-out.
        remote.ID = id;
        rec = &remote;
        ag.state = "working";
      } else if (*seen) {
        remote = (*seen)->pane;
        rec = &remote;
        ag = (*seen)->agent;
        remoteRec = true;
        remotes[id] = remote;
      }
      Json row{{"id", id}, {"status", workerStatus(rec, ag, now)}};
      if (ag.since > 0) row["forMs"] = now - ag.since;
      if (!ag.title.empty()) row["title"] = ag.title;
      // The placeholder for a machine that did not answer has only an id, so its row gets no name,
      // summary or run.
      if (rec && (rec != &remote || remoteRec)) {
        row["name"] = rec->Name;
        row["summary"] = rec->Summary;
        row["run"] = rec->Run;
        if (!rec->InRun.empty()) row["_inRun"] = rec->InRun;
      }
      rows.push_back(std::move(row));
    }
    // Runs while the rows still carry run and _inRun, and before the brief step overwrites
    // statuses. Both fields are erased below and do not reach the output.
    stopRows(rows);
    for (auto& row : rows) {
      // An exited worker keeps that status. One whose brief is still "asked" keeps its ordinary
      // status, which is not a target here, so the wait goes on for it.
      if (brief && str(row, "status") != "exited") {
        const OrchPane* rec = nullptr;
        if (auto it = panes.find(str(row, "id")); it != panes.end()) rec = &it->second;
        else if (auto r = remotes.find(str(row, "id")); r != remotes.end()) rec = &r->second;
        if (!rec) row["status"] = "no-brief";
        else if (rec->BriefState == "answered") row["status"] = "brief";
        else if (rec->BriefState != "asked") row["status"] = "no-brief";
        if (rec) row["summary"] = rec->Brief;
      }
      row.erase("run");
      row.erase("_inRun");
    }
    return rows;
  };
  auto [rows, outcome] = waitLoop(target, any, deadline, checkIn, waitFor("KELM_ORCH_POLL_WAIT", 1s), poll);

  bool timedOut = outcome == Outcome::TimedOut, checkedIn = outcome == Outcome::CheckedIn;
  if (json) {
    Json list = Json::array();
    for (const auto& r : rows) list.push_back(r);
    printJSON(sortedKeys(Json{{"workers", list}, {"timeout", timedOut}, {"checkedIn", checkedIn}}, true));
  } else {
    std::string out;
    for (const auto& r : rows) {
      std::string note = str(r, "status") == "idle" ? idleNote(r) : "";
      if (checkedIn) note += checkInNote(r);
      out += "  " + padded(str(r, "id"), 6) + " " + padded(str(r, "status"), 8) + " " + str(r, "name") + " " +
             str(r, "summary") + note + "\n";
    }
    if (timedOut) out += "  timed out: a checkpoint, not a failure. kelm worker list, then wait again\n";
    if (checkedIn) out += "  checked in: the workers go on. Wait again, or look at the one that worries you\n";
    std::fputs(out.c_str(), stdout);
  }
  // Tested before the "waiting" rows, so a time-out gives 2 even if some worker waits for an
  // answer.
  if (timedOut || checkedIn) {
    std::fflush(stdout);
    std::exit(2);
  }
  // The wait was met, but a worker wants something: with one row "done" and one "waiting" the exit
  // code is 3, so a script can tell this from plain success.
  for (const auto& r : rows)
    if (str(r, "status") == "waiting") {
      std::fflush(stdout);
      std::exit(3);
    }
  unmark();
  return 0;
}

}  // namespace kelm::cli

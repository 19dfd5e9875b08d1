/*
 * Lets a caller outside the view read the CI strip's board as JSON and run the handlers behind its
 * rows by name. add_ci_seams hangs one callback on the host's calls and one on its state, and both
 * look the strip up again each time they run. A call passes through board_call inside the board's
 * update, and the host settles before the outcome is returned. That outcome has three forms: none
 * for words not handled here, an empty string for done, and otherwise an error text.
 */
#include "desktop/app/views/ci/ci_seams.hpp"

namespace varlith::ci_board {

using nlohmann::ordered_json;

namespace {

// An entry without jobs becomes null and an empty job list becomes [], so a reader can tell the
// two apart. Run 11 with job 77 "build" gives {"11": [{"id": 77, "name": "build"}]}.
ordered_json run_jobs_json(const RunJobs& runs) {
  ordered_json out = ordered_json::object();
  for (auto& [id, jobs] : runs) {
    ordered_json list = nullptr;
    if (jobs) {
      list = ordered_json::array();
      for (auto& j : *jobs) list.push_back({{"id", j.id}, {"name", j.name}});
    }
    out[std::to_string(id)] = list;
  }
  return out;
}
}  // namespace

ordered_json board_json(const CiBoard& b, const MachineJson& machine_json) {
  const CiState& s = b.state;
  // These start as null so that an absent part still has its key in the result.
  ordered_json key = nullptr, board = nullptr, subject = nullptr;
  if (s.key)
    key = {{"machine", machine_json(s.key->machine)}, {"session", s.key->session}, {"client", s.key->client},
           {"window", s.key->window}};
  if (s.board) {
    ordered_json flows = ordered_json::array();
    for (auto& w : s.board->workflows) flows.push_back(w.name);
    board = {{"repo", s.board->repo}, {"branch", s.board->branch}, {"pushed", s.board->pushed},
             {"url", s.board->url}, {"workflows", flows}};
  }
  if (s.subject)
    subject = {{"pane", s.subject->pane}, {"root", s.subject->root},
               {"remote", s.subject->remote ? ordered_json(*s.subject->remote) : ordered_json(nullptr)},
               {"board", s.subject_board ? ordered_json(s.subject_board->state) : ordered_json(nullptr)}};
  // The board's own clock, when set, gives the notice its age; the steady clock stands in
  // otherwise.
  auto notice = ci_notice_text(s, b.now ? b.now() : std::chrono::steady_clock::now());
  return {{"key", key},
          {"pane", s.pane},
          {"level", s.board_mark},
          {"board", board},
          {"list_pending", s.list_pending},
          {"subject", subject},
          {"subject_pending", s.subject_pending},
          {"run_jobs", {{"focused", run_jobs_json(s.ci_run_jobs.focused)}, {"selected", run_jobs_json(s.ci_run_jobs.selected)}}},
          {"notice", notice ? ordered_json(*notice) : ordered_json(nullptr)}};
}

// The words must not be empty, as a[0] is read at once. A known name with the wrong number of
// words falls through to none, like an unknown one.
std::optional<std::string> board_call(CiBoard& b, const std::vector<std::string>& a, Cx& cx) {
  std::string err;
  bool known = true;
  {
    CiState& s = b.state;
    if (a[0] == "ci_group_header" && (a.size() == 3 || a.size() == 4)) {
      CiSubject g{a[1], a[2], a.size() == 4 ? std::optional<std::string>(a[3]) : std::nullopt};
      // Current means the focused pane's own checkout: local, same pane and same root as the
      // focused board.
      bool current = !g.remote && g.pane == s.pane && s.board && s.board->root == g.root;
      // The current group counts as unfolded only while no other checkout is chosen; another group
      // does while it is the subject.
      bool unfolded = current ? !s.ci_current_folded && !s.subject : s.subject == g;
      on_ci_group_header(b, g, current, unfolded, cx);
    } else if (a[0] == "ci_run_row" && a.size() == 3 && (a[2] == "focused" || a[2] == "selected")) {
      on_ci_run_row(b, std::stoull(a[1]), a[2] == "selected", cx);
    } else if (a[0] == "ci_job_click" && a.size() == 3) {
      std::uint64_t run = std::stoull(a[1]), job = std::stoull(a[2]);
      // The focused board is searched before the selected one, and the first match ends the call.
      for (bool selected : {false, true}) {
        const auto& board = selected ? s.subject_board : s.board;
        if (!board) continue;
        for (auto& w : board->workflows) {
          if (!w.run || w.run->id != run) continue;
          auto folded = s.ci_run_jobs.of(selected).find(run);
          const std::vector<varlith::core::ci::Job>* jobs = w.run->jobs ? &*w.run->jobs : nullptr;
          // Jobs carried by the board win; those fetched for an unfolded run serve only when the
          // board has none.
          if (!jobs && folded != s.ci_run_jobs.of(selected).end() && folded->second) jobs = &*folded->second;
          if (!jobs) continue;
          for (auto& j : *jobs)
            if (j.id == job) {
              // Copies go in, so these arguments do not point into the board state that the
              // handler receives through b.
              on_ci_job_click(b, varlith::core::ci::Job(j), varlith::core::ci::Workflow(w), run, selected, cx);
              return std::string();
            }
        }
      }
      err = "no such job on the board";
    } else {
      known = false;
    }
  }
  if (!known) return std::nullopt;
  return err;
}

namespace {

CiStrip* ci_strip(const std::vector<workspace::api::StripHandle>& strips) {
  for (auto& strip : strips)
    if (auto* ci = dynamic_cast<CiStrip*>(strip.get())) return ci;
  return nullptr;
}

}  // namespace

// The CI strip's board, as the view reports it and as its rows call it.
void add_ci_seams(workspace::api::seams::Host& s) {
  s.calls.push_back([&s](const std::vector<std::string>& a, const ui::test::CommandLine&) -> std::optional<std::string> {
    if (!s.has_workspace() || a.empty() || !a[0].starts_with("ci_")) return std::nullopt;
    auto strips = s.strips();
    auto* strip = ci_strip(strips);
    if (!strip) return std::nullopt;
    std::optional<std::string> done;
    // The result is read right after this, which relies on update running the callback before it
    // returns.
    strip->board().update(s.app, [&](CiBoard& b, Cx& cx) { done = board_call(b, a, cx); });
    if (!done) return std::nullopt;
    s.settle();
    if (done->empty()) workspace::api::seams::say({{"result", nullptr}});
    return done;
  });
  s.state.push_back([&s](ordered_json& state) {
    // With no CI strip in the window the "ci" key is not written at all.
    if (auto* ci = ci_strip(s.strips())) state["ci"] = board_json(ci->board().read(s.app), workspace::api::seams::machine_json);
  });
}

}  // namespace varlith::ci_board

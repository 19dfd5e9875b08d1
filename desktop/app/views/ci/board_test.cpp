/*
 * Builds CI boards by hand, renders them with `render_ci_list` and `render_ci_board`, and checks
 * the element trees that come back. `job`, `workflow`, `board` and `group` make the input; `walk`
 * flattens a tree into its ids and one string of texts, so a test can compare content and order
 * together. Most checks need no window: they read the tree, or `find` one element in it and look
 * at its listeners and style. Only the click test opens a test window, where clicks on ids must
 * arrive at the `CiBoardActions` callbacks with the right run and flag.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "desktop/app/views/ci/board.hpp"
#include "desktop/app/views/ci/dark_palette.hpp"
#include "desktop/core/ci.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace varlith::ci_board::board_rows {
namespace {

namespace kc = varlith::core;
using namespace std::chrono_literals;

// Both clocks are constants, so ages and durations come out the same on each run: a run updated at
// 09:58:00 is "2m ago" against `kWall`.
const Instant t0 = Instant{} + 1000s;
// 2026-12-20T10:00:00Z
constexpr std::int64_t kWall = 1797760800;

// The id is derived from the name, so two jobs of the same name share an id and a url.
ci::Job job(std::string name, std::string kind, std::string status = "completed") {
  ci::Job j;
  j.id = std::hash<std::string>{}(name) % 1000;
  j.name = std::move(name);
  j.status = std::move(status);
  // An unfinished job keeps its default conclusion; the expected texts below show no check mark
  // for such jobs.
  if (j.status == "completed") j.conclusion = "success";
  j.runner.kind = std::move(kind);
  j.url = "https://github.com/acme/widgets/actions/runs/1/job/" + std::to_string(j.id);
  return j;
}

// `jobs` as nullopt means the run came without its job list, which is different from an empty
// list: only such a run takes a click on its header and looks its jobs up in the fold map.
ci::Workflow workflow(std::string name, std::uint64_t id, std::uint64_t number,
                      std::optional<std::vector<ci::Job>> jobs) {
  ci::Workflow w;
  w.name = std::move(name);
  ci::Run r;
  r.id = id;
  r.number = number;
  r.status = "completed";
  r.conclusion = "success";
  r.updatedAt = "2026-12-20T09:58:00Z";
  r.jobs = std::move(jobs);
  w.run = r;
  return w;
}

ci::Board board(std::vector<ci::Workflow> ws, bool pushed = true) {
  ci::Board b;
  b.state = "ok";
  b.provider = "github";
  b.root = "/src/widgets";
  b.pushed = pushed;
  b.workflows = std::move(ws);
  return b;
}

// Goes depth first, an element before its children, so ids and texts keep tree order. Each text is
// closed by a "|", which lets an expected string pin where one text ends and the next begins;
// elements without text leave no trace.
void walk(const ui::Element& e, std::vector<std::string>& ids, std::string& text) {
  if (!e.id_.empty()) ids.push_back(e.id_);
  if (!e.text.empty()) text += e.text + "|";
  for (auto& c : e.children) walk(c, ids, text);
}
struct Drawn {
  std::vector<std::string> ids;
  std::string text;
  bool has(std::string_view id) const { return std::find(ids.begin(), ids.end(), id) != ids.end(); }
};
Drawn drawn(const std::vector<ui::Element>& rows) {
  Drawn d;
  for (auto& r : rows) walk(r, d.ids, d.text);
  return d;
}
Drawn drawn(const ui::Element& e) {
  Drawn d;
  walk(e, d.ids, d.text);
  return d;
}
// Returns the first match in tree order, or nullptr. The pointer leads into `e`, so it holds only
// while that tree is alive and unchanged.
const ui::Element* find(const ui::Element& e, std::string_view id) {
  if (e.id_ == id) return &e;
  for (auto& c : e.children)
    if (auto* f = find(c, id)) return f;
  return nullptr;
}
bool clickable(const ui::Element& e) { return e.listeners && !e.listeners->click.empty(); }

TEST(CiList, RowsOfRunsJobsAndTheFoldMap) {
  Palette p = dark_palette();
  CiState s;
  // Not pushed, no workflows: one row.
  auto empty = drawn(render_ci_list(s, board({}, false), false, kWall, p, t0, {}));
  EXPECT_EQ(empty.text, "Not pushed yet|");

  ci::Job running = job("build", "self-hosted", "in_progress");
  // Step 3 of 7 reads "3/7 Build". With no end time the duration runs to `kWall`: 09:57:30 to
  // 10:00:00 is "2m 30s". Of the two labels only the first, "box", is drawn.
  running.step = ci::Step{3, "Build", 7};
  running.startedAt = "2026-12-20T09:57:30Z";
  running.runner.labels = {"box", "linux"};
  ci::Job done = job("test", "hosted");
  // A finished job shows its duration, 09:50:00 to 09:51:05 or "1m 5s", and no step.
  done.step = ci::Step{2, "Test", 4};
  done.startedAt = "2026-12-20T09:50:00Z";
  done.completedAt = "2026-12-20T09:51:05Z";
  ci::Job odd = job("lint", "", "in_progress");
  // A step total of 0, a start time that can't be parsed and an empty runner kind each drop their
  // piece of the row, leaving just "lint".
  odd.step = ci::Step{1, "x", 0};
  odd.startedAt = "yesterday";
  ci::Board b = board({ci::Workflow{.name = "Docs"}, workflow("CI", 11, 0, std::vector<ci::Job>{running, done, odd}),
                       workflow("Deploy", 12, 9, std::nullopt), workflow("Nightly", 13, 3, std::nullopt)});
  // The fold map is keyed by run id, not by position. An entry of nullopt is a run opened whose
  // jobs haven't arrived, drawn as "Loading…"; an entry with jobs draws them.
  s.ci_run_jobs.focused[12] = std::nullopt;
  s.ci_run_jobs.focused[13] = std::vector<ci::Job>{job("pack", "hosted")};
  auto rows = render_ci_list(s, b, false, kWall, p, t0, {});
  // One element per workflow, even for one without a run. The assert ends the test before
  // `rows[1]` and `rows[2]` are indexed.
  ASSERT_EQ(rows.size(), 4u);
  auto d = drawn(rows);
  EXPECT_EQ(d.text,
            "Docs|No run|"
            "✓|CI|#0|2m ago|"
            "build|3/7 Build|2m 30s|box|"
            "✓|test|1m 5s|GitHub|"
            "lint|"
            "✓|Deploy|#9|2m ago|Loading…|"
            "✓|Nightly|#3|2m ago|✓|pack|GitHub|");
  EXPECT_FALSE(d.has("ci-h-0")) << "a workflow without a run has no icon";
  // The first number in an id is the workflow's place in the board, counting "Docs" as 0, and the
  // second is the job's place in its run.
  for (auto id : {"ci-head-1", "ci-h-1", "ci-job-1-0", "ci-j-1-0", "ci-job-1-2", "ci-head-2", "ci-job-3-0", "ci-j-3-0"})
    EXPECT_TRUE(d.has(id)) << id;
  EXPECT_FALSE(d.has("ci-job-2-0"));
  // A run listed with its jobs takes no click; one without them does.
  EXPECT_FALSE(clickable(*find(rows[1], "ci-head-1")));
  EXPECT_TRUE(clickable(*find(rows[2], "ci-head-2")));
  EXPECT_TRUE(clickable(*find(rows[1], "ci-job-1-0")));

  // The chosen checkout's board: its ids carry the o, its fold map is its own.
  auto sel = drawn(render_ci_list(s, b, true, kWall, p, t0, {}));
  for (auto id : {"ci-head-o1", "ci-h-o1", "ci-job-o1-0", "ci-j-o1-0"}) EXPECT_TRUE(sel.has(id)) << id;
  EXPECT_FALSE(sel.has("ci-job-o3-0")) << "the focused board's unfolded run is not the chosen board's";
  EXPECT_EQ(sel.text.find("Loading…"), std::string::npos);
}

TEST(CiList, JobTooltipFollowsTheRunnerAndTheUpstreamSelection) {
  CiState s;
  ci::Workflow any = workflow("CI", 1, 1, std::nullopt);
  ci::Workflow self_only = any;
  self_only.runners = {"self-hosted"};
  // The job's own runner kind decides first: "hosted" opens on GitHub even under a self-hosted
  // workflow. An empty kind falls back to the workflow's `runners`. A chosen upstream checkout
  // overrides both, so a self-hosted job there opens on GitHub too.
  struct Case {
    std::string kind;
    const ci::Workflow* w;
    bool upstream;
    std::string tip;
  } cases[] = {
      {"hosted", &self_only, false, "Open on GitHub"},
      {"self-hosted", &any, false, "Open the log window"},
      {"", &self_only, false, "Open the log window"},
      {"", &any, false, "Open on GitHub"},
      {"self-hosted", &any, true, "Open on GitHub"},
  };
  for (auto& c : cases) {
    s.subject = c.upstream ? std::optional(CiSubject{"%2", "/r", std::string("upstream")}) : std::nullopt;
    EXPECT_EQ(ci_job_tooltip(s, *c.w, job("j", c.kind), c.upstream), c.tip) << c.kind << c.upstream;
  }
}

TEST(CiList, ClicksReachTheActionsWithTheirRunAndFlag) {
  ui::test::TestApp t;
  Palette p = dark_palette();
  CiState s;
  ci::Board b = board({workflow("CI", 11, 4, std::vector<ci::Job>{job("build", "self-hosted")}),
                       workflow("Lint", 12, 5, std::nullopt)});
  std::vector<std::string> got;
  CiBoardActions a;
  a.run_row = [&](std::uint64_t run, bool sel, ui::EventContext&) { got.push_back(fmt::format("run {} {}", run, sel)); };
  a.job_click = [&](const ci::Job& j, const ci::Workflow& w, std::uint64_t run, bool sel, ui::EventContext&) {
    got.push_back(fmt::format("job {} {} {} {}", j.name, w.name, run, sel));
  };
  t.open([&](ui::AppWindow&) {
    ui::Element col = ui::div().flex_col();
    // Both variants of the board stand in one window, so a click can tell them apart only by the
    // "o" in the ids.
    for (bool sel : {false, true})
      for (auto& r : render_ci_list(s, b, sel, kWall, p, t0, a)) col.child(std::move(r));
    return col;
  });
  t.run_until_idle();
  // Five clicks give four entries: the run behind `ci-head-0` already lists its jobs, so its
  // header has no listener. The callbacks get the run's id, 11 or 12, not its number, 4 or 5.
  for (auto id : {"ci-job-0-0", "ci-head-1", "ci-job-o0-0", "ci-head-o1", "ci-head-0"}) t.click(id);
  EXPECT_EQ(got, (std::vector<std::string>{"job build CI 11 false", "run 12 false", "job build CI 11 true",
                                           "run 12 true"}));
}

// `root` replaces the one `board` filled in, so groups made from the same board can still stand
// for different checkouts.
ci::Group group(std::string pane, std::string root, std::vector<ci::Owner> owners, ci::Board b) {
  ci::Group g;
  g.board = std::move(b);
  g.board.root = root;
  g.pane = std::move(pane);
  g.owners = std::move(owners);
  return g;
}

TEST(CiOverviewRows, OwnGroupHoldsTheFocusedRunsAndOthersAreDrawnByTheirKind) {
  Palette p = dark_palette();
  CiState s;
  s.pane = "%1";
  ci::Board focused = board({workflow("CI", 11, 4, std::nullopt)});
  ci::Group own = group("%1", "/src/widgets", {{"lead", "%1", "cwd"}}, focused);
  own.project = "widgets";
  own.board.branch = "main";
  ci::Group limited = group("%2", "/src/other", {{"w1", "%2", "cwd"}, {"w2", "%3", "cwd"}}, board({}));
  limited.board.state = "limited";
  limited.stale = true;
  // Shares pane "%1" with the own group but must not be taken for it: once the own group is erased
  // below, the focused runs move above the title although this one remains.
  ci::Group up = group("%1", "/src/upstream", {}, board({workflow("Release", 30, 0, std::nullopt)}));
  up.upstreamOf = "/src/widgets";
  up.remote = "upstream";
  up.board.repo = "acme/upstream";
  ci::Group stale = group("%4", "/src/stale", {{"w3", "%4", "cwd"}}, board({}, false));
  stale.stale = true;
  s.overview = ci::Boards{.groups = {own, limited, up, stale}, .skipped = {{"", "%9", "no checkout"}}};

  // Captures by reference, so each call draws `s` as it is at that moment; the steps below change
  // `s` and draw again.
  auto tree = [&] { return render_ci_board(ui::div().id("ci-list"), s, focused, kWall, p, t0, {}); };
  auto d = drawn(tree());
  // The focused runs under the own row, not above the title.
  EXPECT_EQ(d.text.find("This run's checkouts|"), 0u) << d.text;
  EXPECT_NE(d.text.find("here|CI|#4|2m ago|lead|✓|CI|#4|"), std::string::npos) << d.text;
  EXPECT_NE(d.text.find("·|w1, w2|GitHub rate limit, waiting|w1, w2|"), std::string::npos) << d.text;
  EXPECT_NE(d.text.find("✓|upstream|Release|2m ago|"), std::string::npos) << "no #0 for a number of 0: " << d.text;
  EXPECT_NE(d.text.find("Not pushed yet|w3|"), std::string::npos) << d.text;
  EXPECT_NE(d.text.find("1 left out|"), std::string::npos);
  EXPECT_EQ(d.text.find("%9"), std::string::npos) << "skipped panes hidden until asked";

  // Kept in a variable because `g1` to `g3` point into it.
  ui::Element t = tree();
  const ui::Element* g1 = find(t, "ci-group-1");
  const ui::Element* g2 = find(t, "ci-group-2");
  const ui::Element* g3 = find(t, "ci-group-3");
  EXPECT_FALSE(clickable(*g1)) << "limited and not own";
  EXPECT_EQ(g1->style.opacity, 0.55f);
  EXPECT_TRUE(clickable(*g2));
  EXPECT_TRUE(g2->extras().tooltip_builder);
  // The upstream checkout's row is set in by its left padding.
  EXPECT_EQ(g2->style.padding.left.value, 26);
  EXPECT_TRUE(clickable(*g3)) << "stale stays clickable";
  EXPECT_EQ(g3->style.opacity, 0.55f);

  // Folded: the focused runs go; with no own group they stand above the title.
  s.ci_current_folded = true;
  EXPECT_EQ(drawn(tree()).text.find("✓|CI|#4|2m ago|lead|✓|CI"), std::string::npos);
  // Group ids follow position, so from here on the upstream group is `ci-group-1` instead of
  // `ci-group-2`. The fold flag stays set, yet the focused runs are drawn above the title: it
  // applies only under an own row.
  s.overview->groups.erase(s.overview->groups.begin());
  s.ci_left_out_open = true;
  d = drawn(tree());
  EXPECT_EQ(d.text.find("✓|CI|#4|2m ago|This run's checkouts|"), 0u) << d.text;
  EXPECT_NE(d.text.find("1 left out|%9|no checkout|"), std::string::npos) << d.text;

  // The upstream group chosen: its runs, indented by 32, with the o ids;
  // the focused runs leave the head of the list.
  s.subject = CiSubject{"%1", "/src/upstream", std::string("upstream")};
  t = tree();
  d = drawn(t);
  EXPECT_EQ(d.text.find("This run's checkouts|"), 0u) << d.text;
  EXPECT_NE(d.text.find("Loading…"), std::string::npos);
  // Until `subject_board` is set the unfolded checkout shows "Loading…"; after that the board's
  // state picks between a note, as for "no-auth", and its runs.
  s.subject_board = up.board;
  s.subject_board->state = "no-auth";
  EXPECT_NE(drawn(tree()).text.find("gh is not signed in"), std::string::npos);
  s.subject_board = up.board;
  t = tree();
  d = drawn(t);
  EXPECT_TRUE(d.has("ci-head-o0"));
  EXPECT_FALSE(d.has("ci-head-0"));
  const ui::Element* after = nullptr;
  // The runs are siblings that follow the checkout's row in the list, not its children, so the
  // indent is read from the next child. Comparing `i + 1` with the size keeps that child in range
  // and avoids wrapping below zero on an empty list.
  for (std::size_t i = 0; i + 1 < t.children.size(); i++)
    if (t.children[i].id_ == "ci-group-1") after = &t.children[i + 1];
  ASSERT_TRUE(after);
  EXPECT_EQ(after->style.padding.left.value, 32);
}

}  // namespace
}  // namespace varlith::ci_board::board_rows

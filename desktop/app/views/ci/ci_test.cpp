/*
 * Checks the CI board from its rules up to its drawing: first plain CiState values, then link and
 * colour helpers, the strip, the spinner and the click handlers. A read is tested as a pair: a
 * start call says whether it is due and marks it under way, and the matching apply call takes the
 * answer and clears that mark, so without the apply the next start is refused. The state rules get
 * their time as an argument, so minutes pass without waiting; the painted spinner alone is watched
 * on the real clock. State tests mostly begin with focused(), whose run in progress sets a
 * ten-second pace for the next read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "desktop/app/shell/features.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/views/ci/ci_state.hpp"
#include "desktop/app/views/ci/ci_view.hpp"
#include "desktop/app/views/ci/dark_palette.hpp"
#include "desktop/app/views/ci/status_icon.hpp"
#include "desktop/app/views/ci/strip.hpp"
#include "desktop/app/testkit/eventually.hpp"
#include "desktop/core/api.hpp"
#include "desktop/ui/render/atlas.hpp"
#include "desktop/ui/render/scene.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace varlith::ci_board {
namespace {

namespace kc = varlith::core;
using namespace std::chrono_literals;

// A made-up moment that the state tests count from. No clock is read for it, so a limit such as
// 29.9 s against 30 s is hit exactly.
const Instant t0 = Instant{} + 1000s;
// The key that focused() reads for. Tests copy it and change one field, the window or the session,
// which is enough to make it a different key and a read due at once.
const CiFocusKey kKey{kc::state::LocalTarget{}, "bars", "dbars0000001", "@1"};

// Only a completed run gets a conclusion. The status also sets the pace of the reads: with
// "in_progress" the next one is due after 10 s, with "completed" after 60 s.
ci::Workflow workflow(std::string name, std::uint64_t run, std::string status, std::uint64_t number = 1) {
  ci::Workflow w;
  w.name = std::move(name);
  ci::Run r;
  r.id = run;
  r.number = number;
  r.status = std::move(status);
  if (r.status == "completed") r.conclusion = "success";
  w.run = r;
  return w;
}

// The defaults make a board that is kept. A test changes `state` or `provider` to get one that is
// turned away, as with "error" or "gitlab".
ci::Board board(std::vector<ci::Workflow> ws, std::string state = "ok", std::string provider = "github") {
  ci::Board b;
  b.state = std::move(state);
  b.provider = std::move(provider);
  b.repo = "acme/widgets";
  b.branch = "main";
  b.root = "/src/widgets";
  b.url = "https://github.com/acme/widgets";
  b.workflows = std::move(ws);
  return b;
}

// The third field, the jobs of the followed runs, stays empty here; the fold map test fills it in
// afterwards. Level 2 is high enough for the overview to be read with its upstream groups.
kc::CiTickBoard tick(std::string pane, std::optional<ci::Board> b, std::uint32_t level = 2) {
  return kc::CiTickBoard{std::move(pane), std::move(b), {}, level, true};
}

// A state whose focused board was read once for %1 with a running CI run.
CiState focused() {
  // The read has to be started before it is answered: the start stores the key, and an answer for
  // any key but the stored one is dropped. Afterwards nothing is under way and the last answer
  // stands at t0.
  CiState s;
  EXPECT_TRUE(start_tick_read(s, kKey, t0));
  apply_ci_board(s, kKey, tick("%1", board({workflow("CI", 42, "in_progress", 42)})), t0);
  return s;
}

// Collects the text of log messages while it lives; level and target are ignored. Construct it
// before the calls whose lines a test compares.
struct LogTap {
  std::vector<std::string> lines;
  LogTap() {
    // The callback holds `this`, so the destructor has to take it out again, or a later log call
    // would write into a dead vector. Removal clears whichever tap is set, so two of these must
    // not overlap.
    set_log_tap([this](Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
  }
  ~LogTap() { set_log_tap(nullptr); }
};

TEST(CiBoardAnswer, KeepsOnlyGithubBoardsOfTheCurrentKeyAndRedrawsOnChange) {
  CiState s = focused();
  ASSERT_TRUE(s.board);
  EXPECT_EQ(s.pane, "%1");
  EXPECT_EQ(s.board_mark, 2u);
  EXPECT_TRUE(github_ci_served());

  // The same board again draws nothing; a changed one does.
  ASSERT_TRUE(start_tick_read(s, kKey, t0 + 10s));
  // Equal content gives no redraw although the answer is new, so a board that is polled but does
  // not change costs no drawing.
  EXPECT_FALSE(apply_ci_board(s, kKey, tick("%1", board({workflow("CI", 42, "in_progress", 42)})), t0 + 10s).redraw);
  ASSERT_TRUE(start_tick_read(s, kKey, t0 + 20s));
  EXPECT_TRUE(apply_ci_board(s, kKey, tick("%1", board({workflow("CI", 42, "completed")})), t0 + 20s).redraw);

  // An answer for a key the focus left is dropped, yet its mark and time go.
  CiFocusKey other = kKey;
  other.window = "@2";
  // Due only one second after the last answer because the key differs. From here the state belongs
  // to `other`, which makes the following answer for kKey a late one.
  ASSERT_TRUE(start_tick_read(s, other, t0 + 21s));
  CiApplied stale = apply_ci_board(s, kKey, tick("%9", std::nullopt), t0 + 22s);
  EXPECT_FALSE(stale.redraw || stale.refresh);
  // Were the mark left standing after a late answer, no further read of the focused board could
  // start.
  EXPECT_FALSE(s.board_pending);
  EXPECT_EQ(s.board_answer_at, t0 + 22s);
  // The late answer named %9; the pane of the board still held must not move to it.
  EXPECT_EQ(s.pane, "%1");

  // Steps of 100 s are longer than the slowest pace of 60 s, so each pass of the loop finds its
  // read due.
  Instant at = t0 + 100s;
  for (auto [state, provider] : {std::pair{"ok", "gitlab"}, std::pair{"error", "github"}}) {
    at += 100s;
    ASSERT_TRUE(start_tick_read(s, other, at));
    apply_ci_board(s, other, tick("%1", board({}, state, provider)), at);
    EXPECT_FALSE(s.board) << state << " " << provider;
    // The answer carries a pane and level 2, yet with no board kept there is no overview read,
    // even with the board open.
    EXPECT_FALSE(start_list_read(s, true, at));
  }
}

// A board that did not come (a failed read, or "loading" while the agent
// asks GitHub) is read again on the next pass, not a minute later; a few
// times only, and afresh for a new key.
TEST(CiBoardAnswer, AnAnswerWithoutTheBoardYetIsReadAgainOnTheNextPass) {
  CiState s;
  Instant at = t0;
  ASSERT_TRUE(start_tick_read(s, kKey, at));
  apply_ci_board(s, kKey, kc::fail("connection refused"), at);
  at += 3s;
  // Three seconds after a failure the read is due again, well before the ten or sixty seconds that
  // a board sets.
  ASSERT_TRUE(start_tick_read(s, kKey, at));
  apply_ci_board(s, kKey, tick("%1", board({}, "loading")), at);
  at += 3s;
  ASSERT_TRUE(start_tick_read(s, kKey, at));
  apply_ci_board(s, kKey, tick("%1", board({workflow("CI", 42, "completed")})), at);
  EXPECT_TRUE(s.board);
  EXPECT_FALSE(start_tick_read(s, kKey, at + 3s)) << "a board that came is read at its own pace";
  ASSERT_TRUE(start_tick_read(s, kKey, at + 60s));
  apply_ci_board(s, kKey, tick("%1", board({workflow("CI", 42, "completed")})), at + 60s);

  // Loading for ever: the due read, ten quick ones, then once a minute.
  int quick = 0;
  // The last answer came at t0 + 66 s and this is t0 + 126 s, so the first pass is due by the
  // normal pace and not as a quick read.
  at += 120s;
  for (int pass = 0; pass < 30; pass++, at += 3s)
    if (start_tick_read(s, kKey, at)) {
      quick++;
      apply_ci_board(s, kKey, tick("%1", board({}, "loading")), at);
    }
  // The passes run from 0 to 87 s. The one at 0 s is the due read, those at 3 to 30 s are the ten
  // quick ones, and the next would be due at 90 s, just past the loop. The two quick reads made
  // earlier, before a board came, do not shorten the ten.
  EXPECT_EQ(quick, 11);
  CiFocusKey other = kKey;
  other.window = "@2";
  ASSERT_TRUE(start_tick_read(s, other, at));
  apply_ci_board(s, other, tick("%1", board({}, "loading")), at);
  EXPECT_TRUE(start_tick_read(s, other, at + 3s)) << "a new key gets its quick reads";
}

TEST(CiBoardAnswer, FailureEmptiesTheBoardAndDropsOverviewAndSubjectWithThePane) {
  LogTap tap;
  CiState s = focused();
  // Everything that hangs on the focused pane is filled in by hand first, so that the checks below
  // show it being emptied and not merely unset from the start.
  s.overview = ci::Boards{};
  s.ci_left_out_open = true;
  s.subject = CiSubject{"%2", "/src/other", std::nullopt};
  s.subject_board = board({});
  s.ci_run_jobs.selected[7] = std::nullopt;
  ASSERT_TRUE(start_tick_read(s, kKey, t0 + 10s));
  CiApplied a = apply_ci_board(s, kKey, kc::fail("connection refused"), t0 + 10s);
  EXPECT_TRUE(a.redraw);
  EXPECT_FALSE(s.board);
  EXPECT_EQ(s.pane, "");
  // With the level back at 0 no overview read starts until a good answer brings a level again.
  EXPECT_EQ(s.board_mark, 0u);
  EXPECT_FALSE(s.overview || s.subject || s.subject_board || s.ci_left_out_open);
  EXPECT_TRUE(s.ci_run_jobs.selected.empty());
  EXPECT_EQ(tap.lines, std::vector<std::string>{"ci board: connection refused"});
}

TEST(CiBoardAnswer, FoldMapKeepsRunsListedWithoutJobs) {
  CiState s = focused();
  // One entry for each case: 42 is listed without jobs and stays, 43 is listed with its own jobs
  // and goes, 44 is not on the new board and goes.
  s.ci_run_jobs.focused = {{42, std::nullopt}, {43, std::vector<ci::Job>{}}, {44, std::nullopt}};
  auto with_jobs = workflow("Lint", 43, "in_progress");
  // An empty list still counts as having jobs; what matters is whether the optional holds a value,
  // not how many jobs are in it.
  with_jobs.run->jobs = std::vector<ci::Job>{};
  ASSERT_TRUE(start_tick_read(s, kKey, t0 + 10s));
  kc::CiTickBoard t = tick("%1", board({workflow("CI", 42, "in_progress"), with_jobs}));
  // The jobs of followed runs come beside the board, keyed by run id, and replace the "being read"
  // entry of 42.
  t.runs = {{42, {ci::Job{.id = 1, .name = "build"}}}};
  apply_ci_board(s, kKey, t, t0 + 10s);
  ASSERT_EQ(s.ci_run_jobs.focused.size(), 1u);
  EXPECT_EQ(s.ci_run_jobs.focused[42]->at(0).name, "build");
}

TEST(CiBoardAnswer, TickReadsOnKeyChangeOrInterval) {
  CiState s = focused();
  s.ci_run_jobs.focused[42] = std::nullopt;
  EXPECT_FALSE(start_tick_read(s, kKey, t0 + 9s));
  // Exactly 10 s after the answer at t0 is already due; the limit belongs to the waiting side no
  // longer. The unfolded run 42 comes back as the one whose jobs to ask for.
  auto due = start_tick_read(s, kKey, t0 + 10s);
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, std::vector<std::uint64_t>{42});
  EXPECT_FALSE(start_tick_read(s, kKey, t0 + 100s)) << "one read at a time";
  apply_ci_board(s, kKey, tick("%1", board({workflow("CI", 42, "completed")})), t0 + 10s);
  // The answer at t0 + 10 s held only a completed run, so the wait is now 60 s: 59 s is too early
  // and 60 s is due.
  EXPECT_FALSE(start_tick_read(s, kKey, t0 + 69s));
  EXPECT_TRUE(start_tick_read(s, kKey, t0 + 70s));
  apply_ci_board(s, kKey, tick("%1", board({workflow("CI", 42, "completed")})), t0 + 70s);
  s.ci_run_jobs.focused[42] = std::nullopt;
  CiFocusKey other = kKey;
  other.session = "other";
  // One second after an answer, only the changed session can make this due. Run 42 was unfolded on
  // the old focus's board, so it must not be asked for under the new key.
  auto moved = start_tick_read(s, other, t0 + 71s);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->empty()) << "a new key empties the focused fold map";
}

TEST(CiOverview, ReadsAtMostEvery30sPerPaneOnlyWhileOpen) {
  CiState s = focused();
  EXPECT_FALSE(start_list_read(s, false, t0));
  EXPECT_EQ(start_list_read(s, true, t0), "%1");
  // While an answer is outstanding the 30 s do not count, so a slow agent is not sent a second
  // overview read.
  EXPECT_FALSE(start_list_read(s, true, t0 + 40s)) << "pending";
  apply_ci_overview(s, "%1", ci::Boards{});
  // The answer call takes no time, so the 30 s run from the start of the read at t0, not from its
  // answer.
  EXPECT_FALSE(start_list_read(s, true, t0 + 29900ms));
  EXPECT_EQ(start_list_read(s, true, t0 + 30s), "%1");
  apply_ci_overview(s, "%1", ci::Boards{});
  // The wait is kept together with the pane it was for; one second after reading %1, %2 is due.
  s.pane = "%2";
  EXPECT_EQ(start_list_read(s, true, t0 + 31s), "%2") << "another pane at once";
  CiState off = focused();
  // Level 0 stands for a machine that offers no overview, so an open board with a pane is still
  // not enough.
  off.board_mark = 0;
  EXPECT_FALSE(start_list_read(off, true, t0));
}

TEST(CiOverview, LevelOneHidesUpstreamsLogsChangesAndDropsAVanishedSubject) {
  LogTap tap;
  CiState s = focused();
  ci::Boards b;
  // Both groups share pane and root, and only the second has a remote and an `upstreamOf`. The
  // remote is therefore what tells them apart when a subject is looked up.
  b.groups.resize(2);
  b.groups[0].pane = "%1";
  b.groups[0].board.root = "/src/widgets";
  b.groups[1].pane = "%1";
  b.groups[1].board.root = "/src/widgets";
  b.groups[1].upstreamOf = "/src/widgets";
  b.groups[1].remote = "upstream";
  b.skipped.resize(1);
  // At level 1 the upstream group is taken out and one group is left; at level 2 both stay. That
  // is why the size can be compared with the level itself.
  for (std::uint32_t level : {1u, 2u}) {
    s.board_mark = level;
    start_list_read(s, true, t0 + level * 100s);
    apply_ci_overview(s, "%1", b);
    EXPECT_EQ(s.overview->groups.size(), level) << level;
  }
  // The same overview once more adds no log line, so two lines are expected from three answers.
  apply_ci_overview(s, "%1", b);
  EXPECT_EQ(tap.lines, (std::vector<std::string>{"ci overview: 1 checkouts, 1 left out",
                                                  "ci overview: 2 checkouts, 1 left out"}));

  // The remote group matches a subject with that remote; one without a
  // remote matches only the group without one.
  s.subject = CiSubject{"%1", "/src/widgets", std::string("upstream")};
  apply_ci_overview(s, "%1", b);
  EXPECT_TRUE(s.subject);
  s.subject = CiSubject{"%1", "/src/gone", std::nullopt};
  // A failed read drops the subject too when none of the groups still held has its root; the
  // failure is no reason to keep a vanished checkout chosen.
  apply_ci_overview(s, "%1", kc::fail("HTTP 502"));
  EXPECT_FALSE(s.subject);
  EXPECT_TRUE(s.overview) << "a failed read keeps the old overview";
  // The answer is matched by pane, and the focus is on %1.
  EXPECT_FALSE(apply_ci_overview(s, "%7", b).redraw) << "another pane's answer is dropped";
}

TEST(CiGroupBoard, IntervalFollowsTheRunsAndAFailureShowsAnErrorBoard) {
  CiState s = focused();
  CiSubject g{"%2", "/src/other", std::nullopt};
  s.subject = g;
  // A chosen checkout that has not been read yet is due at once. Its request carries pane and
  // root, where the focused board's request has the pane alone.
  auto first = start_group_read(s, true, t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->request, (kc::CiRequest{"%2", "/src/other", std::nullopt}));
  EXPECT_FALSE(start_group_read(s, true, t0 + 100s)) << "pending";
  apply_ci_group_board(s, g, kc::CiBoardRead{board({workflow("CI", 5, "in_progress")}), {}}, t0);
  EXPECT_FALSE(start_group_read(s, true, t0 + 9s));
  // The ten seconds are over, but a closed board reads nothing for the chosen checkout.
  EXPECT_FALSE(start_group_read(s, false, t0 + 10s));
  ASSERT_TRUE(start_group_read(s, true, t0 + 10s));
  apply_ci_group_board(s, g, kc::CiBoardRead{board({workflow("CI", 5, "completed")}), {}}, t0 + 10s);
  EXPECT_FALSE(start_group_read(s, true, t0 + 69s));
  s.ci_run_jobs.selected[5] = std::nullopt;
  auto again = start_group_read(s, true, t0 + 70s);
  ASSERT_TRUE(again);
  // The unfolded runs come from the selected map here; the focused map is separate and plays no
  // part.
  EXPECT_EQ(again->runs, std::vector<std::uint64_t>{5});
  // Unlike the focused board, which is emptied by a failure, the chosen one is replaced by a board
  // in state "error", so the group has something to show. Its unfolded runs go with the old board.
  apply_ci_group_board(s, g, kc::fail("HTTP 500"), t0 + 70s);
  EXPECT_EQ(s.subject_board->state, "error");
  EXPECT_FALSE(s.subject_board->pushed);
  EXPECT_TRUE(s.ci_run_jobs.selected.empty());

  CiSubject other{"%3", "/src/third", std::nullopt};
  ASSERT_TRUE(start_group_read(s, true, t0 + 200s));
  // The answer belongs to a checkout no longer chosen. It ends the read under way but leaves the
  // read time at t0 + 70 s, whereas a late answer for the focused board does move that board's
  // time.
  EXPECT_FALSE(apply_ci_group_board(s, other, kc::CiBoardRead{}, t0 + 200s).redraw);
  EXPECT_FALSE(s.subject_pending);
  EXPECT_EQ(s.subject_read_at, t0 + 70s);
}

TEST(CiRunJobs, FailureFoldsWithANoticeForTwelveSeconds) {
  CiState s = focused();
  s.ci_run_jobs.focused[11] = std::nullopt;
  // The entry without jobs means "being read". On failure it has to be erased, or the run would
  // stay unfolded and waiting with no read behind it.
  apply_run_jobs(s, 11, false, kc::fail("HTTP 500"), t0);
  EXPECT_FALSE(s.ci_run_jobs.focused.contains(11));
  // Age is counted in whole seconds: 11.9 s counts as 11 and still shows, 12 s does not.
  EXPECT_EQ(ci_notice_text(s, t0 + 11900ms), "The run's jobs did not come: HTTP 500");
  EXPECT_FALSE(ci_notice_text(s, t0 + 12s));

  s.ci_run_jobs.selected[12] = std::nullopt;
  // A run that answers without jobs gets an empty list. That differs from no value, which would go
  // on meaning that the jobs are being read.
  apply_run_jobs(s, 12, true, ci::Run{.id = 12}, t0);
  EXPECT_EQ(s.ci_run_jobs.selected[12], std::vector<ci::Job>{});
  // There is no entry for 13, so its jobs are discarded; storing them would unfold a run that the
  // user had folded meanwhile.
  apply_run_jobs(s, 13, true, ci::Run{.id = 13, .jobs = std::vector<ci::Job>{{}}}, t0);
  EXPECT_FALSE(s.ci_run_jobs.selected.contains(13)) << "folded while read, it stays folded";
}

TEST(CiRequests, OpenRequestAndTheLogWindowBody) {
  CiState s = focused();
  EXPECT_EQ(ci_open_request(s, false), (kc::CiRequest{"%1", std::nullopt, std::nullopt}));
  // With no checkout chosen there is no request, rather than one for the focused pane.
  EXPECT_FALSE(ci_open_request(s, true));
  s.subject = CiSubject{"%2", "/r", std::string("up")};
  EXPECT_EQ(ci_open_request(s, true), (kc::CiRequest{"%2", std::string("/r"), std::string("up")}));
  clear_ci_board(s);
  EXPECT_FALSE(s.subject);
  // A missing root leaves its key out of the JSON instead of writing null; a root that is given
  // has its quotes escaped, as the next check shows.
  EXPECT_EQ(kc::open_ci_log_body("%1", 11, 77, std::nullopt), R"({"pane":"%1","run":11,"job":77})");
  EXPECT_EQ(kc::open_ci_log_body("%1", 11, 77, std::string("/a \"b\"")),
            R"({"pane":"%1","run":11,"job":77,"root":"/a \"b\""})");
}

TEST(CiLinks, OnlyHttpsWithAHostAndNoControls) {
  for (auto [url, ok] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"https://github.com/acme/widgets", true},
           {"https://github.com/acme/widgets/actions/runs/11?check=1#x", true},
           {"file:///etc/passwd", false},
           {"http://github.com/acme", false},
           {"https:///etc/passwd", false},
           {"https://github.com/a b", false},
           {"https://github.com/a\nb", false},
           {"https://github.com/a\xc2\x85", false},
           {"javascript:alert(1)", false},
           {"", false}})
    EXPECT_EQ(ci_link_safe(url), ok) << url;
}

TEST(CiColours, ContrastColourReachesTheRatioOrFallsBackToText) {
  Palette p = dark_palette();
  // The contrast is measured against the hover colour laid over the background, the ground a row
  // has under the pointer.
  Rgb3 under = hsl_to_rgb(composite(p.hover, p.background));
  for (float ratio : {3.0f, 4.5f}) {
    Hsla got = contrast_color(p, p.success, ratio);
    EXPECT_EQ(got.a, 1);
    // Both colours are rounded to 8 bits before measuring, so the ratio must hold for the values
    // that reach the screen and not only for the floats.
    EXPECT_GE(contrast_srgb(q8(hsl_to_rgb(got)), q8(under)), ratio);
  }
  // A colour that already reads comes back as it is, made opaque.
  Hsla bright = rgb_to_hsl(rgb_hex(0xe0e0e0), 0.5f);
  EXPECT_EQ(q8(hsl_to_rgb(contrast_color(p, rgb_to_hsl(rgb_hex(0xe0e0e0)), 3))), rgb_hex(0xe0e0e0));
  (void)bright;
  // Unreachable: the text itself.
  EXPECT_EQ(q8(hsl_to_rgb(contrast_color(p, p.success, 50))), q8(hsl_to_rgb(p.text)));
  // A palette with NaN and infinity in it, and a NaN ratio on top, must still give finite numbers,
  // since they go on into drawing.
  Palette broken = p;
  broken.background.l = std::numeric_limits<float>::quiet_NaN();
  broken.text.s = std::numeric_limits<float>::infinity();
  Hsla c = contrast_color(broken, p.success, std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(std::isfinite(c.h) && std::isfinite(c.s) && std::isfinite(c.l));
}

// Every id and text of the tree, in order.
void walk(const ui::Element& e, std::vector<std::string>& ids, std::string& text) {
  // Parents come before their children, so the text reads in tree order. Both outputs are added
  // to, so a caller that walks a second tree has to clear them first.
  if (!e.id_.empty()) ids.push_back(e.id_);
  // The bar ends each text, which lets a test check whole neighbours, as in "CI|Not pushed yet|",
  // and not just loose substrings.
  if (!e.text.empty()) text += e.text + "|";
  for (auto& c : e.children) walk(c, ids, text);
}
bool has(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A window for the open board's list to be drawn in, and the list's lines.
struct StripList {
  // Order matters: the window is opened from `t`, so `t` must be built before `w` and destroyed
  // after it.
  ui::test::TestApp t;
  ui::AppWindow& w = t.open([](ui::AppWindow&) { return ui::div(); });
  KeyedRows rows{22};
  BoardList list() { return {w, rows}; }
};

TEST(CiStrip, BudgetSaturatesAndStripShowsOnlyForGithubBoards) {
  StripList l;
  EXPECT_EQ(ci_strip_budget(1280, false, 0), 186u);
  EXPECT_EQ(ci_strip_budget(1280, true, 1200), 1u);
  // More is taken than the width holds. The result is unsigned, so it has to stop at 0 and not
  // wrap round to a huge number.
  EXPECT_EQ(ci_strip_budget(100, true, 200), 0u);
  // Infinity ends at a fixed cap and NaN at 0. Converting either straight to an integer is
  // undefined in C++, so they have to be caught before.
  EXPECT_EQ(ci_strip_budget(std::numeric_limits<float>::infinity(), false, 0), 1000000u);
  EXPECT_EQ(ci_strip_budget(std::numeric_limits<float>::quiet_NaN(), false, 0), 0u);

  Palette p = dark_palette();
  kc::state::Settings on;
  on.ciBoard = true;
  CiState s = focused();
  kc::state::Settings off = on;
  off.ciBoard = false;
  // Either condition alone hides the strip: the setting switched off with a board present, or,
  // further down, the setting on without a board.
  EXPECT_FALSE(render_ci_strip(s, off, l.list(), 1280, 0, p, t0, {}));
  CiState none;
  EXPECT_FALSE(render_ci_strip(none, on, l.list(), 1280, 0, p, t0, {}));
}

TEST(CiStrip, HiddenBoardSummarisesAndShownBoardLinksOnlySafeAddresses) {
  StripList l;
  Palette p = dark_palette();
  kc::state::Settings st;
  st.ciBoard = true;
  CiState s = focused();
  s.board->pushed = false;
  s.board->workflows.push_back(workflow("Lint", 50, "completed"));
  s.ci_notice = CiNotice{"The log window did not open, so the job opened on GitHub.", t0};
  std::vector<std::string> ids;
  std::string text;
  // Drawn 11 s after the notice was set, so it still shows; the narrow strip below is drawn at 12
  // s, when it is gone.
  walk(*render_ci_strip(s, st, l.list(), 1280, 0, p, t0 + 11s, {}), ids, text);
  EXPECT_TRUE(has(ids, "ci-row") && has(ids, "ci-toggle") && has(ids, "ci-f-0") && has(ids, "ci-f-1"));
  EXPECT_FALSE(has(ids, "ci-board"));
  EXPECT_TRUE(text.starts_with("CI|Not pushed yet|CI #42|")) << text;
  EXPECT_TRUE(text.ends_with("▲|")) << "the toggle stands last: " << text;
  EXPECT_NE(text.find("opened on GitHub"), std::string::npos);

  // Narrow: the first workflow stays whole, the rest is counted.
  ids.clear(), text.clear();
  // A width of 100 is too little for both workflows. "CI" is shown regardless, and "Lint" becomes
  // the "+1".
  walk(*render_ci_strip(s, st, l.list(), 100, 0, p, t0 + 12s, {}), ids, text);
  EXPECT_NE(text.find("+1|"), std::string::npos) << text;
  EXPECT_EQ(text.find("opened on GitHub"), std::string::npos);

  st.ciBoardOpen = true;
  ids.clear(), text.clear();
  // Back at t0 the notice is fresh again, which the check on its place in the open board needs.
  walk(*render_ci_strip(s, st, l.list(), 1280, 0, p, t0, {}), ids, text);
  EXPECT_TRUE(has(ids, "ci-board") && has(ids, "ci-list") && has(ids, "ci-gh"));
  EXPECT_NE(text.find("CI|acme/widgets · main|Open on GitHub|▼|"), std::string::npos) << text;
  // Shown, the note sits at the end of the list, never in the header.
  EXPECT_TRUE(text.ends_with("The log window did not open, so the job opened on GitHub.|")) << text;
  ui::Element shown = *render_ci_strip(s, st, l.list(), 1280, 0, p, t0, {});
  ASSERT_FALSE(shown.children.empty());
  std::vector<std::string> row_ids;
  std::string row_text;
  // The first child of the open strip is its header, so walking it alone shows that the notice is
  // not there.
  walk(shown.children[0], row_ids, row_text);
  EXPECT_EQ(row_text.find("opened on GitHub"), std::string::npos) << row_text;
  // An address that ci_link_safe refuses takes the link away altogether instead of leaving one
  // that does nothing.
  for (std::string url : {"", "file:///etc/passwd"}) {
    s.board->url = url;
    ids.clear(), text.clear();
    walk(*render_ci_strip(s, st, l.list(), 1280, 0, p, t0, {}), ids, text);
    EXPECT_FALSE(has(ids, "ci-gh")) << url;
  }
}

TEST(CiStrip, AnOpenBoardOfManyJobsBuildsOnlyTheLinesInView) {
  ui::test::TestApp t;
  kc::state::Settings st;
  st.ciBoard = st.ciBoardOpen = true;
  CiState s = focused();
  s.board->workflows.clear();
  for (int w = 0; w < 30; w++) {
    ci::Workflow wf = workflow(fmt::format("Flow {}", w), std::uint64_t(100 + w), "completed");
    std::vector<ci::Job> jobs;
    for (int j = 0; j < 10; j++) {
      ci::Job job;
      job.id = std::uint64_t(w * 100 + j), job.name = fmt::format("job {}", j), job.status = "completed";
      jobs.push_back(job);
    }
    wf.run->jobs = jobs;
    s.board->workflows.push_back(wf);
  }
  std::vector<std::string> clicked;
  CiStripActions actions;
  actions.board.job_click = [&](const ci::Job& j, const ci::Workflow& w, std::uint64_t, bool, ui::EventContext&) {
    clicked.push_back(w.name + " " + j.name);
  };
  KeyedRows rows(22);
  Palette p = dark_palette();
  ui::AppWindow& w = t.open(
      [&](ui::AppWindow& win) {
        ui::Element root = ui::div().flex_col().w(ui::pct(100)).h(ui::pct(100));
        // The growing filler takes the free height and pushes the strip to the bottom of the
        // window.
        root.child(ui::div().grow(1));
        if (auto strip = render_ci_strip(s, st, {win, rows}, 1280, 0, p, t0, actions)) root.child(std::move(*strip));
        return root;
      },
      {1280, 800});
  t.run_until_idle();
  // 30 runs with 10 jobs each give 330 lines, and two more make 332. All are counted, while the
  // check after this allows fewer than 60 to be built.
  EXPECT_EQ(rows.count(), 1 + 30 * 11 + 1u) << "a line for every run and job";
  EXPECT_LT(rows.handle().rows().built, 60u);
  EXPECT_TRUE(w.find("ci-head-0"));
  EXPECT_FALSE(w.find("ci-job-29-9"));
  // Far more than the list's height, so the scroll stops at its end whatever the lines measure.
  t.scroll("ci-list", {0, -100000});
  ASSERT_TRUE(w.find("ci-job-29-9")) << "scrolled to the end";
  EXPECT_FALSE(w.find("ci-head-0"));
  // The last job's lower edge must lie within the list, with half a pixel allowed for rounding; a
  // wrong total height would leave it cut off.
  EXPECT_LE(w.bounds_of("ci-job-29-9")->y + w.bounds_of("ci-job-29-9")->h, w.bounds_of("ci-list")->y + w.bounds_of("ci-list")->h + 0.5f);
  // This line was built only after scrolling, so the click also shows that a late line carries its
  // own job and workflow.
  t.click("ci-job-29-9");
  EXPECT_EQ(clicked, std::vector<std::string>{"Flow 29 job 9"});
}

TEST(CiStatusIcon, GlyphsAndSpinner) {
  Palette p = dark_palette();
  std::vector<std::string> ids;
  std::string text;
  for (auto st : {kc::CiCheckState::Passed, kc::CiCheckState::Failed, kc::CiCheckState::Skipped,
                  kc::CiCheckState::Neutral})
    walk(ci_status_icon(st, "i", p), ids, text);
  EXPECT_EQ(text, "✓|✗|⁄|·|");
  ui::Element waiting = ci_status_icon(kc::CiCheckState::Waiting, "w", p);
  ui::Element running = ci_status_icon(kc::CiCheckState::Running, "r", p);
  // A value outside the named states must still draw something; it gets the same opacity as a
  // running check.
  ui::Element unknown = ci_status_icon(static_cast<kc::CiCheckState>(9), "u", p);
  EXPECT_EQ(waiting.style.opacity, 0.45f);
  EXPECT_EQ(running.style.opacity, unknown.style.opacity);
  EXPECT_NE(running.style.opacity, 0.45f);
  ASSERT_EQ(running.children.size(), 1u);
  ASSERT_TRUE(running.children[0].extras().canvas_paint) << "the spinner paints itself";

  // Painted, it lays every step's drawing in its box and shows the one its
  // clock gives; the frames that only turn it read that again, and in time
  // another shows, one at a time.
  {
    ui::test::TestApp t;
    ui::Scene scene;
    ui::Atlas mono(ui::Atlas::Format::alpha8, 256), color(ui::Atlas::Format::rgba8, 256);
    // Each drawing registers a colour that is worked out anew when read. That is how the spinner
    // moves without being painted again.
    std::vector<ui::LiveColour> live;
    ui::PaintContext pcx{scene, t.app.text(), mono, color, &live};
    running.children[0].extras().canvas_paint({0, 0, 9, 9}, pcx);
    ASSERT_EQ(scene.instances().size(), std::size_t(kSpinSteps));
    ASSERT_EQ(live.size(), std::size_t(kSpinSteps));
    // The indexes of the drawings visible now, told by an alpha above zero. Exactly one is right:
    // none would blink, two would overlap.
    auto shown = [&] {
      std::vector<std::size_t> on;
      for (std::size_t i = 0; i < live.size(); i++)
        if (live[i].colour().a > 0) on.push_back(i);
      return on;
    };
    std::size_t painted = 0;
    for (auto& in : scene.instances()) painted += in.color[3] > 0;
    EXPECT_EQ(painted, 1u) << "one drawing shows as it paints";
    const auto first = shown();
    ASSERT_EQ(first.size(), 1u);
    // Waits on the real clock for a different single drawing; ten seconds is only the point of
    // giving up.
    EXPECT_TRUE(desk_test::eventually([&] {
      auto now = shown();
      return now.size() == 1 && now != first;
    }, 10s, 10ms)) << "the spinner never turned";
    // Read back to back, as frames that only turn it read it, across more
    // than a whole turn: a step's end never falls between two steps' checks.
    std::size_t reads = 0, wrong = 0;
    for (auto until = std::chrono::steady_clock::now() + kSpinPeriod + 300ms; std::chrono::steady_clock::now() < until;
         ++reads)
      wrong += shown().size() != 1;
    EXPECT_EQ(wrong, 0u) << "of " << reads << " readings";
    EXPECT_TRUE(ci_spinner_painted_within(10s));
  }
  EXPECT_NE(ci_spinner_drawing(0), ci_spinner_drawing(6));
  EXPECT_EQ(ci_spinner_drawing(0), ci_spinner_drawing(kSpinSteps)) << "a whole turn";

  // One turn per 0.9 s from an id's first draw; ids turn on their own.
  auto start = std::chrono::steady_clock::time_point{} + 5000s;
  // The first call for an id fixes its start, so these two calls must come before the checks
  // below: "spin-a" begins at `start`, "spin-b" 300 ms later.
  EXPECT_EQ(ci_spin_turns("spin-a", start), 0);
  EXPECT_EQ(ci_spin_turns("spin-b", start + 300ms), 0);
  EXPECT_FLOAT_EQ(ci_spin_turns("spin-a", start + 450ms), 0.5f);
  // 750 ms less its own start of 300 ms is 450 ms, half of the 900 ms turn. For "spin-a" below,
  // 1125 ms is one turn and a quarter, and only the quarter is returned.
  EXPECT_FLOAT_EQ(ci_spin_turns("spin-b", start + 750ms), 0.5f);
  EXPECT_FLOAT_EQ(ci_spin_turns("spin-a", start + 900ms + 225ms), 0.25f);
  EXPECT_EQ(ci_spin_turns("spin-a", start + 1800ms), ci_spin_turns("spin-a", start)) << "a whole turn later";
  // Every spinner steps at the same moments, whenever it was first drawn.
  (void)ci_spin_turns("spin-c", start - 37ms);
  for (auto t : {start, start + 10ms, start + 74ms, start + 1234ms}) {
    auto next = t + ci_spin_next_step(t);
    EXPECT_LE(next - t, 76ms);
    for (const char* id : {"spin-a", "spin-c"})
      EXPECT_NE(ci_spin_turns(id, next - 2ms), ci_spin_turns(id, next)) << id << " " << (next - start).count();
  }
}

TEST(CiListeners, GroupHeadersFoldTheCurrentCheckoutAndSelectOthers) {
  ui::test::TestApp t;
  auto e = t.app.create<CiBoard>(CiBoard{focused(), nullptr, nullptr, {}});
  auto header = [&](CiSubject g, bool current) {
    // `unfolded` is worked out from the state before each click: the current checkout is open when
    // it is not folded and nothing else is chosen, another one when it is the subject.
    e.update(t.app, [&](CiBoard& b, Cx& cx) {
      bool unfolded = current ? !b.state.ci_current_folded && !b.state.subject : b.state.subject == g;
      on_ci_group_header(b, g, current, unfolded, cx);
    });
    // Returns a copy of the state after the click, while the board itself carries over, so each
    // call below builds on the ones before it.
    return e.read(t.app).state;
  };
  CiSubject own{"%1", "/src/widgets", std::nullopt}, other{"%2", "/src/other", std::nullopt};
  EXPECT_TRUE(header(own, true).ci_current_folded);
  EXPECT_FALSE(header(own, true).ci_current_folded);
  EXPECT_EQ(header(other, false).subject, other);
  EXPECT_FALSE(header(other, false).subject) << "the selected group's own header drops it";
  header(other, false);
  // With another checkout chosen, the current one's header only drops that choice. Folding as well
  // would take a second click to undo.
  CiState after = header(own, true);
  EXPECT_FALSE(after.subject);
  EXPECT_FALSE(after.ci_current_folded) << "dropping a selection leaves the current group unfolded";
  e.update(t.app, [](CiBoard& b, Cx& cx) { on_ci_skipped(b, cx); });
  EXPECT_TRUE(e.read(t.app).state.ci_left_out_open);
}

}  // namespace
}  // namespace varlith::ci_board

#include "desktop/core/ci.hpp"

#include <gtest/gtest.h>

using namespace varlith::core;
using S = CiCheckState;

namespace {

ci::Job job(std::string name, std::string status, std::string conclusion = "") {
  ci::Job j;
  j.id = std::hash<std::string>{}(name) % 1000;
  j.name = std::move(name), j.status = std::move(status), j.conclusion = std::move(conclusion);
  return j;
}

ci::Workflow workflow(std::string name, std::uint64_t id, std::string status, std::string conclusion,
                      std::string created, std::vector<ci::Job> jobs = {}) {
  ci::Workflow w;
  w.name = std::move(name);
  ci::Run r;
  r.id = id, r.number = id, r.status = std::move(status), r.conclusion = std::move(conclusion);
  r.createdAt = std::move(created);
  if (!jobs.empty()) r.jobs = std::move(jobs);
  w.run = std::move(r);
  return w;
}

std::string shown(const JobRow& r) {
  if (const auto* j = std::get_if<job_row::Job>(&r))
    return j->name + ":" + std::string(ci_check_state_name(j->state)) + (j->progress ? " " + *j->progress : "");
  const auto& f = std::get<job_row::Folded>(r);
  return "(" + f.count + " " + std::string(ci_check_state_name(f.state)) + ")";
}

std::vector<std::string> shown(const std::vector<JobRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(shown(r));
  return out;
}

}  // namespace

TEST(CiStates, ClassesOfStatusAndConclusion) {
  const std::tuple<std::string, std::string, S> cases[] = {
      {"", "", S::Neutral},           {"queued", "success", S::Waiting},     {"completed", "timed_out", S::Failed},
      {"COMPLETED", "success", S::Waiting}, {"in_progress", "failure", S::Running}, {"completed", "success", S::Passed},
      {"", "action_required", S::Failed}, {"completed", "cancelled", S::Skipped}, {"completed", "neutral", S::Neutral},
      {"pending", "", S::Waiting},    {"completed", "startup_failure", S::Failed}, {"completed", "stale", S::Skipped},
  };
  for (const auto& [status, conclusion, want] : cases)
    EXPECT_EQ(ci_check_state(status, conclusion), want) << status << "/" << conclusion;
}

TEST(CiOrder, UnfinishedThenFailedThenTheRestNewestFirst) {
  ci::Board b;
  b.state = "ok", b.provider = "github";
  b.workflows = {workflow("ok-old", 1, "completed", "success", "2025-01-01T00:00:00Z"),
                 workflow("fail", 2, "completed", "failure", "2025-01-01T00:00:00Z"),
                 ci::Workflow{"f", "none", {}, std::nullopt},
                 workflow("ok-new", 3, "completed", "success", "2025-02-01T00:00:00Z"),
                 workflow("running", 4, "in_progress", "", "2024-01-01T00:00:00Z"),
                 workflow("ok-same", 9, "completed", "success", "2025-02-01T00:00:00Z"),
                 workflow("ok-prefix", 10, "completed", "success", "2025-02-01T00:00:00")};
  EXPECT_EQ(ci_run_order(b), (std::vector<std::size_t>{4, 1, 5, 3, 6, 0}));
  ci::Group g;
  g.board = b;
  auto head = ci_group_run(g);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->first->name, "running");
  EXPECT_EQ(ci_poll_interval(&b).count(), 10);
  b.provider = "gitlab";
  EXPECT_EQ(ci_poll_interval(&b).count(), 60);

  ci::Board empty;
  empty.state = "ok", empty.provider = "github";
  empty.workflows = {ci::Workflow{"f", "none", {}, std::nullopt}};
  EXPECT_TRUE(ci_run_order(empty).empty());
  ci::Group eg;
  eg.board = empty;
  EXPECT_FALSE(ci_group_run(eg));
  EXPECT_TRUE(ci_workflow_rows(empty, 100).rows.empty());
  EXPECT_EQ(ci_poll_interval(&empty).count(), 60);
  EXPECT_EQ(ci_poll_interval(nullptr).count(), 60);
}

TEST(CiRows, FoldsCalmJobsAndFitsTheBudget) {
  auto failed2 = workflow("w", 1, "completed", "failure", "",
                          {job("a", "completed", "failure"), job("p1", "completed", "success"),
                           job("b", "completed", "failure"), job("p2", "completed", "success"),
                           job("p3", "completed", "success"), job("p4", "completed", "success")});
  EXPECT_EQ(shown(ci_job_rows(failed2)), (std::vector<std::string>{"a:Failed", "b:Failed", "(4 Passed)"}));
  auto mixed = workflow("w", 1, "completed", "failure", "",
                        {job("s", "completed", "skipped"), job("p", "completed", "success"),
                         job("n", "completed", ""), job("q", "queued"), job("p2", "completed", "success")});
  EXPECT_EQ(shown(ci_job_rows(mixed)), (std::vector<std::string>{"q:Waiting", "(2 Passed)", "(1 Skipped)", "(1 Neutral)"}));
  auto few = workflow("w", 1, "completed", "failure", "",
                      {job("a", "completed", "failure"), job("p1", "completed", "success"),
                       job("p2", "completed", "success"), job("p3", "completed", "success")});
  EXPECT_EQ(ci_job_rows(few).size(), 4u);
  EXPECT_TRUE(ci_job_rows(workflow("w", 1, "completed", "success", "")).empty());

  auto stepped = job("build", "in_progress");
  stepped.step = ci::Step{3, "x", 7};
  EXPECT_EQ(shown(ci_job_row(stepped)), "build:Running 3/7");
  stepped.status = "queued";
  EXPECT_EQ(shown(ci_job_row(stepped)), "build:Waiting");
  stepped.status = "in_progress";
  stepped.step->of = 0;
  EXPECT_EQ(shown(ci_job_row(stepped)), "build:Running");

  // Widths: "ci #1" 5 + 4, "é" 1 + 3, "3/7" 3 + 1.
  stepped.name = "é";
  stepped.step->of = 7;
  ci::Board b;
  b.workflows = {workflow("ci", 1, "in_progress", "", "3", {stepped}), workflow("lint", 22, "completed", "success", "2"),
                 workflow("docs", 3, "completed", "success", "1")};
  auto all = ci_workflow_rows(b, 1000);
  ASSERT_EQ(all.rows.size(), 3u);
  EXPECT_EQ(all.hidden, 0u);
  EXPECT_EQ(ci_row_width(all.rows[0]), 17u);
  EXPECT_EQ(all.rows[1].title, "lint #22");
  EXPECT_EQ(all.rows[1].index, 1u);
  // lint (8 + 4 = 12) fits with 4 more for the run after it: 17 + 4 + 12 = 33.
  EXPECT_EQ(ci_workflow_rows(b, 33).rows.size(), 2u);
  EXPECT_EQ(ci_workflow_rows(b, 32).hidden, 2u);
  // The last run needs no gap after it: 17 + 12 + 11 = 40.
  EXPECT_EQ(ci_workflow_rows(b, 40).rows.size(), 3u);
  auto tight = ci_workflow_rows(b, 1);
  EXPECT_EQ(tight.rows.size(), 1u);
  EXPECT_EQ(tight.hidden, 2u);

  EXPECT_EQ(ci_run_label("deploy", 42, 100), "deploy #42");
  EXPECT_EQ(ci_run_label("déploy", 42, 3), "dép");
}

TEST(CiTimes, TimestampsAgesAndDurations) {
  const std::pair<std::string, std::optional<std::int64_t>> stamps[] = {
      {"2025-03-01T12:00:00Z", 1740830400},
      {"2025-03-01T12:00:00.250Z", 1740830400},
      {"1970-01-01T00:00:00Z", 0},
      {"2025-03-01T12:00:00+00:00", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-03-01 12:00:00Z", std::nullopt},
      {"2025-02-31T00:00:00Z", 1740960000},
      {"+2025-03-01T12:00:00Z", 1740830400},
      {"-2025-03-01T12:00:00Z", std::nullopt},
      {"+-03-01T12:00:00Z", std::nullopt},
      {"2025-03T12:00:00Z", std::nullopt},
      {"2025-03-01T12:00Z", std::nullopt},
      {"2025-03-01T25:61:99Z", 1740787200 + 25 * 3600 + 61 * 60 + 99},
      {"1969-12-31T00:00:00Z", -86400},
      {"2025-03-00T00:00:00Z", std::nullopt},
  };
  for (const auto& [text, want] : stamps) EXPECT_EQ(parse_utc_timestamp(text), want) << text;
  const std::pair<std::int64_t, std::string> ages[] = {
      {59, "just now"}, {60, "1m ago"}, {86399, "23h ago"}, {86400, "1d ago"}, {-5, "just now"}, {3600, "1h ago"}};
  for (const auto& [s, want] : ages) EXPECT_EQ(age_text(s), want) << s;
  const std::pair<std::int64_t, std::string> durations[] = {
      {3599, "59m 59s"}, {3660, "1h 1m"}, {-5, "0s"}, {59, "59s"}, {60, "1m 0s"}};
  for (const auto& [s, want] : durations) EXPECT_EQ(duration_text(s), want) << s;
}

TEST(CiGroups, TitlesOwnersNotesLinksAndFinding) {
  ci::Group g;
  g.owners = {{"a", "%1", "cwd"}, {"b", "%2", "below"}, {"a", "%3", "remote"}, {"", "%4", "cwd"}, {"c", "%5", "?"}};
  EXPECT_EQ(ci_group_title(g), "a, b, c");
  EXPECT_EQ(ci_owner_lines(g), "a: works in it\nb: one level below its folder\na: on another machine\n: works in it\nc");
  g.machine = "box";
  EXPECT_EQ(ci_group_title(g), "box");
  g.project = "proj";
  EXPECT_EQ(ci_group_title(g), "proj");

  const std::tuple<std::string, std::string, std::string, std::string> notes[] = {
      {"ok", "github", "x", ""},
      {"ok", "gitlab", "", "Not read"},
      {"error", "", "", "Not read"},
      {"error", "", "boom", "boom"},
      {"no-gh", "", "", "gh is not installed on this machine"},
      {"remote", "", "", "On another machine"},
      {"no-auth", "", "", "gh is not signed in"},
      {"limited", "", "", "GitHub rate limit, waiting"},
      {"loading", "", "", "Loading…"},
      {"archived", "", "", "Archived on GitHub"},
      {"not-github", "", "", "Not a GitHub repository"},
      {"weird", "github", "", "Not read"},
  };
  for (const auto& [state, provider, detail, want] : notes) EXPECT_EQ(ci_group_note(state, provider, detail), want) << state;

  auto w = workflow("w", 1, "completed", "success", "");
  w.run->url = "run-url";
  auto j = job("j", "completed", "success");
  j.runner.kind = "self-hosted";
  EXPECT_EQ(ci_job_link(w, j, false), std::nullopt);
  EXPECT_EQ(ci_job_link(w, j, true), "run-url");
  j.url = "job-url";
  j.runner.kind = "";
  EXPECT_EQ(ci_job_link(w, j, false), "job-url");
  w.runners = {"self-hosted"};
  EXPECT_EQ(ci_job_link(w, j, false), std::nullopt);
  j.runner.kind = "hosted";
  EXPECT_EQ(ci_job_link(w, j, false), "job-url");

  auto group = [](std::string pane, std::string root, std::string upstream, std::string remote) {
    ci::Group g;
    g.pane = std::move(pane), g.board.root = std::move(root), g.upstreamOf = std::move(upstream);
    g.remote = std::move(remote);
    g.owners = {{"a", g.pane, "cwd"}};
    return g;
  };
  std::vector<ci::Group> groups = {group("%1", "/r", "up", "origin"), group("%1", "/r", "", "origin"),
                                   group("%1", "/r", "up", "fork")};
  EXPECT_EQ(ci_find_group(groups, "%1", "/r", std::nullopt), 1u);
  EXPECT_EQ(ci_find_group(groups, "%1", "/r", std::string("fork")), 2u);
  EXPECT_EQ(ci_find_group(groups, "%1", "/other", std::nullopt), std::nullopt);

  ci::Boards boards;
  EXPECT_FALSE(ci_overview_has_more(boards, "%1", "/r"));
  boards.skipped = {{"x", "%9", "why"}};
  EXPECT_FALSE(ci_overview_has_more(boards, "%1", "/r"));
  boards.groups = {group("%1", "/r", "", "")};
  EXPECT_TRUE(ci_overview_has_more(boards, "%1", "/r"));
  boards.skipped.clear();
  EXPECT_FALSE(ci_overview_has_more(boards, "%1", "/r"));
  EXPECT_TRUE(ci_overview_has_more(boards, "", "/r"));
  EXPECT_TRUE(ci_overview_has_more(boards, "%1", "/elsewhere"));
  EXPECT_FALSE(ci_overview_has_more(boards, "%1", ""));
  EXPECT_TRUE(ci_overview_has_more(boards, "%2", ""));
  boards.groups.push_back(group("%1", "/r", "up", ""));
  EXPECT_TRUE(ci_overview_has_more(boards, "%1", "/r"));
}
